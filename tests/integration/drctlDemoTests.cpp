// drctl demo as a person runs it: the list of scenes, and the recovery walk-through end to end on
// the demo's own simulated Hub.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TestSupport::DrctlProcess;

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   size_t start = 0;
   for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
   }
   return lines;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& text)
{
   for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
         return i;
      }
   }
   return lines.size();
}

TEST(DrctlDemoTest, ListNamesEveryScene)
{
   DrctlProcess drctl({"demo", "--list"});
   const TestSupport::DrctlOutcome outcome = drctl.Finish();
   EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
   const std::vector<std::string> lines = Lines(outcome.out);
   ASSERT_EQ(lines.size(), 5u) << outcome.out;
   const char* names[] = {"connections", "tasks", "gate", "batch", "recovery"};
   for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(names[i], 0), 0u) << lines[i];
   }
}

TEST(DrctlDemoTest, AnUnknownSceneIsRefused)
{
   DrctlProcess drctl({"demo", "nosuchscene"});
   const TestSupport::DrctlOutcome outcome = drctl.Finish();
   EXPECT_EQ(outcome.exitCode, 2);
   EXPECT_NE(outcome.err.find("no scene 'nosuchscene'"), std::string::npos) << outcome.err;
}

// One machine's Hub task fails at 60%, one is cancelled, the watcher's link drops and its owner
// logs in again; the run completes with a summary, and nothing for developers is printed.
TEST(DrctlDemoTest, TheRecoverySceneRunsToItsSummary)
{
   DrctlProcess drctl({"demo", "recovery"});
   const TestSupport::DrctlOutcome outcome = drctl.Finish();
   ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
   EXPECT_EQ(outcome.err, "");
   const std::vector<std::string> lines = Lines(outcome.out);
   const size_t reached60 = IndexOf(lines, "    db-01    60%");
   const size_t failed = IndexOf(lines, "db-01    did not power on: no memory left on the host at 60%");
   EXPECT_LT(reached60, failed) << outcome.out;
   EXPECT_LT(failed, lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "app-01   did not power on: cancelled by the operator at 40%"), lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "its owner logs in again"), lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "[local-host-21] local-01/local-01.cfg"), lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "recover  [####################] 100%"), lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "Summary: the recover task ended in error"), lines.size()) << outcome.out;
   EXPECT_LT(IndexOf(lines, "Recovery walk-through done: 3 of 5 machines running"), lines.size()) << outcome.out;
   EXPECT_EQ(IndexOf(lines, "token"), lines.size()) << outcome.out;
   EXPECT_EQ(IndexOf(lines, "(cairn."), lines.size()) << outcome.out; // no raw data objects
}

} // namespace
