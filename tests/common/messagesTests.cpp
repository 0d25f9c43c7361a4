/*
 * Tests message lookup: StripFormatting, DRMSG, and DRMSGGET together with GetLocale, which take
 * the locale from the session of the calling thread's current activation. MessagesTest writes de
 * and en catalogues for module plan into a TempDir, and GermanSession builds a session whose
 * locale reads from there. ScopedSession installs an activation for such a session for one scope.
 * GetLocale(true) gives the default locale even inside a German session, while GetLocale(false)
 * gives the session's locale when one exists.
 */
#include <support/tempDir.h>

#include <common/messages.h>

#include <basalt/exception.h>
#include <orrery/activation.h>
#include <orrery/locale.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using TestSupport::TempDir;

// Makes the calling thread serve session for the scope.
class ScopedSession {
public:
   // Sets an activation for session on this thread and clears it at scope end. Copies are deleted
   // so the activation is cleared only once. session may be null, which gives an activation
   // without a session.
   explicit ScopedSession(Orrery::Session* session) { Orrery::SetCurrentActivation(new Orrery::Activation(session)); }
   ~ScopedSession() { Orrery::SetCurrentActivation(nullptr); }
   ScopedSession(const ScopedSession&) = delete;
   ScopedSession& operator=(const ScopedSession&) = delete;
};

class MessagesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // de has only title while en has title and status, so a German lookup of status must fall
      // back.
      WriteCatalogue("de", "plan", "title = \"Wiederherstellungsplan\"\n");
      WriteCatalogue("en", "plan", "title = \"Recovery plan\"\nstatus = \"Running\"\n");
   }

   void WriteCatalogue(const std::string& locale, const std::string& module, const std::string& content)
   {
      const std::filesystem::path folder = std::filesystem::path(_dir.Path()) / locale;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / (module + ".msg")) << content;
   }

   Orrery::Session* GermanSession()
   {
      // This locale reads catalogues from the TempDir, unlike the default locale, whose directory
      // is ./locale/.
      return new Orrery::Session("52A3B", "admin", new Orrery::Locale("de", _dir.Path()));
   }

   TempDir _dir;
};

TEST(StripFormattingTest, RemovesEveryBrace)
{
   // Every brace goes and everything else stays, balanced or not: "a{b}c{{d}}e" becomes "abcde"
   // and "}{x{" becomes "x".
   const std::pair<const char*, const char*> cases[] = {
      {"no braces", "no braces"}, {"{0} files", "0 files"}, {"ends in }}", "ends in "}, {"", ""},
      {"{{}}", ""},               {"a{b}c{{d}}e", "abcde"}, {"}{x{", "x"},
   };
   for (const auto& [text, expected] : cases) {
      EXPECT_EQ(expected, Dr::StripFormatting(text)) << text;
   }
}

TEST(DrmsgTest, ReturnsTheTextWhateverTheKey)
{
   // The key, even an empty one, never changes the result.
   EXPECT_EQ("Recovery plan", Dr::DRMSG("Recovery plan", "plan.title"));
   EXPECT_EQ("Recovery plan", Dr::DRMSG("Recovery plan", ""));
   EXPECT_EQ("", Dr::DRMSG("", "plan.title"));
}

TEST_F(MessagesTest, LooksUpInTheSessionLocaleThenTheDefaultLocaleThenTheDefaultText)
{
   ScopedSession scope(GermanSession());
   EXPECT_EQ("de", Dr::GetLocale(false)->GetName());
   EXPECT_EQ("Wiederherstellungsplan", Dr::DRMSGGET("plan", "title", "Recovery plan"));
   // The lower-case default "running" tells the cases apart: "Running" can only come from the en
   // catalogue.
   EXPECT_EQ("Running", Dr::DRMSGGET("plan", "status", "running"));
   // A key missing from every catalogue, or a module with no catalogue file, gives the default
   // text.
   EXPECT_EQ("default", Dr::DRMSGGET("plan", "missing", "default"));
   EXPECT_EQ("default", Dr::DRMSGGET("absent", "title", "default"));
}

TEST_F(MessagesTest, ThreadsWithoutASessionLocaleUseTheDefaultLocale)
{
   Orrery::Locale* defaultLocale = Dr::GetLocale(true);
   EXPECT_EQ("en", defaultLocale->GetName());
   EXPECT_EQ("./locale/", defaultLocale->GetCatalogueDirectory());

   // Each case below must yield the same default object, compared by pointer.
   EXPECT_EQ(defaultLocale, Dr::GetLocale(false)) << "no activation";
   {
      ScopedSession scope(nullptr);
      EXPECT_EQ(defaultLocale, Dr::GetLocale(false)) << "activation without a session";
   }
   {
      ScopedSession scope(new Orrery::Session("52A3B", "admin", nullptr));
      EXPECT_EQ(defaultLocale, Dr::GetLocale(false)) << "session without a locale object";
      EXPECT_EQ("default", Dr::DRMSGGET("messagesTestModule", "title", "default"));
   }
   {
      ScopedSession scope(GermanSession());
      // Asking for the default ignores the session's locale.
      EXPECT_EQ(defaultLocale, Dr::GetLocale(true));
   }
}

TEST_F(MessagesTest, ALocaleObjectOfAnotherTypeIsATypeMismatch)
{
   // The session's locale slot holds a Session instead of a Locale. GetLocale(false) and DRMSGGET
   // throw, but the default locale can still be reached.
   ScopedSession scope(new Orrery::Session("52A3B", "admin", new Orrery::Session("other", "someone")));
   EXPECT_THROW(Dr::GetLocale(false), Basalt::TypeMismatchException);
   EXPECT_THROW(Dr::DRMSGGET("plan", "title", "Recovery plan"), Basalt::TypeMismatchException);
   EXPECT_EQ("en", Dr::GetLocale(true)->GetName());
}

TEST_F(MessagesTest, ConcurrentLookupsAnswerInEachThreadsLocale)
{
   // One session serves all the German threads; the Ref keeps it alive until every thread has
   // joined.
   Ref<Orrery::Session> german(GermanSession());
   constexpr int threadCount = 8;
   // The latch holds every thread until all have set their activation, so lookups in both locales
   // overlap.
   std::latch start(threadCount);
   std::vector<int> wrong(threadCount, 0);
   std::vector<Orrery::Locale*> defaults(threadCount);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
         // Even-numbered threads look up in German. Odd ones have no activation and expect
         // "Recovery plan", which is also the default text.
         const bool inGerman = t % 2 == 0;
         if (inGerman) {
            Orrery::SetCurrentActivation(new Orrery::Activation(german.Get()));
         }
         start.arrive_and_wait();
         defaults[t] = Dr::GetLocale(true);
         const std::string expected = inGerman ? "Wiederherstellungsplan" : "Recovery plan";
         for (int round = 0; round < 50; ++round) {
            // wrong[t] is written only by thread t, so the counters need no lock; all must stay
            // zero.
            wrong[t] += Dr::DRMSGGET("plan", "title", "Recovery plan") != expected;
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(std::vector<int>(threadCount, 0), wrong);
   // Every thread, with or without a session, must have seen the same default locale object.
   EXPECT_EQ(std::vector<Orrery::Locale*>(threadCount, Dr::GetLocale(true)), defaults);
}

} // namespace
