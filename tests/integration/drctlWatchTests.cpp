// drctl hub watch as a person runs it: the program itself, against a simulated Hub on loopback.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using TestSupport::DrctlProcess;
using TestSupport::kDrctlPatience;
using Clock = TestSupport::SteadyClock;

// Fixture for drctl watch runs. The simulated Hub `_hub` and `StartHubCommand` come from
// `DrctlHubTest`.
class DrctlWatchTest : public TestSupport::DrctlHubTest {
protected:
   // Tests list only the words after the command name. For example, {"--json",
   // "HostSystem:host-11", "runtime.connectionState"} becomes {"watch", "--json", ...}. The words
   // are taken by value, so the caller's vector stays unchanged.
   std::unique_ptr<DrctlProcess> Watch(std::vector<std::string> words)
   {
      words.insert(words.begin(), "watch");
      return StartHubCommand(words);
   }
};

// What one printed line says of a change, in either output form.
struct PrintedChange {
   // Stays false unless a reader found every part of a change. That lets `ExpectChange` fail on a
   // line that prints something else.
   bool parsed = false;
   std::string object, path, value;
};

PrintedChange ReadText(const std::string& line)
{
   // "<time> <object> <path> = <json value>"
   PrintedChange change;
   // Splits at the first space (after the time), at the next space (after the object) and at the
   // first " = " after that. For example, "12:00:01 cairn.HostSystem:host-11
   // runtime.connectionState = \"connected\"" gives that object, that path and the value
   // "\"connected\"", quotes kept.
   const size_t first = line.find(' ');
   const size_t second = line.find(' ', first + 1);
   const size_t equals = line.find(" = ", second + 1);
   if (first == std::string::npos || second == std::string::npos || equals == std::string::npos) {
      return change;
   }
   change.object = line.substr(first + 1, second - first - 1);
   change.path = line.substr(second + 1, equals - second - 1);
   change.value = line.substr(equals + 3);
   change.parsed = true;
   return change;
}

PrintedChange ReadJson(const std::string& line)
{
   PrintedChange change;
   // Parsing with no callback and exceptions off turns an unreadable line into a discarded value.
   // `is_object` then rejects it, so the change stays unparsed.
   const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
   if (parsed.is_object() && parsed.contains("path") && parsed.value("op", "") == "assign") {
      change.object = parsed.value("object", "");
      change.path = parsed.value("path", "");
      // The value is dumped back to JSON text so both forms compare alike. The string connected
      // becomes "\"connected\"", as the text form prints it.
      change.value = parsed["value"].dump();
      // A line counts only if it also carries a non-empty time, just as each text line begins with
      // one.
      change.parsed = !parsed.value("time", "").empty();
   }
   return change;
}

// One output form: the flags it adds to the command and the reader that parses one of its lines.
struct OutputForm {
   const char* name;
   std::vector<std::string> flags;
   PrintedChange (*read)(const std::string&);
};

// Lets gtest name a parameter by its form name in messages instead of printing raw bytes.
void PrintTo(const OutputForm& form, std::ostream* out)
{
   *out << form.name;
}

class DrctlWatchFormTest : public DrctlWatchTest, public ::testing::WithParamInterface<OutputForm> {
protected:
   // Reads lines until one shows value; fails on a line that shows another change.
   void ExpectChange(DrctlProcess& drctl, const std::string& value)
   {
      std::string line;
      // Waits at most `kDrctlPatience` for the next stdout line. A missing line fails the test
      // instead of hanging it.
      ASSERT_TRUE(drctl.Out().Next(Clock::now() + kDrctlPatience, line)) << "no line showing " << value;
      const PrintedChange change = GetParam().read(line);
      ASSERT_TRUE(change.parsed) << line;
      EXPECT_EQ(change.object, "cairn.HostSystem:host-11");
      EXPECT_EQ(change.path, "runtime.connectionState");
      EXPECT_EQ(change.value, value) << line;
   }
};

TEST_P(DrctlWatchFormTest, PrintsChangesAsTheyComeAndGoesOnAfterTheLinkDrops)
{
   // The form's flags go before the object and property.
   std::vector<std::string> words = GetParam().flags;
   words.insert(words.end(), {"HostSystem:host-11", "runtime.connectionState"});
   std::unique_ptr<DrctlProcess> drctl = Watch(words);

   ExpectChange(*drctl, "\"connected\""); // the value when the watch begins
   _hub.SetProperty("host-11", "runtime.connectionState", "\"notResponding\"");
   ExpectChange(*drctl, "\"notResponding\"");

   // After the drop, drctl must log in again by itself. `Until` collects stderr up to "logged in
   // again" into said.
   _hub.DropConnections();
   std::string said;
   ASSERT_TRUE(drctl->Err().Until("logged in again", said)) << said;
   // One plain message each, no log lines.
   EXPECT_EQ(said, "drctl: lost the link to https://127.0.0.1:" + std::to_string(_hub.GetFrontPort()) +
                      "; logging in again\ndrctl: logged in again; watching\n");
   // The value it had when the link dropped is not shown again as a change.
   _hub.SetProperty("host-11", "runtime.connectionState", "\"disconnected\"");
   // If the value from before the drop were printed again, this read would see "notResponding" and
   // fail.
   ExpectChange(*drctl, "\"disconnected\"");

   // An interrupt is the normal way a watch ends, so the exit code is 0.
   drctl->Interrupt();
   EXPECT_EQ(drctl->Wait(), 0);
}

// Runs each test once per form; the lambda names the runs Text and Json.
INSTANTIATE_TEST_SUITE_P(Forms, DrctlWatchFormTest,
                         ::testing::Values(OutputForm{"Text", {}, ReadText}, OutputForm{"Json", {"--json"}, ReadJson}),
                         [](const auto& info) { return std::string(info.param.name); });

// A watch drctl must refuse: its words after "watch", the exit code and text that stderr must
// contain.
struct RefusedWatch {
   const char* name;
   std::vector<std::string> words;
   int exitCode;
   const char* says;
};

void PrintTo(const RefusedWatch& watch, std::ostream* out)
{
   *out << watch.name;
}

class DrctlWatchRefusalTest : public DrctlWatchTest, public ::testing::WithParamInterface<RefusedWatch> {};

TEST_P(DrctlWatchRefusalTest, EndsWithOneMessage)
{
   std::unique_ptr<DrctlProcess> drctl = Watch(GetParam().words);
   std::string said;
   // `Until` is false when the text never appears; said then shows what stderr did print.
   EXPECT_TRUE(drctl->Err().Until(GetParam().says, said)) << said;
   EXPECT_EQ(drctl->Wait(), GetParam().exitCode);
}

// Objects or properties the Hub lacks end with code 1. Names that are not of the form Type:id, or
// whose type is unknown, end with code 2.
INSTANTIATE_TEST_SUITE_P(
   Cases, DrctlWatchRefusalTest,
   ::testing::Values(RefusedWatch{"NoSuchObject", {"HostSystem:host-99"}, 1, "has no object"},
                     RefusedWatch{"NoSuchProperty", {"HostSystem:host-11", "runtime.noSuchThing"}, 1, "InvalidProperty"},
                     RefusedWatch{"NotAnObject", {"host-11"}, 2, "is not a managed object"},
                     RefusedWatch{"UnknownType", {"Gizmo:host-11"}, 2, "is not a managed object"}),
   [](const auto& info) { return std::string(info.param.name); });

} // namespace
