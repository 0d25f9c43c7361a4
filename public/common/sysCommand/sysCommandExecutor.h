#pragma once
// Drives one command through a run: writes the whole input to its standard input, reads its
// standard output and error into bounded buffers, waits for its exit, and reports completion once
// all four have finished.

#include <common/sysCommand/utf8RingBuffer.h>

#include <basalt/exception.h>
#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/object.h>
#include <basalt/stream.h>
#include <basalt/sysCommand.h>
#include <basalt/threadPool.h>

#include <memory>
#include <string>
#include <vector>

namespace Dr {

class SysCommandBase;

class SysCommandExecutor : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   // Largest base size of a read block (a block has one spare byte beyond its base).
   static constexpr unsigned MAX_STDOUT_BUF_SIZE = 8192;
   static constexpr unsigned MAX_STDERR_BUF_SIZE = 8192;

   using DoneFunctor = Basalt::Functor<void(SysCommandExecutor*)>;

   // cmd must be a command object of this library (Dr::CreateSysCommand). Each output buffer
   // keeps the last maxOutputBytes bytes.
   SysCommandExecutor(Basalt::System::SysCommand* cmd, unsigned maxOutputBytes);
   // Not during a run.
   ~SysCommandExecutor() override;

   // Begins a run and returns at once; onDone is called once, on a thread of the pool under the
   // caller's session (so it may block, even run another command), when the run has completed.
   // timeoutSeconds -1 waits for the exit without limit; past the limit the command is killed.
   // Throws Basalt::InProgressException during a run, and Basalt::Exception when the command
   // cannot be started: with its last error, or with what stopped the run from starting (the
   // command is then killed and reaped). The executor stays idle.
   void Start(const DoneFunctor& onDone, const std::string& input, bool mergeStderr, int timeoutSeconds);
   // Runs and blocks until completion.
   void Execute(const std::string& input, bool mergeStderr, int timeoutSeconds);
   void Execute(const std::string& input, int timeoutSeconds) { Execute(input, false, timeoutSeconds); }

   // The exit status; Basalt::InvalidStateException when the command has none.
   int GetStatus();
   Basalt::System::SysCommand* GetCommand() { return _cmd.Get(); }

   // After a run only (Basalt::InProgressException during one).
   // The first failure of the last run, or null.
   Basalt::Exception* GetError();
   // Kept output as UTF-8 text (Basalt::InvalidFormatStringException when an end is not UTF-8)
   // or raw. Each returns its argument.
   std::string& GetStdOut(std::string& out);
   std::string& GetStdErr(std::string& out);
   std::vector<char>& GetRawStdOut(std::vector<char>& out);
   std::vector<char>& GetRawStdErr(std::vector<char>& out);
   // How many bytes of the output or error output were dropped to keep within the maximum.
   uint64_t GetDroppedStdOut();
   uint64_t GetDroppedStdErr();

private:
   // Standard output or error: its stream, kept bytes and the block of the pending read.
   struct OutputChannel {
      OutputChannel(unsigned maxOutputBytes, unsigned blockSize, unsigned maxBlockSize)
         : buffer(maxOutputBytes), blockSize(blockSize), maxBlockSize(maxBlockSize)
      {}
      Basalt::Ref<Basalt::System::Stream> stream;
      Utf8RingBuffer buffer;
      ReadBlock block;
      unsigned blockSize;
      const unsigned maxBlockSize;
      bool reading = false;
   };
   struct GraceGate;
   // What completes a run once the executor's lock is released.
   struct Ending {
      bool due = false;
      DoneFunctor onDone;
      std::shared_ptr<GraceGate> grace;
      Basalt::Ref<Basalt::System::ScheduledItem> graceItem;
   };

   // Gets the streams and waits for the exit; throws when that cannot be done, with nothing of
   // the run scheduled.
   void PrepareRunLocked(bool mergeStderr, int timeoutSeconds);
   // Starts the transfers; one that cannot start fails the run.
   void StartActivitiesLocked(bool mergeStderr);
   // step returns whether the activity goes on; when it does not, or throws (a failure of the
   // run), the activity is over before it began.
   template <typename Step>
   void StartActivityLocked(bool& active, const char* failure, Step step);
   void StartReadActivityLocked(OutputChannel& channel, const char* scheduled);
   void StartReadLocked(OutputChannel& channel);
   const char* ReadFailure(const OutputChannel& channel) const;
   // The completion of an activity, under the executor's lock: step returns whether the activity
   // goes on (it started its next transfer). When it does not, or throws (a failure of the run),
   // the activity ends, and the last one to end completes the run.
   template <typename Step>
   void CompleteActivity(bool* active, const char* failure, Step step);
   void WriteCb(Basalt::System::Stream* stream, Basalt::Exception* err);
   void WaitCb(Basalt::System::SysCommand* cmd, Basalt::Exception* err);
   void ReadStdoutCb(Basalt::System::Stream* stream, Basalt::Exception* err, int bytesRead);
   void ReadStderrCb(Basalt::System::Stream* stream, Basalt::Exception* err, int bytesRead);
   void ReadCb(OutputChannel& channel, Basalt::System::Stream* stream, Basalt::Exception* err, int bytesRead);
   // Records the first failure and kills the command.
   void FailLocked(Basalt::Exception* err, const char* message);
   // As FailLocked, with the exception being handled (call only from inside a catch block).
   void FailWithCurrentLocked(const char* message);
   // A stream closed by the grace timer reports a cancellation that is no failure.
   bool IsGraceCloseLocked(Basalt::Exception* err) const;
   void ScheduleGraceLocked();
   void GraceExpired(uint64_t run);
   // Counts one finished activity; after the last one the executor is idle and the returned
   // ending is due.
   Ending FinishActivityLocked();
   // Without the lock, for a due ending: withdraws the grace timer and hands the completion
   // callback to the pool.
   void End(Ending& ending);
   void ReturnToIdleLocked();
   // Throws Basalt::InProgressException during a run.
   void CheckIdleLocked();

   int _done = -1;
   std::unique_ptr<Basalt::Exception> _error;
   Basalt::Ref<Basalt::System::SysCommand> _cmd;
   SysCommandBase* const _base; // the same command, for its asynchronous wait
   Basalt::Ref<Basalt::System::Stream> _stdinStream;
   std::string _input;
   bool _writing = false;
   OutputChannel _stdout;
   OutputChannel _stderr;
   DoneFunctor _onDone;
   uint64_t _run = 0;
   bool _graceClosed = false; // this run's streams were closed by the grace timer
   std::shared_ptr<GraceGate> _grace;
   Basalt::Ref<Basalt::System::ScheduledItem> _graceItem;
};

} // namespace Dr
