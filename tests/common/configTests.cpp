/*
 * Checks Dr::Config, which reads and writes settings by dotted keys on top of the application's
 * Basalt configuration. A dotted key becomes a slash path, but dots inside square brackets stay,
 * so a keyed element such as host[site.b] can be addressed as a whole. The fixture installs a
 * fresh configuration over a file in a temporary directory before each test and removes it
 * afterwards. Typed reads fall back to the caller's default on a missing or malformed value, and
 * log a warning only when the value is malformed. Every set reaches the file immediately.
 */
#include <support/logCapture.h>
#include <support/tempDir.h>

#include <common/config.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using Basalt::Ref;
using TestSupport::LogCapture;
using TestSupport::TempDir;
using ::testing::HasSubstr;

// Installs a fresh configuration over a file in a temporary directory for each test.
class DrConfigTest : public ::testing::Test {
protected:
   // Each test starts from an empty configuration over its own file. TearDown clears the
   // application's configuration so that no test sees another's settings.
   void SetUp() override { Basalt::Service::GetApp()->SetConfig(Ref<Basalt::Service::Config>(new Basalt::Service::Config(_file)).Get()); }
   void TearDown() override { Basalt::Service::GetApp()->SetConfig(nullptr); }

   // Writes through the Basalt view with a slash path, bypassing Dr::Config, so that reads can be
   // checked against text stored directly.
   void Store(const std::string& path, const std::string& text)
   {
      Ref<Basalt::Service::Config> config;
      Basalt::Service::GetApp()->GetConfig(config);
      Ref<Basalt::Service::Config::View> view;
      config->GetView(view);
      view->SetString(path, text);
   }

   std::string FileText()
   {
      std::ifstream in(_file);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
   }

   TempDir _dir;
   // Initialised after _dir, because members are built in declaration order and the file lives
   // inside that directory.
   std::string _file = _dir.File("config.xml");
   LogCapture _log;
};

TEST(DrConfigKeyTest, DotsOutsideBracketsBecomeSlashes)
{
   // A bracket left unclosed keeps every dot after it, so a.b[c.d becomes a/b[c.d.
   const std::pair<const char*, const char*> cases[] = {
      {"a.b.c", "a/b/c"},         {"a[b.c].d", "a[b.c]/d"}, {"a[b.c", "a[b.c"},
      {"", ""},                   {"extension.key", "extension/key"},
      {"a.b[x.y].c", "a/b[x.y]/c"}, {"a[b.c].d[e.f]", "a[b.c]/d[e.f]"}, {"a.b[c.d", "a/b[c.d"},
   };
   for (const auto& [key, path] : cases) {
      EXPECT_EQ(path, Dr::Config::GetConfigKey(key)) << key;
   }
   // GetDottedKey turns slashes back into dots only outside brackets, so a/b[x/y]/c keeps x/y. A
   // bracketed key with dots survives the round trip unchanged.
   EXPECT_EQ("a.b[x/y].c", Dr::Config::GetDottedKey("a/b[x/y]/c"));
   EXPECT_EQ("hosts.host[site.b].port", Dr::Config::GetDottedKey(Dr::Config::GetConfigKey("hosts.host[site.b].port")));
}

TEST_F(DrConfigTest, MissingSettingsGiveTheDefaultsWithoutLogging)
{
   EXPECT_EQ("fallback", Dr::Config::GetString("fallback", "a.b"));
   EXPECT_TRUE(Dr::Config::GetBool(true, "a.b", _log.Logger()));
   EXPECT_EQ(-5, Dr::Config::GetLong(-5, "a.b", _log.Logger()));
   EXPECT_EQ(9u, Dr::Config::GetUint(9, "a.b", _log.Logger()));
   EXPECT_TRUE(_log.Writer().Lines().empty());
   EXPECT_FALSE(Dr::Config::ElementExists("a.b"));
}

TEST_F(DrConfigTest, UintRefusesNegativeValues)
{
   Store("n/negative", "-1");
   Store("n/seven", "7");
   Store("n/word", "seven");
   // The -1 gives the default 3 without any log line. The non-numeric "seven" also gives 3, but
   // logs one warning at level 4.
   EXPECT_EQ(3u, Dr::Config::GetUint(3, "n.negative", _log.Logger()));
   EXPECT_EQ(7u, Dr::Config::GetUint(3, "n.seven", _log.Logger()));
   EXPECT_TRUE(_log.Writer().Lines().empty());
   EXPECT_EQ(3u, Dr::Config::GetUint(3, "n.word", _log.Logger()));
   const auto lines = _log.Writer().Lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_EQ(4, lines[0].level);
   EXPECT_THAT(lines[0].message, HasSubstr("Failed to parse property value of 'n/word': "));
}

TEST_F(DrConfigTest, MalformedValuesGiveTheDefaultAndOneWarning)
{
   Store("flags/odd", "maybe");
   Store("numbers/odd", "12abc");
   // 12abc is rejected as a whole rather than read as 12, so the default 42 comes back.
   EXPECT_FALSE(Dr::Config::GetBool(false, "flags.odd", _log.Logger()));
   EXPECT_EQ(42, Dr::Config::GetLong(42, "numbers.odd", _log.Logger()));
   EXPECT_EQ(1u, _log.Writer().Count("Invalid specified boolean property: flags/odd", 4));
   EXPECT_EQ(1u, _log.Writer().Count("Invalid specified value property: numbers/odd", 4));
   // Only the two warnings are logged, one per malformed read.
   EXPECT_EQ(2u, _log.Writer().Lines().size());
}

TEST_F(DrConfigTest, NullLoggerMeansTheDefaultLogger)
{
   Ref<TestSupport::MemoryWriter> writer(new TestSupport::MemoryWriter);
   Basalt::Service::GetDefaultLogger()->AddWriter(writer.Get());
   Store("flags/odd", "maybe");
   // A null logger sends the warning to the default logger. The writer is detached before the
   // check so that later tests do not write into it.
   EXPECT_TRUE(Dr::Config::GetBool(true, "flags.odd", nullptr));
   Basalt::Service::GetDefaultLogger()->RemoveWriter(writer.Get());
   EXPECT_TRUE(writer->Contains("Invalid specified boolean property: flags/odd", 4));
}

TEST_F(DrConfigTest, EverySetIsWrittenToTheFileAtOnce)
{
   // 5000000000 does not fit in 32 bits, so reading it back unchanged shows that the value is kept
   // at 64 bits.
   Dr::Config::SetLong(5000000000, "a.b");
   EXPECT_EQ(5000000000, Dr::Config::GetLong(0, "a.b", _log.Logger()));
   EXPECT_THAT(FileText(), HasSubstr("<b>5000000000</b>"));
   Dr::Config::SetBool(true, "a.c");
   EXPECT_THAT(FileText(), HasSubstr("<c>true</c>"));
   Dr::Config::SetString("com.tandrel.hubDr-site1", "extension.key");
   EXPECT_THAT(FileText(), HasSubstr("<key>com.tandrel.hubDr-site1</key>"));

   // Loading the file into a new configuration shows the values were persisted to disk, not only
   // held in memory.
   Ref<Basalt::Service::Config> reloaded;
   Basalt::Service::Config::Load(_file, reloaded);
   Basalt::Service::GetApp()->SetConfig(reloaded.Get());
   EXPECT_EQ("com.tandrel.hubDr-site1", Dr::Config::GetString("", "extension.key"));
   EXPECT_TRUE(Dr::Config::GetBool(false, "a.c", _log.Logger()));
}

TEST_F(DrConfigTest, SelectorsAddressKeyedElements)
{
   Dr::Config::SetString("8085", "hosts.host[site.b].port");
   Dr::Config::SetString("9090", "hosts.host[site.c].port");
   EXPECT_EQ("8085", Dr::Config::GetString("", "hosts.host[site.b].port"));
   std::vector<std::string> children;
   ASSERT_TRUE(Dr::Config::ElementChildren("hosts", &children));
   // Children are listed by name with their selectors, so both keyed host elements appear
   // separately.
   EXPECT_EQ((std::vector<std::string>{"host[site.b]", "host[site.c]"}), children);
   EXPECT_TRUE(Dr::Config::ElementExists("hosts.host[site.c]"));
   EXPECT_FALSE(Dr::Config::ElementExists("hosts.host[site.d]"));
}

TEST_F(DrConfigTest, StringReadsAndWritesLetErrorsThrough)
{
   // Unlike the typed getters, which fall back to defaults, the string accessors throw
   // InvalidArgumentException. This happens for a key with an empty segment and for one with an
   // unclosed bracket.
   EXPECT_THROW(Dr::Config::GetString("", "a..b"), Basalt::InvalidArgumentException);
   EXPECT_THROW(Dr::Config::SetString("x", "a[b"), Basalt::InvalidArgumentException);
}

} // namespace
