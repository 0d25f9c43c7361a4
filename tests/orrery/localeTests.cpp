/*
 * Tests Locale, which reads message catalogues named <locale>/<module>.msg under a directory and
 * looks up ids of the form module.key. Each catalogue line holds key = "quoted text" with
 * backslash escapes. Blank lines and # comments are ignored, and malformed lines are skipped with
 * a level-4 log entry that names the line and the file. An id a locale lacks is looked for in the
 * en locale, and failing that the caller's fallback is returned. Catalogues are read on the first
 * lookup and kept, once per catalogue even under concurrent lookups, and a locale made by name
 * alone takes its directory from InitLocaleSupport when it is constructed.
 */
#include <support/logCapture.h>
#include <support/tempDir.h>

#include <orrery/activation.h>
#include <orrery/locale.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Orrery::Locale;
using TestSupport::LogCapture;
using TestSupport::TempDir;

class LocaleTest : public ::testing::Test {
protected:
   // Writes the catalogue of module in locale under the test's catalogue directory.
   std::string WriteCatalogue(const std::string& locale, const std::string& module, const std::string& content)
   {
      // A module's catalogue is the file <locale>/<module>.msg, so WriteCatalogue("en", "plan",
      // ...) serves the ids plan.* for en.
      return WriteFile(locale + "/" + module + ".msg", content);
   }

   std::string WriteFile(const std::string& relativePath, const std::string& content)
   {
      const std::filesystem::path file = std::filesystem::path(_catalogues) / relativePath;
      std::filesystem::create_directories(file.parent_path());
      // Binary mode keeps \r\n and a missing final line feed in the content exactly as given.
      std::ofstream(file, std::ios::binary) << content;
      return file.string();
   }

   // Every locale made here shares the test's catalogue directory and logs into the capture.
   Ref<Locale> MakeLocale(const std::string& name) { return Ref<Locale>(new Locale(name, _catalogues, _log.Logger())); }

   size_t WarningCount() const
   {
      const auto lines = _log.Writer().Lines();
      // Counts entries at level 4 or lower, which covers the malformed-line warnings but not the
      // level-6 notes about missing catalogues.
      return std::count_if(lines.begin(), lines.end(), [](const TestSupport::LoggedLine& l) { return l.level <= 4; });
   }

   TempDir _dir;
   // A subdirectory of the temp dir, so the ../outside path in the traversal test still stays
   // inside the temp dir.
   std::string _catalogues = _dir.File("locale");
   LogCapture _log;
};

TEST_F(LocaleTest, ReadsQuotedTextsWithEscapes)
{
   WriteCatalogue("en", "plan",
                  "# Recovery plan messages\n"
                  "\n"
                  "title = \"Recovery plan\"\n"
                  "   padded.key\t=   \"spaces around\"   \n"
                  "quote = \"say \\\"hi\\\"\"\n"
                  "path = \"C:\\\\dr\"\n"
                  "lines = \"one\\ntwo\"\n"
                  "empty = \"\"\n"
                  "crlf = \"windows\"\r\n"
                  "  # indented comment = \"not read\"\n"
                  "last = \"no final line feed\"");
   // Keys may have whitespace around them and contain dots, and a text may be empty, end in \r\n,
   // or lack a final line feed.
   Ref<Locale> locale = MakeLocale("en");
   const std::pair<const char*, const char*> cases[] = {
      {"plan.title", "Recovery plan"},
      {"plan.padded.key", "spaces around"},
      {"plan.quote", "say \"hi\""},
      {"plan.path", "C:\\dr"},
      {"plan.lines", "one\ntwo"},
      {"plan.empty", ""},
      {"plan.crlf", "windows"},
      {"plan.last", "no final line feed"},
   };
   for (const auto& [id, text] : cases) {
      EXPECT_EQ(text, locale->GetMessage(id, "fallback")) << id;
   }
   // None of these lines is malformed, so nothing is warned about.
   EXPECT_EQ(0u, WarningCount());
}

TEST_F(LocaleTest, MalformedLinesAreSkippedAndNamedInTheLog)
{
   const std::string file = WriteCatalogue("en", "plan",
                                           "good = \"before\"\n"          // 1
                                           "no equals sign\n"             // 2
                                           "= \"no key\"\n"               // 3
                                           "unquoted = text\n"            // 4
                                           "open = \"unterminated\n"      // 5
                                           "tab = \"bad \\t escape\"\n"   // 6
                                           "trailing = \"text\" more\n"   // 7
                                           "two words = \"x\"\n"          // 8
                                           "cut = \"ends in \\\n"         // 9
                                           "also = \"after\"\n");         // 10
   Ref<Locale> locale = MakeLocale("en");
   EXPECT_EQ("before", locale->GetMessage("plan.good", "fallback"));
   EXPECT_EQ("after", locale->GetMessage("plan.also", "fallback"));
   for (const char* id : {"plan.unquoted", "plan.open", "plan.tab", "plan.trailing", "plan.two words", "plan.cut"}) {
      EXPECT_EQ("fallback", locale->GetMessage(id, "fallback")) << id;
   }
   for (int line = 2; line <= 9; ++line) {
      EXPECT_TRUE(_log.Writer().Contains(
         "Skipping malformed line " + std::to_string(line) + " of message catalogue " + file, 4))
         << line;
   }
   // Exactly one warning is logged per skipped line.
   EXPECT_EQ(8u, WarningCount());
}

TEST_F(LocaleTest, MissingMessagesComeFromTheDefaultLocaleThenFromTheFallback)
{
   WriteCatalogue("de", "plan", "title = \"Wiederherstellungsplan\"\n");
   WriteCatalogue("en", "plan", "title = \"Recovery plan\"\nstatus = \"Running\"\n");
   WriteCatalogue("en", "task", "done = \"Done\"\n");
   Ref<Locale> german = MakeLocale("de");
   Ref<Locale> french = MakeLocale("fr");
   // German lacks plan.status and the whole task module, so those come from en. Ids with no module
   // part, an unknown module or an empty id give the fallback.
   const struct {
      Locale* locale;
      const char* id;
      const char* expected;
   } cases[] = {
      {german.Get(), "plan.title", "Wiederherstellungsplan"},
      {german.Get(), "plan.status", "Running"},
      {german.Get(), "task.done", "Done"},
      {german.Get(), "plan.missing", "fallback"},
      {german.Get(), "absent.title", "fallback"},
      {german.Get(), "title", "fallback"},
      {german.Get(), "", "fallback"},
      {french.Get(), "plan.title", "Recovery plan"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(c.expected, c.locale->GetMessage(c.id, "fallback")) << c.locale->GetName() << " " << c.id;
   }
   // Missing catalogues are not counted as warnings.
   EXPECT_EQ(0u, WarningCount());
}

TEST_F(LocaleTest, NamesThatWouldLeaveTheCatalogueDirectoryFindNothing)
{
   WriteFile("../outside/plan.msg", "title = \"outside\"\n");
   WriteFile("en/sub/plan.msg", "title = \"nested\"\n");
   WriteCatalogue("en", "plan", "title = \"inside\"\n");
   // The ../outside catalogue is never read; the lookup ends in the en catalogue.
   EXPECT_EQ("inside", MakeLocale("../outside")->GetMessage("plan.title", "fallback"));
   // A slash in the module part does not reach the nested en/sub/plan.msg.
   EXPECT_EQ("fallback", MakeLocale("en")->GetMessage("sub/plan.title", "fallback"));
}

TEST_F(LocaleTest, ReadsACatalogueOnFirstLookupAndKeepsIt)
{
   // The locale is made before its catalogue exists, and nothing is read until the first lookup.
   Ref<Locale> locale = MakeLocale("en");
   WriteCatalogue("en", "plan", "title = \"first\"\n");
   EXPECT_EQ("first", locale->GetMessage("plan.title", "fallback"));
   WriteCatalogue("en", "plan", "title = \"second\"\n");
   // This locale does not reread the changed file, but a new Locale reads it afresh.
   EXPECT_EQ("first", locale->GetMessage("plan.title", "fallback"));
   EXPECT_EQ("second", MakeLocale("en")->GetMessage("plan.title", "fallback"));
}

TEST_F(LocaleTest, ConcurrentFirstLookupsReadEachCatalogueOnce)
{
   WriteCatalogue("de", "plan", "title = \"Plan\"\n");
   WriteCatalogue("en", "plan", "title = \"Plan (en)\"\nstatus = \"Running\"\n");
   WriteCatalogue("en", "task", "done = \"Done\"\n");
   Ref<Locale> locale = MakeLocale("de");
   const std::pair<const char*, const char*> cases[] = {
      {"plan.title", "Plan"}, {"plan.status", "Running"}, {"task.done", "Done"}, {"absent.x", "fallback"}};
   constexpr int threadCount = 8;
   // The latch releases all eight threads together, so their first lookups race.
   std::latch start(threadCount);
   std::vector<int> wrong(threadCount, 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
         start.arrive_and_wait();
         for (int round = 0; round < 50; ++round) {
            for (const auto& [id, text] : cases) {
               // Each thread counts its wrong answers in its own slot, so no slot is written by
               // two threads.
               wrong[t] += locale->GetMessage(id, "fallback") != text;
            }
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(std::vector<int>(threadCount, 0), wrong);
   // Each missing catalogue is logged once at level 6, which shows it was looked for once across 8
   // threads and 50 rounds. The de locale lacks task and absent, and en lacks absent.
   for (const char* missing : {"de/task.msg", "de/absent.msg", "en/absent.msg"}) {
      EXPECT_EQ(1u, _log.Writer().Count("No message catalogue " + _catalogues + "/" + missing, 6)) << missing;
   }
}

TEST_F(LocaleTest, LocalesMadeByNameUseTheLocaleSupportDirectory)
{
   WriteCatalogue("de", "plan", "title = \"Wiederherstellungsplan\"\n");
   // Sets the process-wide directory for locales made by name; the Session made with locale de
   // also builds its locale from it.
   Orrery::InitLocaleSupport(_catalogues);
   Ref<Locale> byName(new Locale("de"));
   Ref<Orrery::Session> session(new Orrery::Session("key", "user", "de"));
   // Resetting before the checks shows that these locales keep the directory they were made with.
   Orrery::InitLocaleSupport("./locale/");

   EXPECT_EQ(_catalogues, byName->GetCatalogueDirectory());
   EXPECT_EQ("Wiederherstellungsplan", byName->GetMessage("plan.title", "fallback"));
   auto* sessionLocale = dynamic_cast<Locale*>(session->GetLocaleObject());
   ASSERT_NE(nullptr, sessionLocale);
   EXPECT_EQ("Wiederherstellungsplan", sessionLocale->GetMessage("plan.title", "fallback"));
   // A locale made after the reset picks up the new directory.
   EXPECT_EQ("./locale/", Ref<Locale>(new Locale("de"))->GetCatalogueDirectory());
}

} // namespace
