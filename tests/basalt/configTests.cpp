/*
 * Exercises the XML configuration store through Config and its View. It covers loading, strict
 * parsing whose errors name the file and line, path syntax, and a nesting limit of 32 levels. It
 * also covers typed reads, and a write-back that keeps the file's layout, owner, mode and symlink.
 * Further tests cover refusing files other users may write, the default file location, and
 * concurrent writers. In the fixture, each test gets a new temporary directory and a Config bound
 * to config.xml in it. View() opens a view on that Config, and Reload() loads an independent
 * Config from the file, so a test can set values, WriteBack, and then see what reached disk.
 */
#include <support/tempDir.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <thread>

namespace {

using Basalt::Ref;
using Basalt::Service::Config;
using TestSupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadFile(const std::string& path)
{
   // The file is read in binary so that byte-exact comparisons see every newline as written.
   std::ifstream in(path, std::ios::binary);
   std::ostringstream bytes;
   bytes << in.rdbuf();
   return bytes.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
   // The temporary stream truncates the file, writes, and closes at the end of the statement, so
   // the file is complete before the next line reads it.
   std::ofstream(path, std::ios::binary) << text;
}

class ConfigStoreTest : public ::testing::Test {
protected:
   // Each call returns a new view of _config.
   Ref<Config::View> View()
   {
      Ref<Config::View> view;
      _config->GetView(view);
      return view;
   }
   // The result is separate from _config. A test assigns it to _config when later edits must start
   // from what is on disk.
   Ref<Config> Reload()
   {
      Ref<Config> config;
      Config::Load(_file, config);
      return config;
   }

   // Members initialise in declaration order, so _dir exists before _file is named inside it and
   // _config is built on that path.
   TempDir _dir;
   std::string _file = _dir.File("config.xml");
   Ref<Config> _config = new Config(_file);
};

TEST_F(ConfigStoreTest, MissingFileIsAnEmptyConfiguration)
{
   Ref<Config> config;
   Config::Load(_dir.File("absent.xml"), config);
   Ref<Config::View> view;
   config->GetView(view);
   // The value is preset so the test can see that GetString leaves it unchanged when the path is
   // absent.
   std::string value = "unchanged";
   view->GetString("a/b", value);
   EXPECT_EQ("unchanged", value);
   EXPECT_FALSE(view->ElementExists("a"));
   EXPECT_TRUE(config->List().empty());
}

TEST_F(ConfigStoreTest, MalformedFileNamesTheFileAndTheLine)
{
   WriteFile(_file, "<config>\n  <a>1</a>\n  <b>\n</config>\n");
   try {
      Reload();
      FAIL() << "a malformed file was accepted";
   } catch (const Basalt::InvalidArgumentException& e) {
      EXPECT_THAT(e.what(), HasSubstr(_file));
      EXPECT_THAT(e.what(), HasSubstr("line 4"));
   }
}

// A well-formed file can still be no configuration, or one whose paths reach only part of it.
TEST_F(ConfigStoreTest, FilesThatAreNoConfigurationAreRefusedWithTheLine)
{
   const struct {
      const char* text;
      const char* why;
   } cases[] = {
      {"<config>\n</config>\n<config/>\n", "line 3: a second root element <config>"},
      {"<config>\n</config>\ntrailing\n", "line 2: text outside the root element"},
      {"<settings>\n  <a>1</a>\n</settings>\n", "line 1: the root element is <settings>, not <config>"},
      {"<config>\n  <h key=\"x\"><p>1</p></h>\n  <h key=\"x\"><p>2</p></h>\n</config>\n",
       "line 3: <h[x]> repeats an element before it"},
      {"<config>\n  <g>\n    <a>1</a>\n    <a>2</a>\n  </g>\n</config>\n", "line 4: <a> repeats an element before it"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      WriteFile(_file, c.text);
      try {
         Reload();
         ADD_FAILURE() << "accepted";
      } catch (const Basalt::InvalidArgumentException& e) {
         EXPECT_THAT(e.what(), HasSubstr(_file));
         EXPECT_THAT(e.what(), HasSubstr(c.why));
      }
   }
   // Elements of one name that differ in key are no repetition.
   WriteFile(_file, "<config><h key=\"x\"/><h key=\"y\"/><h/></config>\n");
   EXPECT_NO_THROW(Reload());
}

// A hostile path can be any length: the message shows its start only.
TEST_F(ConfigStoreTest, AnOverlongPathIsRefusedWithAShortMessage)
{
   std::string path = "a";
   // This builds 12'000 steps, about 24'000 characters. The error must stay under 200 characters
   // and name the nesting limit.
   for (int i = 1; i < 12'000; ++i) {
      path += "/a";
   }
   try {
      View()->SetString(path, "x");
      ADD_FAILURE() << "accepted";
   } catch (const Basalt::InvalidArgumentException& e) {
      EXPECT_LT(std::string(e.what()).size(), 200u) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("nests deeper than 32 levels"));
   }
}

TEST_F(ConfigStoreTest, RemovingAnElementTakesItsLineAndAllItHolds)
{
   WriteFile(_file, "<config>\n  <a>1</a>\n  <g>\n    <b>2</b>\n  </g>\n  <c>3</c>\n</config>\n");
   _config = Reload();
   // The first removal reports true. Repeating it reports false, and so does a path that never
   // existed; neither throws.
   EXPECT_TRUE(View()->RemoveElement("g"));
   EXPECT_FALSE(View()->RemoveElement("g"));
   EXPECT_FALSE(View()->RemoveElement("x/y"));
   _config->WriteBack();
   // The whole <g> block disappears with its lines and the nested <b>. Its neighbours keep their
   // indentation.
   EXPECT_EQ(ReadFile(_file), "<config>\n  <a>1</a>\n  <c>3</c>\n</config>\n");
}

// "a/a/.../a", steps elements long.
std::string PathOfDepth(size_t steps)
{
   std::string path = "a";
   for (size_t i = 1; i < steps; ++i) {
      path += "/a";
   }
   return path;
}

TEST_F(ConfigStoreTest, ElementsNestThirtyTwoLevelsAtMostInFilesAndPaths)
{
   // The deepest path there may be writes back and reads again.
   View()->SetString(PathOfDepth(31), "deep");
   _config->WriteBack();
   std::string value;
   Ref<Config::View> view;
   Reload()->GetView(view);
   view->GetString(PathOfDepth(31), value);
   EXPECT_EQ(value, "deep");
   EXPECT_THROW(View()->SetString(PathOfDepth(32), "x"), Basalt::InvalidArgumentException);
   EXPECT_THROW(View()->GetString(PathOfDepth(32), value), Basalt::InvalidArgumentException);

   for (size_t levels : {size_t{33}, size_t{100'000}}) {
      std::string text = "<config>\n";
      for (size_t i = 1; i < levels; ++i) {
         text += "<a>";
      }
      for (size_t i = 1; i < levels; ++i) {
         text += "</a>";
      }
      WriteFile(_file, text + "</config>\n");
      try {
         Reload();
         ADD_FAILURE() << "a file nested " << levels << " deep was accepted";
      } catch (const Basalt::InvalidArgumentException& e) {
         EXPECT_THAT(e.what(), HasSubstr(_file));
         EXPECT_THAT(e.what(), HasSubstr("line 2: elements nested deeper than 32 levels"));
      }
   }
}

TEST_F(ConfigStoreTest, SettingsSurviveAWriteBackAndAReload)
{
   auto view = View();
   view->SetString("log/name", "server");
   view->SetBool("log/outputToConsole", false);
   // -9000000000 is outside the 32-bit range, so the round trip shows that SetLong and GetLong
   // carry 64 bits.
   view->SetLong("limits/bytes", -9000000000);
   // A bracket in a path names a keyed element. Two keys under one parent give two sibling host
   // elements.
   view->SetString("hosts/host[site.b]/port", "8085");
   view->SetString("hosts/host[site.c]/port", "9090");
   _config->WriteBack();

   Ref<Config> reloaded = Reload();
   Ref<Config::View> again;
   reloaded->GetView(again);
   std::string name;
   bool console = true;
   int64_t bytes = 0;
   std::string portB, portC;
   again->GetString("log/name", name);
   again->GetBool("log/outputToConsole", console);
   again->GetLong("limits/bytes", bytes);
   again->GetString("hosts/host[site.b]/port", portB);
   again->GetString("hosts/host[site.c]/port", portC);
   EXPECT_EQ("server", name);
   EXPECT_FALSE(console);
   EXPECT_EQ(-9000000000, bytes);
   EXPECT_EQ("8085", portB);
   EXPECT_EQ("9090", portC);

   std::vector<std::string> children;
   ASSERT_TRUE(again->ElementChildren("hosts", &children));
   // Children are listed as name[key] in order. An absent parent makes ElementChildren return
   // false.
   EXPECT_THAT(children, ElementsAre("host[site.b]", "host[site.c]"));
   EXPECT_FALSE(again->ElementChildren("nothing", &children));
   // List with a prefix returns each leaf's full path with its value.
   EXPECT_THAT(reloaded->List("hosts"),
               ElementsAre(std::pair<std::string, std::string>("hosts/host[site.b]/port", "8085"),
                           std::pair<std::string, std::string>("hosts/host[site.c]/port", "9090")));
}

// One text and what each typed getter should make of it. longValue is the expectation for both
// GetLong and GetInt.
struct TypedCase {
   const char* name;
   const char* text;
   bool boolOk;
   bool boolValue;
   bool longOk;
   int64_t longValue;
   bool intOk;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const TypedCase& c, std::ostream* out)
{
   *out << c.name;
}

// The fixture supplies the store, and WithParamInterface supplies one TypedCase per instance.
class ConfigTypedValues : public ConfigStoreTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(ConfigTypedValues, ReadAsTheirTypeOrThrow)
{
   const TypedCase& c = GetParam();
   auto view = View();
   view->SetString("v", c.text);
   bool flag = false;
   int64_t number = 0;
   int32_t small = 0;
   if (c.boolOk) {
      view->GetBool("v", flag);
      EXPECT_EQ(c.boolValue, flag);
   } else {
      EXPECT_THROW(view->GetBool("v", flag), Basalt::InvalidArgumentException);
   }
   if (c.longOk) {
      view->GetLong("v", number);
      EXPECT_EQ(c.longValue, number);
   } else {
      EXPECT_THROW(view->GetLong("v", number), Basalt::InvalidArgumentException);
   }
   if (c.intOk) {
      view->GetInt("v", small);
      EXPECT_EQ(c.longValue, small);
   } else {
      EXPECT_THROW(view->GetInt("v", small), Basalt::InvalidArgumentException);
   }
}

// Blanks around a number are accepted, so " 0 " reads as false and 0. TRUE and no read only as
// bool. -1 reads as long and int but not as bool. 5000000000 fits a long but not an int32. Empty
// text and 12abc fail every getter. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
   Texts, ConfigTypedValues,
   ::testing::Values(TypedCase{"One", "1", true, true, true, 1, true},
                     TypedCase{"Zero", " 0 ", true, false, true, 0, true},
                     TypedCase{"True", "TRUE", true, true, false, 0, false},
                     TypedCase{"No", "no", true, false, false, 0, false},
                     TypedCase{"MinusOne", "-1", false, false, true, -1, true},
                     TypedCase{"Big", "5000000000", false, false, true, 5000000000, false},
                     TypedCase{"Word", "maybe", false, false, false, 0, false},
                     TypedCase{"Empty", "", false, false, false, 0, false},
                     TypedCase{"Trailing", "12abc", false, false, false, 0, false}),
   [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigStoreTest, MalformedPathsAreRefused)
{
   auto view = View();
   std::string value;
   for (const std::string& path : {std::string(), std::string("/a"), std::string("a/"), std::string("a//b"), std::string("a[b"),
                                  std::string("a[b]c"), std::string("1a"), std::string("a b"), std::string("a[\x01]"),
                                  std::string("a[b\0c]", 6)}) {
      EXPECT_THROW(view->GetString(path, value), Basalt::InvalidArgumentException) << path;
      EXPECT_THROW(view->SetString(path, "x"), Basalt::InvalidArgumentException) << path;
   }
}

TEST_F(ConfigStoreTest, FailedWriteBackKeepsTheOldFileAndTheNewValues)
{
   auto view = View();
   view->SetString("a", "old");
   _config->WriteBack();
   const std::string before = ReadFile(_file);

   // This 4096-byte value makes the new file larger than the 1024-byte limit set below.
   view->SetString("a", std::string(4096, 'n'));
   // A file-size limit below the new file makes the write fail as a full disk would.
   struct rlimit saved {};
   ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
   struct rlimit small = saved;
   small.rlim_cur = 1024;
   // SIGXFSZ is ignored so that writing past the limit returns an error instead of terminating the
   // test process.
   auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
   ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
   EXPECT_THROW(_config->WriteBack(), Basalt::IOException);
   // The limit and the handler are restored before the checks below, so later writes in this run
   // are not cut short.
   setrlimit(RLIMIT_FSIZE, &saved);
   std::signal(SIGXFSZ, previousHandler);

   // The old file stays byte for byte as it was, while the new value is still held in memory.
   EXPECT_EQ(before, ReadFile(_file));
   std::string value;
   view->GetString("a", value);
   EXPECT_EQ(std::string(4096, 'n'), value);
   std::vector<std::string> files;
   for (const auto& entry : std::filesystem::directory_iterator(_dir.Path())) {
      files.push_back(entry.path().filename().string());
   }
   std::sort(files.begin(), files.end());
   // The writers' lock file stays; the temporary file does not.
   EXPECT_THAT(files, ElementsAre("config.xml", "config.xml.lock"));
   // With the limit lifted, the same pending change now reaches the file.
   _config->WriteBack();
   EXPECT_NE(before, ReadFile(_file));
}

TEST_F(ConfigStoreTest, WriteBackIntoAnUnwritableDirectoryFailsCleanly)
{
   // Root ignores directory permissions, so the failure could not be provoked.
   if (geteuid() == 0) {
      GTEST_SKIP() << "permissions do not stop root";
   }
   View()->SetString("a", "old");
   _config->WriteBack();
   const std::string before = ReadFile(_file);
   // The directory can be read and entered, but no file can be created in it.
   std::filesystem::permissions(_dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
   View()->SetString("a", "new");
   EXPECT_THROW(_config->WriteBack(), Basalt::IOException);
   // Permissions are restored so the directory can be cleaned up when _dir is destroyed.
   std::filesystem::permissions(_dir.Path(), std::filesystem::perms::owner_all);
   EXPECT_EQ(before, ReadFile(_file));
}

// A person's file keeps its comments and layout: only what was set changes, and a new element is
// laid out as its siblings are.
TEST_F(ConfigStoreTest, WriteBackKeepsCommentsAndLayout)
{
   WriteFile(_file, "<?xml version=\"1.0\"?>\n"
                    "<!-- site settings -->\n"
                    "<config>\n"
                    "    <!-- where the log goes -->\n"
                    "    <log>\n"
                    "        <level>info</level>   <!-- raised for the rollout -->\n"
                    "    </log>\n"
                    "</config>\n");
   _config = Reload();
   View()->SetString("log/level", "trivia");
   View()->SetString("log/name", "server");
   View()->SetString("hosts/host[a]/port", "80");
   _config->WriteBack();
   // The new <name> takes the eight-space indent of its sibling <level>. The new <hosts> takes the
   // four-space indent of <log>. Elements with no siblings, <host> and <port>, sit two spaces
   // deeper than their parent. The key from host[a] becomes the key attribute.
   EXPECT_EQ(ReadFile(_file), "<?xml version=\"1.0\"?>\n"
                              "<!-- site settings -->\n"
                              "<config>\n"
                              "    <!-- where the log goes -->\n"
                              "    <log>\n"
                              "        <level>trivia</level>   <!-- raised for the rollout -->\n"
                              "        <name>server</name>\n"
                              "    </log>\n"
                              "    <hosts>\n"
                              "      <host key=\"a\">\n"
                              "        <port>80</port>\n"
                              "      </host>\n"
                              "    </hosts>\n"
                              "</config>\n");
}

// A linked file is written through to its target; the link stays a link.
TEST_F(ConfigStoreTest, WriteBackWritesThroughALink)
{
   const std::string target = _dir.File("real.xml");
   WriteFile(target, "<config><a>1</a></config>\n");
   // _file becomes a symlink to real.xml before loading.
   std::filesystem::create_symlink(target, _file);
   _config = Reload();
   View()->SetString("a", "2");
   _config->WriteBack();
   EXPECT_TRUE(std::filesystem::is_symlink(_file));
   EXPECT_EQ(ReadFile(target), "<config><a>2</a></config>\n");
}

// Writers that each change their own key, every one on a configuration loaded before the others
// wrote: none loses another's key.
TEST_F(ConfigStoreTest, ParallelChangesKeepEachOthersKeys)
{
   constexpr int Writers = 8;
   // Appended, not "k" + ...: g++ 12 at -O2 reads a literal before a temporary string as a
   // possible overlap (-Wrestrict).
   const auto key = [](int i) { return std::string("k").append(std::to_string(i)); };
   std::vector<Ref<Config>> configs;
   for (int i = 0; i < Writers; ++i) {
      // Every Config is loaded before any thread writes. The final reload must still hold all
      // eight keys, so no Change may write back a stale copy that drops another writer's key.
      configs.push_back(Reload());
   }
   std::vector<std::thread> threads;
   for (int i = 0; i < Writers; ++i) {
      threads.emplace_back([&, i] {
         configs[static_cast<size_t>(i)]->Change(
            [i, key](Config::View& view) { view.SetString(key(i), std::to_string(i)); });
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   Ref<Config::View> view;
   Reload()->GetView(view);
   for (int i = 0; i < Writers; ++i) {
      std::string value;
      view->GetString(key(i), value);
      EXPECT_EQ(value, std::to_string(i));
   }
}

// A file an administrator handed to a service's user and group stays theirs.
TEST_F(ConfigStoreTest, WriteBackKeepsTheFilesOwnerAndGroup)
{
   if (::geteuid() != 0) {
      GTEST_SKIP() << "only root can hand a file to another owner";
   }
   View()->SetString("a", "1");
   _config->WriteBack();
   // Only root can give the file to another uid and gid.
   ASSERT_EQ(::chown(_file.c_str(), 4321, 8765), 0);
   View()->SetString("a", "2");
   _config->WriteBack();
   struct stat status {};
   ASSERT_EQ(::stat(_file.c_str(), &status), 0);
   EXPECT_EQ(status.st_uid, 4321u);
   EXPECT_EQ(status.st_gid, 8765u);
}

TEST_F(ConfigStoreTest, WriteBackKeepsTheFilesMode)
{
   View()->SetString("a", "1");
   _config->WriteBack();
   // This sets mode 0600, which must survive the next write-back.
   std::filesystem::permissions(_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
   View()->SetString("a", "2");
   _config->WriteBack();
   EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
             std::filesystem::status(_file).permissions());
}

TEST_F(ConfigStoreTest, WriteBackNeverLetsOthersWrite)
{
   WriteFile(_file, "<config/>");
   std::filesystem::permissions(_file, std::filesystem::perms(0666));
   View()->SetString("a", "1");
   _config->WriteBack();
   // Mode 0666 is written back as 0644: the write bits for group and others are dropped and the
   // read bits kept.
   EXPECT_EQ(std::filesystem::perms(0644), std::filesystem::status(_file).permissions());
}

// The settings name the secrets' directories and the CA bundle: a file another user could have
// written decides none of them.
TEST_F(ConfigStoreTest, FileThatOtherUsersMayChangeIsRefused)
{
   struct Case {
      const char* name;
      unsigned mode;
      bool foreign;
      const char* reason;
   };
   // 0646 and 0660 each give write access beyond the owner. The third case is a mode-0644 file
   // owned by another uid.
   const Case cases[] = {
      {"others may write", 0646, false, "other users may write to it (mode 0646)"},
      {"group may write", 0660, false, "other users may write to it (mode 0660)"},
      {"another user's", 0644, true, "it belongs to another user (uid 65534)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile(_file, "<config><a>planted</a></config>");
      std::filesystem::permissions(_file, std::filesystem::perms(c.mode));
      if (c.foreign && ::chown(_file.c_str(), 65534, 65534) != 0) {
         continue; // only a privileged test run can hand a file to another user
      }
      try {
         Reload();
         ADD_FAILURE() << "accepted";
      } catch (const Basalt::IOException& e) {
         EXPECT_THAT(e.what(), HasSubstr("Refusing configuration file '" + _file + "': " + c.reason));
      }
      // The file is removed so the next case's WriteFile creates a new one owned by the test user.
      std::filesystem::remove(_file);
   }
   // Read-only for others, and the caller's own: read.
   WriteFile(_file, "<config><a>kept</a></config>");
   std::filesystem::permissions(_file, std::filesystem::perms(0644));
   std::string value;
   Ref<Config::View> view;
   Reload()->GetView(view);
   view->GetString("a", value);
   EXPECT_EQ("kept", value);
}

TEST(ConfigDefaultFileTest, EnvironmentNamesItElseTheSystemPath)
{
   const char* saved = std::getenv("DR_CONFIG");
   // The value is copied because a later setenv may invalidate the pointer getenv returned.
   const std::string previous = saved != nullptr ? saved : "";
   ::unsetenv("DR_CONFIG");
   EXPECT_EQ("/etc/tandrel-dr/config.xml", Config::DefaultFile());
   ::setenv("DR_CONFIG", "", 1);
   // An empty variable counts as unset and falls back to the system path.
   EXPECT_EQ("/etc/tandrel-dr/config.xml", Config::DefaultFile());
   ::setenv("DR_CONFIG", "/srv/dr/settings.xml", 1);
   EXPECT_EQ("/srv/dr/settings.xml", Config::DefaultFile());
   if (saved != nullptr) {
      ::setenv("DR_CONFIG", previous.c_str(), 1);
   } else {
      ::unsetenv("DR_CONFIG");
   }
}

TEST_F(ConfigStoreTest, TheApplicationReadsTheDefaultFileUntilTheHostInstallsOne)
{
   const char* saved = std::getenv("DR_CONFIG");
   const std::string previous = saved != nullptr ? saved : "";
   ::setenv("DR_CONFIG", _file.c_str(), 1);
   // Clearing the installed config makes GetConfig load the default file, which the environment
   // variable now names.
   Basalt::Service::GetApp()->SetConfig(nullptr);
   WriteFile(_file, "<config><a>from the named file</a></config>");
   std::filesystem::permissions(_file, std::filesystem::perms(0666));
   Ref<Config> config;
   // At mode 0666 the load is refused.
   EXPECT_THROW(Basalt::Service::GetApp()->GetConfig(config), Basalt::IOException);

   std::filesystem::permissions(_file, std::filesystem::perms(0600));
   // After the mode is narrowed to 0600, the next GetConfig loads the file, so the earlier failure
   // left nothing cached.
   Basalt::Service::GetApp()->GetConfig(config);
   EXPECT_EQ(_file, config->GetFile());
   std::string value;
   Ref<Config::View> view;
   config->GetView(view);
   view->GetString("a", value);
   EXPECT_EQ("from the named file", value);

   // The config is cleared again so later tests do not inherit this file's settings.
   Basalt::Service::GetApp()->SetConfig(nullptr);
   if (saved != nullptr) {
      ::setenv("DR_CONFIG", previous.c_str(), 1);
   } else {
      ::unsetenv("DR_CONFIG");
   }
}

TEST_F(ConfigStoreTest, ManyThreadsSetReadAndWriteBackAtOnce)
{
   constexpr int Threads = 6;
   constexpr int Rounds = 40;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      // Each thread owns the key threads/t<t> and checks it reads back at once. It also reads a
      // neighbour's key so that reads and writes overlap, and writes back every tenth round. At
      // the end each key must hold Rounds - 1, which is 39.
      threads.emplace_back([this, t] {
         auto view = View();
         for (int r = 0; r < Rounds; ++r) {
            view->SetLong("threads/t" + std::to_string(t), r);
            int64_t mine = -1;
            view->GetLong("threads/t" + std::to_string(t), mine);
            EXPECT_EQ(r, mine);
            int64_t other = 0;
            view->GetLong("threads/t" + std::to_string((t + 1) % Threads), other);
            if (r % 10 == 0) {
               _config->WriteBack();
            }
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   _config->WriteBack();
   Ref<Config> reloaded = Reload();
   Ref<Config::View> view;
   reloaded->GetView(view);
   for (int t = 0; t < Threads; ++t) {
      int64_t value = -1;
      view->GetLong("threads/t" + std::to_string(t), value);
      EXPECT_EQ(Rounds - 1, value);
   }
}

} // namespace
