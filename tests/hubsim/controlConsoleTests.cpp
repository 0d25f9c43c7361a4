/*
 * Drives the fixture's hub through ControlConsole::Execute, one text command per call, and checks
 * each answer against what hub.Find reports afterwards. Every test gets a fresh hub and console,
 * so task ids start at task-1 and the default inventory is unchanged at the start. An answer is
 * "ok", a new task id, an empty string for a blank or comment line, or a line starting "error: ".
 * The malformed-input test relies on that prefix alone and then checks that nothing changed.
 */
#include "hubFixture.h"

#include <hubsim/controlConsole.h>

#include <cairn/host.h>
#include <cairn/taskInfo.h>

namespace HubSimTest {
namespace {

class ControlConsoleTest : public HubTest {
protected:
   // The base class constructs hub before this member, so the console binds to the same hub the
   // tests read back.
   ControlConsoleTest() : console(hub) {}
   std::string Text(const char* moId, const char* path)
   {
      // An unset property reads as the marker "<unset>", which keeps a missing value apart from an
      // empty string.
      Basalt::Ref<Orrery::Any> value = hub.Find(moId)->Get(path);
      return value ? value->ToString() : "<unset>";
   }
   HubSim::ControlConsole console;
};

TEST_F(ControlConsoleTest, CommandsChangeWhatClientsSee)
{
   EXPECT_EQ(console.Execute("set host-11 runtime.powerState \"standBy\""), "ok");
   EXPECT_EQ(Text("host-11", "runtime.powerState"), "standBy");
   // A structured property takes a JSON object after the path, and a dotted path then reads a
   // field inside it.
   EXPECT_EQ(console.Execute("set vm-101 config.files {\"vmPathName\": \"[nfs-2] web-01/web-01.cfg\"}"), "ok");
   EXPECT_EQ(Text("vm-101", "config.files.vmPathName"), "[nfs-2] web-01/web-01.cfg");
   // Everything after the object id becomes the new name, spaces included, so "nfs two" is one
   // name.
   EXPECT_EQ(console.Execute("rename datastore-2 nfs two"), "ok");
   EXPECT_EQ(Text("datastore-2", "summary.name"), "nfs two");
   EXPECT_EQ(console.Execute("delete vm-105"), "ok");
   EXPECT_FALSE(hub.Find("vm-105"));

   // The first task in a fresh hub is task-1; the untyped "task create" below continues the count
   // with task-2.
   EXPECT_EQ(console.Execute("task create cairn.VirtualMachine.clone"), "task-1");
   EXPECT_EQ(console.Execute("task progress task-1 60"), "ok");
   EXPECT_EQ(Text("task-1", "info.progress"), "60");
   // The word after the task id is the fault type; the rest of the line becomes the fault message.
   EXPECT_EQ(console.Execute("task fail task-1 cairn.fault.HostLinkFault host-12 is gone"), "ok");
   auto* info = dynamic_cast<Cairn::TaskInfo*>(hub.Find("task-1")->Get("info").Get());
   EXPECT_EQ(info->GetState(), Cairn::TaskInfo::error);
   EXPECT_EQ(info->GetError()->GetFaultMessage(), "host-12 is gone");
   EXPECT_EQ(console.Execute("task create"), "task-2");
   EXPECT_EQ(console.Execute("task succeed task-2 \"done\""), "ok");
   EXPECT_EQ(Text("task-2", "info.result"), "done");
   // After the succeed step nothing is left to run, so a further advance is an error rather than
   // "ok".
   EXPECT_EQ(console.Execute("task advance task-2"), "error: the script of task-2 is used up");

   EXPECT_EQ(console.Execute("version 2.0"), "ok");
   EXPECT_NE(hub.GetVersionsDocument().find("<version>2.0</version>"), std::string::npos);
   // These control commands are only checked for being accepted here; their effect on calls is
   // exercised in hubTests.cpp.
   EXPECT_EQ(console.Execute("fail 1 cairn.fault.InvalidState not now"), "ok");
   EXPECT_EQ(console.Execute("delay 1 1"), "ok");
   EXPECT_EQ(console.Execute("drop"), "ok");
   EXPECT_EQ(console.Execute("user carol secret"), "ok");
   EXPECT_EQ(console.Execute("extension com.example.x CN = x, O = Example"), "ok");
   // Blank lines and lines starting with "#" answer with an empty string, not "ok".
   EXPECT_EQ(console.Execute(""), "");
   EXPECT_EQ(console.Execute("# a comment"), "");
   EXPECT_FALSE(console.IsDone());
   EXPECT_EQ(console.Execute("quit"), "ok");
   EXPECT_TRUE(console.IsDone());
}

TEST_F(ControlConsoleTest, MalformedCommandsAreAnsweredWithTheReasonAndChangeNothing)
{
   // Each line is wrong for a different reason: an unknown command, missing arguments, a value
   // outside the property's allowed strings, an unknown object or task, an unknown subcommand,
   // non-numeric numbers, a non-fault type, an unsupported version, or a user without a password.
   const char* const lines[] = {
      "launch rockets",
      "set host-11",
      "set host-11 runtime.powerState",
      "set host-11 runtime.powerState \"melting\"",
      "set host-99 name \"x\"",
      "rename vm-101",
      "delete",
      "task",
      "task create-all",
      "task progress task-7 10",
      "task progress",
      "delay 1",
      "delay x 10",
      "fail -1",
      "fail 1 cairn.AboutInfo",
      "version 7.0",
      "user carol",
   };
   for (const char* line : lines) {
      EXPECT_EQ(console.Execute(line).rfind("error: ", 0), 0u) << line;
   }
   // After all the refusals, the state is unchanged: the host is still poweredOn and the
   // advertised version is still 4.0.
   EXPECT_EQ(Text("host-11", "runtime.powerState"), "poweredOn");
   EXPECT_NE(hub.GetVersionsDocument().find("<version>4.0</version>"), std::string::npos);
}

TEST_F(ControlConsoleTest, AProgressAbove100IsRefused)
{
   const std::string task = console.Execute("task create");
   EXPECT_EQ(console.Execute("task progress " + task + " 40"), "ok");
   // A value of 101 parses but is over the range, while "-5" is refused earlier as not a number,
   // so the sign never reaches the range check.
   EXPECT_EQ(console.Execute("task progress " + task + " 101"), "error: A progress above 100: 101");
   EXPECT_EQ(console.Execute("task progress " + task + " -5"), "error: percent must be a number: -5");
   // Both refused updates left the last accepted progress in place.
   EXPECT_EQ(Text(task.c_str(), "info.progress"), "40");
   EXPECT_EQ(console.Execute("task progress " + task + " 100"), "ok");
   // Steps given in a script are held to the same 0 to 100 range.
   EXPECT_EQ(console.Execute("task script powerOn [{\"progress\": 101}]").rfind("error: ", 0), 0u);
}

// A task result holding a task result ..., levels objects deep.
std::string NestedResults(int levels)
{
   std::string text;
   for (int i = 0; i < levels; ++i) {
      // For example, levels 2 builds {"_type": "TaskInfo", "result": {"_type": "TaskInfo",
      // "result": 1}}: two openings, the innermost 1, then two closing braces.
      text += R"({"_type": "TaskInfo", "result": )";
   }
   return text + "1" + std::string(static_cast<size_t>(levels), '}');
}

TEST_F(ControlConsoleTest, ValuesNestedPastTheLimitAreRefusedBeforeTheyAreRead)
{
   const std::string fits = console.Execute("task create");
   // The limit is inclusive: exactly 64 levels is accepted.
   EXPECT_EQ(console.Execute("task succeed " + fits + " " + NestedResults(64)), "ok");
   // Thousands of levels used to overflow the stack on the way down.
   for (int levels : {65, 100'000}) {
      SCOPED_TRACE(levels);
      const std::string task = console.Execute("task create");
      EXPECT_EQ(console.Execute("task succeed " + task + " " + NestedResults(levels)),
                "error: The result of " + task + " nests deeper than 64 levels");
      // The set command applies the same limit and names the target as object.path.
      EXPECT_EQ(console.Execute("set vm-101 config.files " + NestedResults(levels)),
                "error: The value of vm-101.config.files nests deeper than 64 levels");
   }
}

} // namespace
} // namespace HubSimTest
