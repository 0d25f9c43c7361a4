/*
 * Tests for SysCommandLinePosix used directly: the command-length limit, parsing of raw command
 * lines, quoting in the logged command line, and the Invoke, Read/ReadLn/Write, CloseStream,
 * WaitForExit and GetStatus life cycle, with its errors reported through GetLastError. One object
 * can run again once its exit has been waited for, so several tests reuse a command across runs.
 * TestCommand exposes AsyncWaitForExit, and ExitCalls records what its callback saw. Tests holding
 * a ScopedManualClock drive time-outs by advancing that clock.
 */
#include <common/sysCommand/sysCommandLine.h>

#include <basalt/clock.h>
#include <basalt/exception.h>

#include <support/logCapture.h>
#include <support/tempDir.h>

#include "childProcesses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Basalt::Ref;
using Basalt::System::SysCommand;
using Dr::SysCommandBase;
using Dr::SysCommandLinePosix;
using TestSupport::MakeCommand;

// Microseconds in a second, the unit the manual clock advances by.
constexpr int64_t Second = 1'000'000;

// Reaches the asynchronous wait, which only the executor uses.
class TestCommand : public SysCommandLinePosix {
public:
   // words.front() is the program and the rest are its arguments, so words must not be empty.
   explicit TestCommand(const std::vector<std::string>& words)
   {
      SetCommand(words.front());
      SetArguments({words.begin() + 1, words.end()});
   }
   using SysCommandLinePosix::AsyncWaitForExit;
};

// What the callbacks of one asynchronous wait saw.
struct ExitCalls {
   // The callback runs on another thread, so count is atomic. failure is read only after first is
   // ready, and the promise orders the write before that read.
   std::atomic<int> count{0};
   std::string failure; // "none", "timeout" or "other"
   std::promise<void> first;

   SysCommandBase::ExitFunctor Callback()
   {
      return [this](SysCommand*, Basalt::Exception* e) {
         // Null means the exit was reported; a TimeoutException is told apart from every other
         // failure.
         failure = e == nullptr ? "none" : dynamic_cast<Basalt::TimeoutException*>(e) ? "timeout" : "other";
         // Only the first call fulfils the promise, since a second set_value would throw; later
         // calls only raise count, which tests expect to stay at 1.
         if (++count == 1) {
            first.set_value();
         }
      };
   }
};

// The whole of a stream, read line by line until its end.
std::string ReadAllLines(SysCommandBase& command, SysCommand::CommandStream stream)
{
   // The last line returned can lack a line feed when the program's output did.
   std::string all;
   while (!command.EndOfStream(stream)) {
      all += command.ReadLn(stream);
   }
   return all;
}

// Waits with no limit (-1) and then reads the status. A failure of either call shows GetLastError,
// and -1 is returned if no status was set.
int ExitStatusOf(SysCommandBase& command)
{
   EXPECT_TRUE(command.WaitForExit(-1)) << command.GetLastError();
   int status = -1;
   EXPECT_TRUE(command.GetStatus(status)) << command.GetLastError();
   return status;
}

// 260 characters are accepted and 261 are refused with an exception and a message, leaving the
// earlier command in place.
TEST(SysCommandLineTest, CommandLengthIsLimitedTo260Characters)
{
   Ref<SysCommandBase> command = MakeCommand({"true"});
   command->SetCommand(std::string(260, 'a'));
   EXPECT_EQ(std::string(260, 'a'), command->GetCommand());
   EXPECT_THROW(command->SetCommand(std::string(261, 'b')), Basalt::InvalidArgumentException);
   EXPECT_EQ("command must be less than 260 characters", command->GetLastError());
   EXPECT_EQ(std::string(260, 'a'), command->GetCommand());
}

// A blank line leaves the command as it was. Single quotes group words, a backslash escapes a
// double quote inside double quotes, and a backslash before a blank joins two words.
TEST(SysCommandLineTest, RawCommandLinesSplitIntoCommandAndArguments)
{
   Ref<SysCommandBase> command = MakeCommand({"old", "x"});
   command->ParseRawCommand("  ");
   EXPECT_EQ("old", command->GetCommand());
   command->ParseRawCommand(R"(/bin/echo 'a b' "c\"d" e\ f)");
   EXPECT_EQ("/bin/echo", command->GetCommand());
   EXPECT_EQ((std::vector<std::string>{"a b", "c\"d", "e f"}), command->GetArguments());

   // Too long a line: the command is taken, the arguments are not.
   EXPECT_THROW(command->ParseRawCommand("/bin/cat " + std::string(252, 'z')), Basalt::InvalidArgumentException);
   EXPECT_EQ("/bin/cat", command->GetCommand());
   EXPECT_EQ((std::vector<std::string>{"a b", "c\"d", "e f"}), command->GetArguments());
   EXPECT_EQ("command must be less than 260 characters", command->GetLastError());
   EXPECT_THROW(command->ParseRawCommand("echo 'open"), Basalt::InvalidArgumentException);
}

// A word is wrapped in double quotes only when it holds a blank; a double quote or a backslash
// gets a backslash before it, with or without the wrapping.
TEST(SysCommandLineTest, LoggedCommandLineQuotesBlanksQuotesAndBackslashes)
{
   EXPECT_EQ("\"my prog\"", SysCommandLinePosix::QuoteWord("my prog"));
   EXPECT_EQ("x\\\"y\\\\z", SysCommandLinePosix::QuoteWord("x\"y\\z"));
   EXPECT_EQ("\"a \\\"b\\\"\"", SysCommandLinePosix::QuoteWord("a \"b\""));
   EXPECT_EQ("plain", SysCommandLinePosix::QuoteWord("plain"));

   // Level 7 lets the per-step lines be logged; the start line itself is logged at level 6.
   auto writer = Basalt::MakeRef<TestSupport::MemoryWriter>();
   Basalt::Service::Logger* root = Basalt::Service::GetDefaultLogger();
   const int level = root->GetLevel();
   root->SetLevel(7);
   root->AddWriter(writer.Get());
   // The arguments reach the program as they are: no shell reads them.
   Ref<SysCommandBase> command = MakeCommand({"printf", "%s|", "a b", "x\"y\\z", "$HOME", "*"});
   ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
   const std::string output = ReadAllLines(*command, SysCommand::STDOUT);
   EXPECT_EQ(0, ExitStatusOf(*command));
   root->RemoveWriter(writer.Get());
   root->SetLevel(level);
   EXPECT_EQ("a b|x\"y\\z|$HOME|*|", output);
   EXPECT_TRUE(writer->Contains("Starting process: printf %s| \"a b\" x\\\"y\\\\z $HOME *", 6));
   EXPECT_TRUE(writer->Contains("SysCommandLinePosix: Checking command printf", 7));
   EXPECT_TRUE(writer->Contains("SysCommandLinePosix: Command streams created", 7));
}

// Names tried: an absolute path that does not exist, a name not found on the search path, a file
// without execute permission (0644), a directory and the empty string. After the first failure the
// object refuses Invoke and WaitForExit with its initialisation error, and no child is left.
TEST(SysCommandLineTest, CommandThatCannotRunLeavesTheObjectUnusable)
{
   TestSupport::TempDir dir;
   const std::string notExecutable = dir.File("data.txt");
   // Creates an empty file and closes it at once; close returns 0 on success.
   ASSERT_EQ(0, ::close(::open(notExecutable.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
   for (const std::string& name : {std::string("/no/such/program"), std::string("no-such-program-on-path"),
                                   notExecutable, dir.Path(), std::string()}) {
      Ref<SysCommandBase> command = MakeCommand({"x"});
      command->SetCommand(name);
      EXPECT_FALSE(command->Invoke(false));
      EXPECT_EQ("Command not found or is not executable: " + name, command->GetLastError());
      EXPECT_FALSE(command->Invoke(false));
      EXPECT_EQ("Initialization Error  - Resource issues during object construction", command->GetLastError());
      EXPECT_FALSE(command->WaitForExit(1));
      EXPECT_EQ("Initialization Error - Resource issues during object construction", command->GetLastError());
   }
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// The file is executable (0755), but its four bytes are in no format the system can run, so execve
// fails with code 8. A missing working directory makes chdir fail with code 2. Either way Invoke
// returns false with that error, and the child is reaped.
TEST(SysCommandLineTest, ProgramThatFailsToExecIsReportedAndReaped)
{
   TestSupport::TempDir dir;
   const std::string garbage = dir.File("garbage");
   const int fd = ::open(garbage.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
   ASSERT_EQ(4, ::write(fd, "\x01\x02\x03\x04", 4));
   ::close(fd);
   Ref<SysCommandBase> command = MakeCommand({garbage});
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Error: execve, code: 8, detail: Exec format error", command->GetLastError());
   EXPECT_TRUE(TestSupport::HasNoChildren());

   Ref<SysCommandBase> elsewhere = MakeCommand({"true"});
   elsewhere->SetWorkingDirectory(dir.File("missing"));
   EXPECT_FALSE(elsewhere->Invoke(false));
   EXPECT_EQ("Error: chdir, code: 2, detail: No such file or directory", elsewhere->GetLastError());
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// Throws from the write of a line holding text, as a writer that cannot allocate would.
class ThrowingWriter : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   // Only the record overload throws, and only for messages holding _text; raw writes are dropped.
   explicit ThrowingWriter(std::string text) : _text(std::move(text)) {}
   void Write(const Basalt::Service::LogRecord& record) override
   {
      if (record.message.find(_text) != std::string::npos) {
         throw std::runtime_error("the log writer failed");
      }
   }
   void Write(const char*, size_t) override {}

private:
   const std::string _text;
};

// Invoke runs on its own thread so that a start stuck waiting on its child cannot hang the test
// for longer than the limit.
TEST(SysCommandLineTest, StartThatFailsAfterTheForkEndsTheChildWithoutHanging)
{
   // The line logged between the fork and the start of the program.
   auto writer = Basalt::MakeRef<ThrowingWriter>("SysCommandLinePosix: Created process group");
   Basalt::Service::Logger* root = Basalt::Service::GetDefaultLogger();
   const int level = root->GetLevel();
   root->SetLevel(7);
   root->AddWriter(writer.Get());
   Ref<SysCommandBase> command = MakeCommand({"true"});
   auto invoked = std::async(std::launch::async, [&] { return command->Invoke(false); });
   const bool returned = invoked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   // Killing the children lets a stuck Invoke return, so the destructor of invoked, which waits
   // for its task, does not block.
   if (!returned) {
      TestSupport::KillChildren();
   }
   root->RemoveWriter(writer.Get());
   root->SetLevel(level);
   EXPECT_TRUE(returned) << "the start waits for ever for the child it gave up on";
   EXPECT_FALSE(invoked.get());
   EXPECT_EQ("the log writer failed", command->GetLastError());
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// Before any run, each operation is refused with the message shown: Read returns "" for a stream
// it cannot read or a size of 0, and IsDone is already true. After Invoke, GetStatus and a second
// Invoke are refused while the child runs. Once the exit has been waited for, another WaitForExit
// fails on the state change.
TEST(SysCommandLineTest, OperationsOutOfSequenceAreRefused)
{
   Ref<SysCommandBase> command = MakeCommand({"true"});
   int status = 0;
   EXPECT_FALSE(command->GetStatus(status));
   EXPECT_EQ("Call Invoke() first", command->GetLastError());
   EXPECT_FALSE(command->Write("x"));
   EXPECT_EQ("Write() can't be called unless Invoke() returned true", command->GetLastError());
   EXPECT_FALSE(command->Kill());
   EXPECT_EQ("Kill() can't be called unless Invoke returned true", command->GetLastError());
   EXPECT_FALSE(command->WaitForExit(1));
   EXPECT_EQ("Invoke() was not called or did not complete: Kill() can't be called unless Invoke returned true",
             command->GetLastError());
   Ref<Basalt::System::Stream> stream;
   EXPECT_THROW(command->GetReadStream(SysCommand::STDOUT, stream), Basalt::InvalidStateException);
   EXPECT_EQ("GetReadStream() can't be called unless Invoke() returned true", command->GetLastError());
   EXPECT_THROW(command->GetWriteStream(stream), Basalt::InvalidStateException);
   EXPECT_THROW(command->CloseStream(4), Basalt::InvalidArgumentException);
   EXPECT_EQ("invalid argument stream", command->GetLastError());
   EXPECT_THROW(command->EndOfStream(SysCommand::STDIN), Basalt::InvalidArgumentException);
   EXPECT_THROW(command->GetLock(SysCommand::STDOUT_STDERR), Basalt::InvalidArgumentException);
   EXPECT_EQ("", command->Read(SysCommand::STDIN, 10, false));
   EXPECT_EQ("invalid argument stream", command->GetLastError());
   EXPECT_EQ("", command->Read(SysCommand::STDOUT, 0, false));
   EXPECT_EQ("invalid argument bufsize", command->GetLastError());
   EXPECT_EQ("", command->ReadLn(7));
   EXPECT_EQ("Invalid argument", command->GetLastError());
   EXPECT_TRUE(command->IsDone());

   ASSERT_TRUE(command->Invoke(false));
   EXPECT_FALSE(command->GetStatus(status));
   EXPECT_EQ("Child process currently executing, call WaitForExit() instead", command->GetLastError());
   EXPECT_FALSE(command->Invoke(false));
   EXPECT_EQ("Sequence Error  - Invoke() in process or WaitForExit() not called yet", command->GetLastError());
   EXPECT_THROW(command->GetReadStream(SysCommand::STDIN, stream), Basalt::InvalidArgumentException);
   EXPECT_EQ("invalid argument to Dr::SysCommandLinePosix::GetReadStream", command->GetLastError());
   EXPECT_EQ(0, ExitStatusOf(*command));
   EXPECT_FALSE(command->WaitForExit(1));
   EXPECT_EQ("State Change (SC_RUNNING->SC_IDLE) failed", command->GetLastError());
}

// Bytes sent are 9 + 3 + 22 = 34, since the refused "late" is not counted. Bytes received are 6 +
// 6 + 22 = 34. ReadLn returns whole lines even though the first write ends mid-line. After
// standard input is closed, Write fails with code 9.
TEST(SysCommandLineTest, SynchronousWritesAndReadsTalkToTheProgram)
{
   Ref<SysCommandBase> command = MakeCommand({"cat"});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_FALSE(command->IsDone());
   EXPECT_TRUE(command->Write("hello\nwor"));
   EXPECT_TRUE(command->Write("ld\n"));
   EXPECT_EQ("hello\n", command->ReadLn(SysCommand::STDOUT));
   EXPECT_EQ("world\n", command->ReadLn(SysCommand::STDOUT));
   EXPECT_TRUE(command->Write("tail without line feed"));
   command->CloseStream(SysCommand::STDIN);
   EXPECT_FALSE(command->Write("late"));
   EXPECT_EQ("Error: write, code: 9, detail: Bad file descriptor", command->GetLastError());
   EXPECT_EQ("tail without line feed", command->ReadLn(SysCommand::STDOUT));
   EXPECT_TRUE(command->EndOfStream(SysCommand::STDOUT));
   EXPECT_EQ("", command->ReadLn(SysCommand::STDOUT));
   EXPECT_EQ(0, ExitStatusOf(*command));
   EXPECT_TRUE(command->IsDone());
   const std::string text = command->ToString();
   EXPECT_NE(std::string::npos, text.find("_bytesTX(34)")) << text;
   EXPECT_NE(std::string::npos, text.find("_bytesRX(34)")) << text;
}

// Standard output gives all six bytes in one call, and its end is seen right after.
TEST(SysCommandLineTest, ReadTakesOneTransferOrEverythingUpToTheSize)
{
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "printf abcdef; printf 'x\\000y' >&2"});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ("abcdef", command->Read(SysCommand::STDOUT, 100, true));
   EXPECT_TRUE(command->EndOfStream(SysCommand::STDOUT));
   // Text ends at the first NUL byte.
   EXPECT_EQ("x", command->Read(SysCommand::STDERR, 3, true));
   EXPECT_EQ(0, ExitStatusOf(*command));
}

// Only standard output is switched to non-blocking; standard error keeps its blocking state. With
// nothing written, Read and ReadLn return "" at once.
TEST(SysCommandLineTest, NonBlockingReadsReturnWhatIsThereAndKeepPartialLines)
{
   Ref<SysCommandBase> command = MakeCommand({"cat"});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_TRUE(command->GetBlockingState(SysCommand::STDOUT));
   command->SetBlockingState(SysCommand::STDOUT, false);
   EXPECT_FALSE(command->GetBlockingState(SysCommand::STDOUT));
   EXPECT_TRUE(command->GetBlockingState(SysCommand::STDERR));
   EXPECT_EQ("", command->Read(SysCommand::STDOUT, 10, true));
   EXPECT_EQ("", command->ReadLn(SysCommand::STDOUT));
   ASSERT_TRUE(command->Write("par"));
   // Whatever of "par" this takes waits for the rest of its line.
   EXPECT_EQ("", command->ReadLn(SysCommand::STDOUT));
   ASSERT_TRUE(command->Write("tial\n"));
   // Back in blocking mode, ReadLn waits for the line feed and returns the line whole, including
   // any part taken earlier.
   command->SetBlockingState(SysCommand::STDOUT, true);
   EXPECT_EQ("partial\n", command->ReadLn(SysCommand::STDOUT));
   // Closing standard input is what lets cat reach its end.
   command->CloseStream(SysCommand::STDIN);
   EXPECT_EQ(0, ExitStatusOf(*command));
}

// Merged, standard output, standard error and the combined stream share one lock, and reading the
// combined stream gives the lines in program order. Standard error reports its end at once. Run
// again unmerged, the object has separate locks and standard error is open until read.
TEST(SysCommandLineTest, MergedErrorOutputSharesTheOutputStream)
{
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "echo out; echo err >&2; echo more"});
   ASSERT_TRUE(command->Invoke(true));
   EXPECT_EQ(command->GetLock(SysCommand::STDOUT), command->GetLock(SysCommand::STDERR));
   EXPECT_EQ(command->GetLock(SysCommand::STDOUT), command->GetLock(SysCommand::STDOUT_STDERR));
   EXPECT_EQ("out\nerr\nmore\n", ReadAllLines(*command, SysCommand::STDOUT_STDERR));
   EXPECT_TRUE(command->EndOfStream(SysCommand::STDERR));
   EXPECT_EQ(0, ExitStatusOf(*command));

   ASSERT_TRUE(command->Invoke(false));
   EXPECT_NE(command->GetLock(SysCommand::STDOUT), command->GetLock(SysCommand::STDERR));
   EXPECT_FALSE(command->EndOfStream(SysCommand::STDERR));
   EXPECT_EQ("out\nmore\n", ReadAllLines(*command, SysCommand::STDOUT));
   EXPECT_EQ("err\n", ReadAllLines(*command, SysCommand::STDERR));
   EXPECT_EQ(0, ExitStatusOf(*command));
}

// A program killed by a signal is reported as 128 plus the signal number, for SIGTERM 128 + 15 =
// 143. One object runs all three cases. Its text shows _timesRun(3) and byte counts of 0, because
// no output was read or input written through it.
TEST(SysCommandLineTest, ExitStatusOfEachRun)
{
   struct Case {
      std::vector<std::string> words;
      int status;
   } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
   };
   Ref<SysCommandBase> command = MakeCommand({"true"});
   for (const Case& c : cases) {
      command->SetCommand(c.words.front());
      command->SetArguments({c.words.begin() + 1, c.words.end()});
      ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
      EXPECT_EQ(c.status, ExitStatusOf(*command));
   }
   const std::string text = command->ToString();
   EXPECT_EQ(0u, text.find("OBJ: Dr::SysCommandLinePosix @0x")) << text;
   EXPECT_NE(std::string::npos,
             text.find(" { _eof[0](false), _eof[1](false), _invokeCalled(true), _timesRun(3), _ioxs(0), "
                       "_cantSignal(0), _bytesRX(0), _bytesTX(0), _procState(SC_IDLE), _lastError(n/a) }"))
      << text;
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// Kill reaches the whole process group, so the background sleep goes too. The killed run reports
// status 1. Once the child has been reaped, Kill returns false.
TEST(SysCommandLineTest, KillEndsTheChildAndWhatItStarted)
{
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "sleep 30 & echo $!; wait"});
   ASSERT_TRUE(command->Invoke(false));
   const pid_t grandchild = std::stoi(command->ReadLn(SysCommand::STDOUT));
   EXPECT_TRUE(command->Kill());
   EXPECT_EQ(1, ExitStatusOf(*command));
   EXPECT_TRUE(TestSupport::WaitGone(grandchild));
   EXPECT_TRUE(TestSupport::HasNoChildren());
   EXPECT_FALSE(command->Kill());
}

// KillProcess signals only the child: the shell ends with status 1 while its background sleep
// survives until the test kills it.
TEST(SysCommandLineTest, KillProcessEndsOnlyTheChild)
{
   Ref<SysCommandLinePosix> command(new TestCommand({"sh", "-c", "sleep 30 & echo $!; wait"}));
   EXPECT_FALSE(command->KillProcess());
   EXPECT_EQ("No child process to kill", command->GetLastError());
   ASSERT_TRUE(command->Invoke(false));
   const pid_t grandchild = std::stoi(command->ReadLn(SysCommand::STDOUT));
   EXPECT_TRUE(command->KillProcess());
   EXPECT_EQ(1, ExitStatusOf(*command));
   EXPECT_FALSE(TestSupport::IsGone(grandchild));
   ::kill(grandchild, SIGKILL);
   EXPECT_TRUE(TestSupport::WaitGone(grandchild));
}

// The first case lists the shell's own descriptors through $$, so the descriptor ls opens to read
// the directory is not in the list. pwd -P resolves links, so the directory is compared with
// realpath of the temporary directory.
TEST(SysCommandLineTest, ChildStartsWithItsOwnStreamsSignalsAndDirectory)
{
   // A descriptor opened without close-on-exec by other code stays out of the child.
   const int stray = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(stray, 0);
   TestSupport::TempDir dir;
   char real[PATH_MAX];
   ASSERT_NE(nullptr, ::realpath(dir.Path().c_str(), real));
   struct Case {
      std::vector<std::string> words;
      std::string output;
   } cases[] = {
      {{"sh", "-c", "ls /proc/$$/fd"}, "0\n1\n2\n"},
      // The program's own state, read by itself: a shell may block signals for a moment itself.
      {{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
      {{"/bin/pwd", "-P"}, std::string(real) + "\n"},
   };
   for (const Case& c : cases) {
      Ref<SysCommandBase> command = MakeCommand(c.words);
      command->SetWorkingDirectory(dir.Path());
      ASSERT_TRUE(command->Invoke(false)) << command->GetLastError();
      EXPECT_EQ(c.output, ReadAllLines(*command, SysCommand::STDOUT));
      EXPECT_EQ(0, ExitStatusOf(*command));
   }
   ::close(stray);
}

// By default the command starts with this process's environment, including the variable just set.
// A given list replaces that environment whole, and an empty list brings back the inherited one.
// ${X-unset} prints unset only when X is absent.
TEST(SysCommandLineTest, EnvironmentIsInheritedUnlessGiven)
{
   ::setenv("DR_SYSCOMMAND_TEST", "inherited", 1);
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "echo ${DR_SYSCOMMAND_TEST-unset} ${OTHER-unset}"});
   EXPECT_NE(command->GetEnvironment().end(), std::find(command->GetEnvironment().begin(),
                                                          command->GetEnvironment().end(),
                                                          "DR_SYSCOMMAND_TEST=inherited"));
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ("inherited unset\n", ReadAllLines(*command, SysCommand::STDOUT));
   EXPECT_EQ(0, ExitStatusOf(*command));

   command->SetEnvironment({"OTHER=given"});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ("unset given\n", ReadAllLines(*command, SysCommand::STDOUT));
   EXPECT_EQ(0, ExitStatusOf(*command));

   command->SetEnvironment({});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ("inherited unset\n", ReadAllLines(*command, SysCommand::STDOUT));
   EXPECT_EQ(0, ExitStatusOf(*command));
   ::unsetenv("DR_SYSCOMMAND_TEST");
}

// The failed write gives code 32 and is counted in _ioxs.
TEST(SysCommandLineTest, WriteToAProgramThatClosedItsInputFails)
{
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "exec 0<&-; echo closed; exec sleep 30"});
   ASSERT_TRUE(command->Invoke(false));
   EXPECT_EQ("closed\n", command->ReadLn(SysCommand::STDOUT));
   EXPECT_FALSE(command->Write("x"));
   EXPECT_EQ("Error: write, code: 32, detail: Broken pipe", command->GetLastError());
   EXPECT_TRUE(command->Kill());
   EXPECT_EQ(1, ExitStatusOf(*command));
   EXPECT_NE(std::string::npos, command->ToString().find("_ioxs(1)"));
}

// Before Invoke the asynchronous wait is refused. After it, writing "go" lets the shell exit with
// 5, and the callback gets a null error. Advancing past the 2-second time-out afterwards calls
// nothing, and a second wait on the same run is refused.
TEST(SysCommandLineTest, AsynchronousWaitReportsTheExitOnce)
{
   Basalt::System::ScopedManualClock clock;
   Ref<TestCommand> command(new TestCommand({"sh", "-c", "read line; exit 5"}));
   ExitCalls calls;
   EXPECT_FALSE(command->AsyncWaitForExit(calls.Callback(), 2));
   EXPECT_EQ(0u, command->GetLastError().find("Invoke() was not called or did not complete"));
   ASSERT_TRUE(command->Invoke(false));
   ASSERT_TRUE(command->AsyncWaitForExit(calls.Callback(), 2));
   EXPECT_TRUE(command->Write("go\n"));
   calls.first.get_future().wait();
   EXPECT_EQ("none", calls.failure);
   int status = 0;
   EXPECT_TRUE(command->GetStatus(status));
   EXPECT_EQ(5, status);
   // The time-out was withdrawn with the exit.
   clock->Advance(3 * Second);
   EXPECT_FALSE(command->AsyncWaitForExit(calls.Callback(), 2));
   EXPECT_EQ(1, calls.count.load());
}

// One microsecond short of 2 seconds nothing is called; the last microsecond fires the time-out.
// The command still counts as running, so Invoke is refused. After Kill its exit calls no second
// callback.
TEST(SysCommandLineTest, AsynchronousWaitTimesOutOnceAndALaterExitCallsNothing)
{
   Basalt::System::ScopedManualClock clock;
   Ref<TestCommand> command(new TestCommand({"sleep", "30"}));
   ASSERT_TRUE(command->Invoke(false));
   ExitCalls calls;
   ASSERT_TRUE(command->AsyncWaitForExit(calls.Callback(), 2));
   EXPECT_FALSE(command->AsyncWaitForExit(calls.Callback(), 2));
   EXPECT_EQ(0u, command->GetLastError().find("AsyncWaitForExit() has already been called"));
   clock->Advance(2 * Second - 1);
   EXPECT_EQ(0, calls.count.load());
   clock->Advance(1);
   calls.first.get_future().wait();
   EXPECT_EQ("timeout", calls.failure);
   EXPECT_EQ("AsyncWaitForExit: timeout occured", command->GetLastError());
   EXPECT_FALSE(command->IsDone());
   EXPECT_FALSE(command->Invoke(false));
   // One callback per run, even after the time-out.
   EXPECT_FALSE(command->AsyncWaitForExit(calls.Callback(), -1));

   EXPECT_TRUE(command->Kill());
   EXPECT_EQ(1, ExitStatusOf(*command));
   EXPECT_EQ(1, calls.count.load());
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// After the time-out the child exits with 5 and is reaped. Kill and KillProcess still return true,
// but the grandchild survives and the reported status stays 5, so nothing was signalled.
TEST(SysCommandLineTest, KillAfterTheChildWasReapedSignalsNothing)
{
   Basalt::System::ScopedManualClock clock;
   Ref<TestCommand> command(new TestCommand({"sh", "-c", "sleep 30 & echo $!; read line; exit 5"}));
   ASSERT_TRUE(command->Invoke(false));
   const pid_t grandchild = std::stoi(command->ReadLn(SysCommand::STDOUT));
   ExitCalls calls;
   ASSERT_TRUE(command->AsyncWaitForExit(calls.Callback(), 2));
   clock->Advance(2 * Second);
   calls.first.get_future().wait();
   ASSERT_EQ("timeout", calls.failure);
   // The command still runs by its state while its child exits and is reaped; the child's number,
   // and its group's, are free for other processes from then on.
   EXPECT_TRUE(command->Write("go\n"));
   ASSERT_TRUE(TestSupport::WaitNoChildren());
   EXPECT_TRUE(command->Kill());
   EXPECT_TRUE(command->KillProcess());
   EXPECT_FALSE(TestSupport::IsGone(grandchild));
   // The exit the child reported stands: nothing was killed.
   EXPECT_EQ(5, ExitStatusOf(*command));
   ::kill(grandchild, SIGKILL);
   EXPECT_TRUE(TestSupport::WaitGone(grandchild));
}

// The wait runs on another thread while this one advances the clock by half a second every 10 ms
// of real time. If the wait first reads the clock after one advance, four more are needed, and
// advanced reaches 2.5 seconds; so only a lower bound is checked.
TEST(SysCommandLineTest, SynchronousWaitTimesOutOnTheProcessClock)
{
   Basalt::System::ScopedManualClock clock;
   Ref<SysCommandBase> command = MakeCommand({"sleep", "30"});
   ASSERT_TRUE(command->Invoke(false));
   auto waited = std::async(std::launch::async, [&] { return command->WaitForExit(2); });
   // The wait starts at some reading of the clock: move it on until the wait has seen 2 seconds.
   int64_t advanced = 0;
   while (waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      clock->Advance(Second / 2);
      advanced += Second / 2;
   }
   EXPECT_FALSE(waited.get());
   EXPECT_GE(advanced, 2 * Second);
   EXPECT_EQ("Timeout occured after 2 seconds", command->GetLastError());
   EXPECT_FALSE(command->IsDone());
   EXPECT_TRUE(command->Kill());
   EXPECT_EQ(1, ExitStatusOf(*command));
}

} // namespace
