/*
 * Tests for SysCommandExecutor, which runs one command to its end: it feeds the input to the
 * program, collects standard output and error up to a byte limit, and keeps the exit status and
 * any failure recorded during the run. RunToEnd drives a run synchronously through Execute.
 * StartedRun drives one through Start and turns its completion callback into a future the test can
 * wait on. RootLogCapture attaches a memory writer to the default logger at level 7 for its
 * lifetime, so tests can check the executor's log lines. FaultyCommand and StreamClosedOnRead make
 * a command's streams fail on request. Tests holding a ScopedManualClock only see time-outs and
 * grace periods fire when they advance that clock themselves.
 */
#include <common/sysCommand/sysCommandExecutor.h>

#include <common/config.h>
#include <common/sysCommand/sysCommandBase.h>
#include <common/sysCommand/sysCommandLine.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <support/logCapture.h>
#include <support/tempDir.h>

#include "childProcesses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Basalt::Ref;
using Dr::SysCommandBase;
using Dr::SysCommandExecutor;
using TestSupport::MakeCommand;

// Microseconds in a second, the unit the manual clock advances by, so Advance(Second) moves it by
// one second.
constexpr int64_t Second = 1'000'000;

// Holds what one synchronous run left behind; status keeps -1 and failure stays empty unless
// RunToEnd overwrites them.
struct RunResult {
   std::string out;
   std::string err;
   int status = -1;
   std::string failure; // the recorded failure's text, or empty
};

// Builds a command from words and runs it to its end with -1 as the time-out, then copies out both
// outputs, the status and the recorded failure. maxOutput is the executor's byte limit for kept
// output. Any exception from Execute, such as a program that cannot start, reaches the caller.
RunResult RunToEnd(const std::vector<std::string>& words, const std::string& input = std::string(), bool merge = false,
              unsigned maxOutput = 1 << 20)
{
   Ref<SysCommandBase> command = MakeCommand(words);
   SysCommandExecutor executor(command.Get(), maxOutput);
   executor.Execute(input, merge, -1);
   RunResult result;
   executor.GetStdOut(result.out);
   executor.GetStdErr(result.err);
   result.status = executor.GetStatus();
   // A null error means the run recorded no failure, and failure stays empty.
   if (executor.GetError() != nullptr) {
      result.failure = executor.GetError()->what();
   }
   return result;
}

// Lines of the default logger at every level, while it lives.
class RootLogCapture {
public:
   // The previous level is saved before it is raised to 7, so the destructor can put it back.
   RootLogCapture() : _writer(new TestSupport::MemoryWriter), _level(Root()->GetLevel())
   {
      Root()->SetLevel(7);
      Root()->AddWriter(_writer.Get());
   }
   // The writer is detached before the level is restored, so no line reaches it after the capture
   // ends.
   ~RootLogCapture()
   {
      Root()->RemoveWriter(_writer.Get());
      Root()->SetLevel(_level);
   }
   TestSupport::MemoryWriter& Writer() { return *_writer; }

private:
   static Basalt::Service::Logger* Root() { return Basalt::Service::GetDefaultLogger(); }
   // The Ref keeps the writer alive for as long as the logger holds its raw pointer.
   Ref<TestSupport::MemoryWriter> _writer;
   const int _level;
};

// Starts a run and hands out its completion.
class StartedRun {
public:
   // The callback captures this, so the StartedRun must outlive the run. It fulfils the promise
   // once; a second completion of the same run would throw from set_value.
   StartedRun(SysCommandExecutor& executor, const std::string& input, bool merge, int timeoutSeconds)
   {
      executor.Start([this](SysCommandExecutor*) { _done.set_value(); }, input, merge, timeoutSeconds);
   }
   void Wait() { _future.wait(); }
   // The limit, in real time, only keeps a broken test from hanging.
   bool WaitFor(std::chrono::seconds limit) { return _future.wait_for(limit) == std::future_status::ready; }
   // A zero-length wait, so this polls and never blocks.
   bool IsDone() { return _future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
   std::promise<void> _done;
   // Initialised from _done, so it must stay declared after _done. Sharing the future lets Wait,
   // WaitFor and IsDone each be called any number of times.
   std::shared_future<void> _future = _done.get_future().share();
};

// Waits until file holds count process ids, one a line. The limit, in real time, only keeps a
// broken test from hanging.
bool WaitForPids(const std::string& file, size_t count, std::vector<pid_t>& pids)
{
   // Real time from steady_clock, so a manual clock held by the test does not stop or speed up
   // this wait.
   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (std::chrono::steady_clock::now() < until) {
      // The whole file is read again on each pass. A line still being written can make the count
      // short, so only an exact count ends the loop.
      pids.clear();
      std::ifstream in(file);
      for (pid_t pid; in >> pid;) {
         pids.push_back(pid);
      }
      if (pids.size() == count) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return false;
}

// A stream that hands everything to another, except that one of its reads finds the stream
// closed behind the reader's back.
class StreamClosedOnRead : public Basalt::System::Stream, public Basalt::ObjectImpl {
public:
   // _readsLeft counts asynchronous reads down from closedOnRead. With 2, the first read passes
   // through and the second closes the inner stream. Once past zero the count goes negative and
   // never matches again.
   StreamClosedOnRead(Ref<Stream> inner, int closedOnRead) : _inner(std::move(inner)), _readsLeft(closedOnRead) {}

   void Read(char* buf, int len, ReadFunctor readFun) override
   {
      // The inner stream is closed before the read is handed on, so that read is the one that
      // finds it closed.
      if (--_readsLeft == 0) {
         _inner->Close();
      }
      // The completion reports the wrapper as its stream, and its Ref keeps the wrapper alive
      // until the inner read calls back.
      _inner->Read(buf, len, [self = Ref<StreamClosedOnRead>(this), readFun](Stream*, Basalt::Exception* e, int n) {
         readFun(self.Get(), e, n);
      });
   }
   // Every other operation passes straight through; only the asynchronous read is made to fail.
   int Read(char* buf, int len) override { return _inner->Read(buf, len); }
   int Write(const char* buf, int len) override { return _inner->Write(buf, len); }
   void Write(const char* buf, int len, WriteFunctor writeFun) override { _inner->Write(buf, len, writeFun); }
   int WaitForWrite() override { return _inner->WaitForWrite(); }
   int WaitForWrite(int64_t timeoutMicros) override { return _inner->WaitForWrite(timeoutMicros); }
   int WaitForRead() override { return _inner->WaitForRead(); }
   int WaitForRead(int64_t timeoutMicros) override { return _inner->WaitForRead(timeoutMicros); }
   void CancelWrite() override { _inner->CancelWrite(); }
   void CancelRead() override { _inner->CancelRead(); }
   void Close() override { _inner->Close(); }

private:
   const Ref<Stream> _inner;
   int _readsLeft;
};

// A command whose streams fail on request: standard output at its closedOnRead-th read (0:
// never), or the input stream cannot be had for the first run.
class FaultyCommand : public Dr::SysCommandLinePosix {
public:
   // words.front() is the program and the rest are its arguments, so words must not be empty.
   FaultyCommand(const std::vector<std::string>& words, int closedOnRead, bool noInputStream)
      : _closedOnRead(closedOnRead), _noInputStream(noInputStream)
   {
      SetCommand(words.front());
      SetArguments({words.begin() + 1, words.end()});
   }

   // Only standard output is wrapped, and only when closedOnRead is above zero; standard error and
   // 0 leave the stream as the base class made it.
   void GetReadStream(CommandStream stream, Ref<Basalt::System::Stream>& out) override
   {
      SysCommandLinePosix::GetReadStream(stream, out);
      if (stream == STDOUT && _closedOnRead > 0) {
         out = new StreamClosedOnRead(out, _closedOnRead);
      }
   }
   void GetWriteStream(Ref<Basalt::System::Stream>& out) override
   {
      // std::exchange clears the flag as it reads it, so only the first GetWriteStream throws and
      // later runs get a real input stream.
      if (std::exchange(_noInputStream, false)) {
         BASALT_THROW(Basalt::InvalidStateException, "no input stream");
      }
      SysCommandLinePosix::GetWriteStream(out);
   }

private:
   const int _closedOnRead;
   bool _noInputStream;
};

// The large case is 1 << 20 bytes cycling through the alphabet. The output limit of 2 << 20 keeps
// all of it. The texts are compared with == so that a mismatch prints only the size, not a
// megabyte of text.
TEST(SysCommandExecutorTest, InputReachesTheProgramWhateverItsSize)
{
   std::string large(1 << 20, '\0');
   for (size_t i = 0; i < large.size(); ++i) {
      large[i] = static_cast<char>('a' + i % 26);
   }
   struct Case {
      std::string input;
   } cases[] = {{""}, {"one line\n"}, {large}};
   for (const Case& c : cases) {
      const RunResult result = RunToEnd({"cat"}, c.input, false, 2 << 20);
      EXPECT_TRUE(result.out == c.input) << "input of " << c.input.size() << " bytes";
      EXPECT_EQ(0, result.status);
      EXPECT_EQ("", result.failure);
   }
}

// Separate, the error line goes to err and out keeps the other two lines. Merged, all three arrive
// in the order the program wrote them and err stays empty. The exit status 3 is reported either
// way.
TEST(SysCommandExecutorTest, ErrorOutputSeparateOrMerged)
{
   const std::vector<std::string> words = {"sh", "-c", "echo out; echo err >&2; echo more; exit 3"};
   const RunResult separate = RunToEnd(words);
   EXPECT_EQ("out\nmore\n", separate.out);
   EXPECT_EQ("err\n", separate.err);
   EXPECT_EQ(3, separate.status);
   const RunResult merged = RunToEnd(words, "", true);
   EXPECT_EQ("out\nerr\nmore\n", merged.out);
   EXPECT_EQ("", merged.err);
   EXPECT_EQ(3, merged.status);
}

// The input is 1 + 5000 × 2 = 10001 bytes, with each two-byte character starting at an odd index.
// The limit of 4097 keeps raw bytes from index 5904 on, and index 5904 is the second byte of a
// character. GetStdOut drops that lone byte and returns the last 4096 bytes, which are 2048 whole
// characters.
TEST(SysCommandExecutorTest, OutputBeyondTheMaximumKeepsTheNewestWholeCharacters)
{
   std::string input = "x";
   for (int i = 0; i < 5000; ++i) {
      input += "\xC3\xA9"; // é
   }
   Ref<SysCommandBase> command = MakeCommand({"cat"});
   SysCommandExecutor executor(command.Get(), 4097);
   executor.Execute(input, 5);
   std::vector<char> raw;
   executor.GetRawStdOut(raw);
   EXPECT_TRUE(std::string(raw.begin(), raw.end()) == input.substr(input.size() - 4097));
   std::string text;
   executor.GetStdOut(text);
   EXPECT_TRUE(text == input.substr(input.size() - 4096));
}

// Text is checked only at its ends. An unfinished multi-byte sequence at the end is dropped and a
// complete one is kept. An invalid byte or a NUL makes GetStdOut throw. GetRawStdOut returns the
// bytes unchanged in every case.
TEST(SysCommandExecutorTest, OutputEndsAreCheckedAsUtf8)
{
   struct Case {
      std::string output;
      std::string text; // "!" for refused
   } cases[] = {
      {"abc\xE2\x82", "abc"},
      {"abc\xF0\x9F\x98\x80", "abc\xF0\x9F\x98\x80"},
      {"abc\xFF", "!"},
      {std::string("\0abc", 4), "!"},
   };
   for (const Case& c : cases) {
      Ref<SysCommandBase> command = MakeCommand({"cat"});
      SysCommandExecutor executor(command.Get(), 100);
      executor.Execute(c.output, 5);
      std::string text;
      if (c.text == "!") {
         EXPECT_THROW(executor.GetStdOut(text), Basalt::InvalidFormatStringException);
      } else {
         EXPECT_EQ(c.text, executor.GetStdOut(text));
      }
      std::vector<char> raw;
      executor.GetRawStdOut(raw);
      EXPECT_EQ(c.output, std::string(raw.begin(), raw.end()));
   }
}

// Running the same executor twice appends the second run's output to the first. The arguments
// changed on the command in between are the ones used.
TEST(SysCommandExecutorTest, ExecutorRunsAgainAndKeepsAppending)
{
   Ref<SysCommandBase> command = MakeCommand({"echo", "a"});
   SysCommandExecutor executor(command.Get(), 100);
   executor.Execute("", -1);
   command->SetArguments({"b"});
   executor.Execute("", -1);
   std::string out;
   EXPECT_EQ("a\nb\n", executor.GetStdOut(out));
   EXPECT_EQ(0, executor.GetStatus());
   EXPECT_EQ(command.Get(), executor.GetCommand());
}

// While a run is under way, a second Start and every result getter throw InProgressException. A
// run ended by Kill completes with status 1 and no recorded failure.
TEST(SysCommandExecutorTest, ResultsWaitForTheEndOfTheRun)
{
   Ref<SysCommandBase> command = MakeCommand({"sleep", "30"});
   SysCommandExecutor executor(command.Get(), 100);
   StartedRun run(executor, "", false, -1);
   EXPECT_THROW(executor.Start([](SysCommandExecutor*) {}, "", false, -1), Basalt::InProgressException);
   std::string text;
   std::vector<char> raw;
   EXPECT_THROW(executor.GetError(), Basalt::InProgressException);
   EXPECT_THROW(executor.GetStdOut(text), Basalt::InProgressException);
   EXPECT_THROW(executor.GetStdErr(text), Basalt::InProgressException);
   EXPECT_THROW(executor.GetRawStdOut(raw), Basalt::InProgressException);
   EXPECT_THROW(executor.GetRawStdErr(raw), Basalt::InProgressException);
   EXPECT_TRUE(command->Kill());
   run.Wait();
   EXPECT_EQ(nullptr, executor.GetError());
   EXPECT_EQ(1, executor.GetStatus());
}

// The start failure is thrown from Execute, logged at level 4, and not recorded as the run's
// error. The next Start fails with the command's own refusal rather than InProgressException,
// which shows the executor is not left busy. GetStatus throws because no run finished.
TEST(SysCommandExecutorTest, CommandThatCannotStartLeavesTheExecutorIdle)
{
   RootLogCapture log;
   Ref<SysCommandBase> command = MakeCommand({"/no/such/program"});
   SysCommandExecutor executor(command.Get(), 100);
   try {
      executor.Execute("", 5);
      FAIL() << "started";
   } catch (const Basalt::Exception& e) {
      EXPECT_STREQ("Command not found or is not executable: /no/such/program", e.what());
   }
   EXPECT_TRUE(log.Writer().Contains(
      "SysCommandExecutor::Execute:: Command not found or is not executable: /no/such/program", 4));
   EXPECT_EQ(nullptr, executor.GetError());
   try {
      executor.Start([](SysCommandExecutor*) {}, "", false, 5);
      FAIL() << "started";
   } catch (const Basalt::InProgressException&) {
      FAIL() << "the failed start left the executor busy";
   } catch (const Basalt::Exception& e) {
      EXPECT_STREQ("Initialization Error  - Resource issues during object construction", e.what());
   }
   EXPECT_THROW(executor.GetStatus(), Basalt::InvalidStateException);
}

// The program has already started when GetWriteStream throws. The test expects the executor to
// have reaped it, leaving no children. Then "sleep 0" runs on the same executor to a status of 0.
TEST(SysCommandExecutorTest, RunThatCannotBeSetUpAfterTheStartLeavesTheExecutorIdleAndTheCommandReaped)
{
   Ref<SysCommandBase> command(new FaultyCommand({"sleep", "30"}, 0, true));
   SysCommandExecutor executor(command.Get(), 100);
   EXPECT_THROW(executor.Start([](SysCommandExecutor*) {}, "", false, -1), Basalt::InvalidStateException);
   EXPECT_EQ(nullptr, executor.GetError());
   EXPECT_TRUE(command->IsDone());
   EXPECT_TRUE(TestSupport::HasNoChildren());
   command->SetArguments({"0"});
   executor.Execute("", -1);
   EXPECT_EQ(0, executor.GetStatus());
}

// With read 1 the stream closes before any output is taken. With read 2 the completion of the
// first read, which brought "a\n", starts the failing read. The shell ignores SIGPIPE and the
// sleep never ends by itself, so the run can only complete through the kill that the failure
// causes.
TEST(SysCommandExecutorTest, StreamThatFailsInsideACompletionFailsTheRunWhichStillCompletes)
{
   struct Case {
      int closedOnRead; // 1: when the run starts its first read; 2: when a completion starts the next
   } cases[] = {{1}, {2}};
   for (const Case& c : cases) {
      // The program outlives its output stream and ends only when killed.
      const std::vector<std::string> words = {"sh", "-c", "trap '' PIPE; echo a; exec sleep 30"};
      Ref<SysCommandBase> command(new FaultyCommand(words, c.closedOnRead, false));
      SysCommandExecutor executor(command.Get(), 100);
      StartedRun run(executor, "", false, -1);
      ASSERT_TRUE(run.WaitFor(std::chrono::seconds(20))) << "the run never completes, read " << c.closedOnRead;
      const Basalt::Exception* failure = executor.GetError();
      ASSERT_NE(nullptr, dynamic_cast<const Basalt::InvalidStateException*>(failure));
      EXPECT_STREQ("Stream is closed", failure->what());
      // The failure killed the command.
      EXPECT_EQ(1, executor.GetStatus());
      std::string out;
      EXPECT_EQ(c.closedOnRead == 1 ? "" : "a\n", executor.GetStdOut(out));
   }
}

// With both event threads held in callbacks, an inner synchronous run that needed a free event
// thread would never finish, and finished would never reach Callbacks within the limit.
TEST(SysCommandExecutorTest, CompletionCallbacksMayRunCommandsAndWaitForThem)
{
   // As many callbacks as there are event threads block at once, each until the other has begun,
   // and then each runs a command of its own to its end.
   constexpr int Callbacks = 2;
   std::mutex mutex;
   std::condition_variable changed;
   int begun = 0;
   int finished = 0;
   std::vector<Ref<SysCommandBase>> commands;
   // Each executor lives in its own allocation, so it keeps its address in the vector while its
   // run is pending.
   std::vector<std::unique_ptr<SysCommandExecutor>> executors;
   for (int i = 0; i < Callbacks; ++i) {
      commands.push_back(MakeCommand({"true"}));
      executors.push_back(std::make_unique<SysCommandExecutor>(commands.back().Get(), 100));
   }
   for (auto& executor : executors) {
      executor->Start(
         [&](SysCommandExecutor*) {
            std::unique_lock<std::mutex> lock(mutex);
            ++begun;
            changed.notify_all();
            // The limit keeps a broken test from hanging. The predicate is checked again after
            // each wake-up.
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return begun == Callbacks; });
            // The mutex is released around the inner run so the other callback can take it to
            // count itself.
            lock.unlock();
            const RunResult inner = RunToEnd({"echo", "inner"});
            lock.lock();
            finished += inner.out == "inner\n" ? 1 : 0;
            changed.notify_all();
         },
         "", false, -1);
   }
   std::unique_lock<std::mutex> lock(mutex);
   EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished == Callbacks; }));
}

// The shell closes its standard input and then sleeps, so writing the input fails with EPIPE. The
// failure is recorded as a SystemException, logged at level 3, and the command is killed, giving
// status 1 with no children left.
TEST(SysCommandExecutorTest, WriteThatFailsIsRecordedAndTheRunStillCompletes)
{
   RootLogCapture log;
   Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "exec 0<&-; exec sleep 30"});
   SysCommandExecutor executor(command.Get(), 100);
   executor.Execute(std::string(1 << 20, 'x'), -1);
   const auto* failure = dynamic_cast<Basalt::SystemException*>(executor.GetError());
   ASSERT_NE(nullptr, failure);
   EXPECT_EQ(EPIPE, failure->GetErrorCode());
   EXPECT_TRUE(log.Writer().Contains("SysCommand failed while writing to stdin - killing it.", 3));
   EXPECT_EQ(1, executor.GetStatus());
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// WaitForPids waits until both background sleeps exist before the clock moves. Advancing one
// second reaches the 1-second time-out, and the run completes with a TimeoutException.
TEST(SysCommandExecutorTest, TimeOutKillsTheCommandAndEverythingItStarted)
{
   Basalt::System::ScopedManualClock clock;
   TestSupport::TempDir dir;
   const std::string pids = dir.File("pids");
   Ref<SysCommandBase> command =
      MakeCommand({"sh", "-c", "sleep 30 & echo $! >>" + pids + "; sleep 30 & echo $! >>" + pids + "; wait"});
   SysCommandExecutor executor(command.Get(), 100);
   StartedRun run(executor, "", false, 1);
   std::vector<pid_t> sleeps;
   ASSERT_TRUE(WaitForPids(pids, 2, sleeps));
   clock->Advance(Second);
   run.Wait();
   EXPECT_NE(nullptr, dynamic_cast<Basalt::TimeoutException*>(executor.GetError()));
   // The exit comes after the kill.
   EXPECT_THROW(executor.GetStatus(), Basalt::InvalidStateException);
   // The command's own wait reaps the killed group; only then does the executor have a status to
   // give.
   EXPECT_TRUE(command->WaitForExit(-1));
   EXPECT_EQ(1, executor.GetStatus());
   // Both background sleeps going shows that the kill reaches everything the shell started, not
   // only the shell.
   for (pid_t pid : sleeps) {
      EXPECT_TRUE(TestSupport::WaitGone(pid)) << pid;
   }
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// Each case gets a fresh configuration from a temporary file. Without a setting the grace period
// is 2 seconds, and a setting of 5 makes it 5. The earlier configuration is put back at the end of
// each case.
TEST(SysCommandExecutorTest, OutputHeldOpenAfterTheExitIsClosedAfterTheGracePeriod)
{
   struct Case {
      int64_t setting; // 0: the default
      int64_t graceSeconds;
   } cases[] = {{0, 2}, {5, 5}};
   for (const Case& c : cases) {
      TestSupport::TempDir dir;
      Ref<Basalt::Service::Config> previous;
      Basalt::Service::GetApp()->GetConfig(previous);
      Basalt::Service::GetApp()->SetConfig(new Basalt::Service::Config(dir.File("config.xml")));
      if (c.setting != 0) {
         Dr::Config::SetLong(c.setting, "sysCommand.pipeGraceSeconds");
      }
      RootLogCapture log;
      Basalt::System::ScopedManualClock clock;
      // The background sleep keeps both output pipes open after the shell has gone.
      const std::string pids = dir.File("pids");
      Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "echo started; sleep 30 & echo $! >" + pids});
      SysCommandExecutor executor(command.Get(), 100);
      StartedRun run(executor, "", false, -1);
      // Bytes still in a pipe when it is closed are lost: the output has been read before.
      ASSERT_TRUE(log.Writer().WaitFor("SysCommandExecutor: Read of 8 bytes returned"));
      ASSERT_TRUE(log.Writer().WaitFor("SysCommandExecutor: Streams still open after the process exited; closing "
                                       "them in " + std::to_string(c.graceSeconds) + " seconds"));
      EXPECT_TRUE(command->IsDone());
      // One microsecond short of the grace period, for example 2 × 1,000,000 − 1 = 1,999,999,
      // leaves the run pending; the next microsecond completes it.
      clock->Advance(c.graceSeconds * Second - 1);
      EXPECT_FALSE(run.IsDone());
      clock->Advance(1);
      run.Wait();
      EXPECT_EQ(nullptr, executor.GetError());
      EXPECT_EQ(0, executor.GetStatus());
      std::string out;
      EXPECT_EQ("started\n", executor.GetStdOut(out));
      std::vector<pid_t> sleepers;
      ASSERT_TRUE(WaitForPids(pids, 1, sleepers));
      const pid_t sleeper = sleepers.front();
      // The executor closes the pipes but does not kill the background sleep, so the test ends it
      // itself.
      EXPECT_FALSE(TestSupport::IsGone(sleeper)); // not the executor's to end
      ::kill(sleeper, SIGKILL);
      EXPECT_TRUE(TestSupport::WaitGone(sleeper));
      Basalt::Service::GetApp()->SetConfig(previous.Get());
   }
}

// Each round runs plain input, merged output, an exit status, a run killed while a background
// sleep holds its pipes, and a program that cannot start. The descriptor count and the list of
// children must be back where they started after 20 rounds.
TEST(SysCommandExecutorTest, ManyRunsLeaveNoDescriptorsAndNoChildren)
{
   RunToEnd({"true"}); // the event service's own descriptors are made once
   const int before = TestSupport::CountOpenDescriptors();
   for (int i = 0; i < 20; ++i) {
      EXPECT_EQ("in\n", RunToEnd({"cat"}, "in\n").out);
      EXPECT_EQ("x\ny\n", RunToEnd({"sh", "-c", "echo x; echo y >&2"}, "", true).out);
      EXPECT_EQ(4, RunToEnd({"sh", "-c", "exit 4"}).status);
      Ref<SysCommandBase> command = MakeCommand({"sh", "-c", "sleep 30 & sleep 30"});
      SysCommandExecutor executor(command.Get(), 100);
      StartedRun run(executor, "", false, -1);
      EXPECT_TRUE(command->Kill());
      run.Wait();
      EXPECT_THROW(RunToEnd({"/no/such/program"}), Basalt::Exception);
   }
   EXPECT_EQ(before, TestSupport::CountOpenDescriptors());
   EXPECT_TRUE(TestSupport::HasNoChildren());
}

// Contains checks only that each line is present, not the order. "Read of 3 bytes" is "abc", and
// "Read of 0 bytes" is the end of the stream.
TEST(SysCommandExecutorTest, RunIsLoggedStepByStep)
{
   RootLogCapture log;
   RunToEnd({"cat"}, "abc");
   for (const char* line : {"SysCommandExecutor: Invoking command", "SysCommandExecutor: Stdin write scheduled",
                            "SysCommandExecutor: Stderr read scheduled", "SysCommandExecutor: Stdout read scheduled",
                            "SysCommandExecutor: WaitForExit scheduled", "SysCommandExecutor: Write returned",
                            "SysCommandExecutor: WaitForExit returned", "SysCommandExecutor: Read of 3 bytes returned",
                            "SysCommandExecutor: Read of 0 bytes returned",
                            "SysCommandExecutor: Completing execution"}) {
      EXPECT_TRUE(log.Writer().Contains(line, 7)) << line;
   }
}

} // namespace
