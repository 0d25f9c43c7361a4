/*
 * Runs a system command asynchronously: it feeds the input string to the command's stdin, collects
 * stdout and stderr into size-capped buffers, waits for the exit, and then hands the executor to a
 * completion callback on a thread-pool thread. A run is four activities (the stdin write, the
 * stderr read, the stdout read and the exit wait), and _done counts the ones that have ended, from
 * 0, with -1 meaning idle. When stderr is merged, the stderr activity is counted at once. Every
 * activity callback goes through CompleteActivity under the executor's lock, and the fourth to end
 * releases the command's streams and returns the executor to idle. The first failure is kept and
 * kills the command, so the exit wait still ends. If the process exits with streams still open, a
 * grace timer closes them later, reaching the executor only through a GraceGate that End closes
 * before the callback runs; output and error can only be read while idle, and Execute wraps Start
 * in a blocking wait.
 */
#include <common/sysCommand/sysCommandExecutor.h>

#include <common/config.h>
#include <common/guardedCall.h>
#include <common/sessionPreservingFunctor.h>
#include <common/sysCommand/sysCommandBase.h>

#include <basalt/eventService.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>

#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace Dr {

using Basalt::Service::GetDefaultLogger;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using Basalt::System::Stream;
using Basalt::System::SysCommand;

namespace {

// Read block sizes carry one byte over their base size. NextReadBufferSize works on the size minus
// one, so a read that fills the whole block shows up as more bytes than the base and grows the
// next block.
constexpr unsigned InitialStdOutBufSize = 4096 + 1;
constexpr unsigned InitialStdErrBufSize = 1024 + 1;
// Seconds the streams may stay open after the process exits before the grace timer closes them,
// unless configuration gives another value.
constexpr uint32_t DefaultPipeGraceSeconds = 2;

// What Execute waits on.
struct ExecuteCompletion {
   Basalt::System::Mutex mutex;
   Basalt::System::Condition finished;
   // Set by the completion callback under mutex and read by Execute under it, so a broadcast sent
   // before Execute starts waiting is not lost.
   bool done = false;
};

} // namespace

// Between the grace timer and the executor: the timer reaches the executor only through here, so
// that completion can make sure no timer is still inside it before the executor may go away.
struct SysCommandExecutor::GraceGate {
   std::mutex mutex;
   std::condition_variable idle;
   // Cleared by Close; a Fire that comes afterwards returns without touching the executor.
   SysCommandExecutor* executor = nullptr;
   // True while Fire is inside GraceExpired; Close waits until it is false again.
   bool running = false;

   // run is the run number captured when the timer was scheduled; GraceExpired ignores a number
   // that differs from the current run.
   void Fire(uint64_t run)
   {
      SysCommandExecutor* target;
      {
         std::lock_guard<std::mutex> lock(mutex);
         if (executor == nullptr) {
            return;
         }
         target = executor;
         running = true;
      }
      // Called outside the gate's lock, so Close can clear executor meanwhile; running keeps Close
      // waiting until this call has left the executor.
      target->GraceExpired(run);
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      idle.notify_all();
   }

   void Close()
   {
      std::unique_lock<std::mutex> lock(mutex);
      executor = nullptr;
      // Once this returns, no Fire is inside the executor and none can enter it.
      idle.wait(lock, [this] { return !running; });
   }
};

// Both output channels keep at most maxOutputBytes, but their read blocks start at, and grow
// within, different sizes.
SysCommandExecutor::SysCommandExecutor(SysCommand* cmd, unsigned maxOutputBytes)
   : _cmd(cmd),
     _base(dynamic_cast<SysCommandBase*>(cmd)),
     _stdout(maxOutputBytes, InitialStdOutBufSize, MAX_STDOUT_BUF_SIZE),
     _stderr(maxOutputBytes, InitialStdErrBufSize, MAX_STDERR_BUF_SIZE)
{
   BASALT_ASSERT(cmd!=0);
   // The exit wait is scheduled through SysCommandBase, so the command must be one.
   BASALT_ASSERT(_base != nullptr);
}

SysCommandExecutor::~SysCommandExecutor()
{
   // The executor may only be destroyed while idle, with no activity or callback pending.
   BASALT_ASSERT(_done == -1);
}

void SysCommandExecutor::Start(const DoneFunctor& onDone, const std::string& input, bool mergeStderr,
                               int timeoutSeconds)
{
   std::exception_ptr failure;
   {
      MutexLocker locker(GetMutex());
      CheckIdleLocked();
      // A stream transfer counts its bytes in an int.
      if (input.size() > static_cast<size_t>(INT_MAX)) {
         BASALT_THROW(Basalt::InvalidArgumentException, "Input too large");
      }
      // _done goes from -1 (idle) to 0: from here a second Start is rejected by CheckIdleLocked,
      // and the getters throw until the run ends.
      _done = 0;
      _onDone = PreserveSession(onDone);
      _input = input;
      _error.reset();
      _graceClosed = false;
      // Each run gets a new number, so a grace timer left over from an earlier run finds a
      // different value and does nothing.
      ++_run;
      LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Invoking command");
      if (!_cmd->Invoke(mergeStderr)) {
         // Nothing was scheduled: the executor is idle again.
         ReturnToIdleLocked();
         throw Basalt::Exception(_cmd->GetLastError(), __FILE__, __LINE__);
      }
      try {
         PrepareRunLocked(mergeStderr, timeoutSeconds);
      } catch (...) {
         // Nothing was scheduled either: the command goes, and the executor is idle again.
         failure = std::current_exception();
         ReturnToIdleLocked();
         // Killed so the process exits and the wait below can reap it.
         _cmd->Kill();
      }
      if (!failure) {
         // Runs with the lock still held, so no completion callback can count an activity before
         // all of them are set up.
         StartActivitiesLocked(mergeStderr);
         return;
      }
   }
   // Reaped without the executor's lock, so that the command is ready for the next run.
   _cmd->WaitForExit(-1);
   std::rethrow_exception(failure);
}

void SysCommandExecutor::ReturnToIdleLocked()
{
   BASALT_ASSERT(IsLocked());
   // Back to idle. _error and the output buffers are left as they are, for the getters to read.
   _done = -1;
   _onDone.Clear();
   _stdinStream.Reset();
   _stdout.stream.Reset();
   _stderr.stream.Reset();
}

void SysCommandExecutor::PrepareRunLocked(bool mergeStderr, int timeoutSeconds)
{
   BASALT_ASSERT(IsLocked());
   // With stderr merged there is no separate stderr stream, and the stderr channel is never read.
   if (!mergeStderr) {
      _cmd->GetReadStream(SysCommand::STDERR, _stderr.stream);
      BASALT_ASSERT(_stderr.stream);
   }
   _cmd->GetReadStream(SysCommand::STDOUT, _stdout.stream);
   BASALT_ASSERT(_stdout.stream);
   _cmd->GetWriteStream(_stdinStream);
   BASALT_ASSERT(_stdinStream);
   // The exit is waited for first: from then on the run can always end, so an activity that cannot
   // be started fails the run instead of the start. Nothing completes before the lock is released.
   if (!_base->AsyncWaitForExit([this](SysCommand* cmd, Basalt::Exception* err) { WaitCb(cmd, err); },
                                timeoutSeconds)) {
      BASALT_THROW(Basalt::InvalidStateException, _cmd->GetLastError());
   }
}

void SysCommandExecutor::StartActivitiesLocked(bool mergeStderr)
{
   BASALT_ASSERT(IsLocked());
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: WaitForExit scheduled");
   // With no input, _writing starts false and the step only closes stdin so the command sees end
   // of input; the write activity then counts as ended at once.
   _writing = !_input.empty();
   StartActivityLocked(_writing, "SysCommand failed while writing to stdin - killing it.", [this] {
      if (_input.empty()) {
         _stdinStream->Close();
         return false;
      }
      _stdinStream->Write(_input.data(), static_cast<int>(_input.size()),
                          [this](Stream* stream, Basalt::Exception* err) { WriteCb(stream, err); });
      LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Stdin write scheduled");
      return true;
   });
   if (mergeStderr) {
      // Merged stderr has no read of its own, so its activity is counted as ended right away.
      ++_done;
   } else {
      StartReadActivityLocked(_stderr, "SysCommandExecutor: Stderr read scheduled");
   }
   StartReadActivityLocked(_stdout, "SysCommandExecutor: Stdout read scheduled");
}

// Starts one activity under the lock. step returns true when it has scheduled a callback that will
// end the activity later. When it returns false or throws, the activity ends here: its flag is
// cleared and _done counts it. A throw also records the failure and kills the command, so the
// already scheduled exit wait still completes the run.
template <typename Step>
void SysCommandExecutor::StartActivityLocked(bool& active, const char* failure, Step step)
{
   BASALT_ASSERT(IsLocked());
   try {
      if (step()) {
         return;
      }
   } catch (...) {
      FailWithCurrentLocked(failure);
   }
   active = false;
   ++_done;
   BASALT_ASSERT(_done < 4); // the exit is still to come
}

void SysCommandExecutor::StartReadActivityLocked(OutputChannel& channel, const char* scheduled)
{
   StartActivityLocked(channel.reading, ReadFailure(channel), [this, &channel, scheduled] {
      StartReadLocked(channel);
      LogInternal(GetDefaultLogger(), 7, scheduled);
      return true;
   });
}

const char* SysCommandExecutor::ReadFailure(const OutputChannel& channel) const
{
   return &channel == &_stdout ? "SysCommand failed while reading from stdout - killing it."
                               : "SysCommand failed while reading from stderr - killing it.";
}

void SysCommandExecutor::StartReadLocked(OutputChannel& channel)
{
   BASALT_ASSERT(IsLocked());
   // Every byte of the block is written by the read before it is looked at.
   channel.block = std::make_shared_for_overwrite<char[]>(channel.blockSize);
   channel.reading = true;
   if (&channel == &_stdout) {
      channel.stream->Read(channel.block.get(), static_cast<int>(channel.blockSize),
                           [this](Stream* stream, Basalt::Exception* err, int bytesRead) {
                              ReadStdoutCb(stream, err, bytesRead);
                           });
   } else {
      channel.stream->Read(channel.block.get(), static_cast<int>(channel.blockSize),
                           [this](Stream* stream, Basalt::Exception* err, int bytesRead) {
                              ReadStderrCb(stream, err, bytesRead);
                           });
   }
}

void SysCommandExecutor::Execute(const std::string& input, bool mergeStderr, int timeoutSeconds)
{
   // Blocks the caller until the completion callback has run on its pool thread. Errors thrown by
   // Start are logged and rethrown, while a failure of the run itself is left for GetError.
   try {
      ExecuteCompletion completion;
      Start(
         [&completion](SysCommandExecutor*) {
            MutexLocker locker(completion.mutex);
            completion.done = true;
            completion.finished.Broadcast();
         },
         input, mergeStderr, timeoutSeconds);
      MutexLocker locker(completion.mutex);
      // The loop guards against spurious wakeups; done may already be true if the run ended before
      // this wait began.
      while (!completion.done) {
         completion.finished.Wait(completion.mutex);
      }
   } catch (...) {
      LogException(GetDefaultLogger(), "SysCommandExecutor::Execute:");
      throw;
   }
}

// Common end of every activity callback. step runs under the executor's lock and returns true when
// it has scheduled a further callback for the same activity. Otherwise active, when given, is
// cleared and the activity is counted. The one that counts the fourth ending gets an Ending with
// due set, and carries out End after the lock is released.
template <typename Step>
void SysCommandExecutor::CompleteActivity(bool* active, const char* failure, Step step)
{
   Ending ending;
   {
      MutexLocker locker(GetMutex());
      bool goesOn = false;
      try {
         goesOn = step();
      } catch (...) {
         // The activity ends here, whatever it was about to do: the run must still complete.
         FailWithCurrentLocked(failure);
      }
      if (goesOn) {
         return;
      }
      if (active != nullptr) {
         *active = false;
      }
      ending = FinishActivityLocked();
   }
   // Only the activity that completed the run may touch the executor after the lock: once
   // another one has, the completion callback may have destroyed it.
   if (ending.due) {
      End(ending);
   }
}

void SysCommandExecutor::WriteCb(Stream* stream, Basalt::Exception* err)
{
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Write returned");
   const char* const failure = "SysCommand failed while writing to stdin - killing it.";
   // The whole input goes in one write, so its completion always ends the write activity, and
   // stdin is closed so the command sees end of input.
   CompleteActivity(&_writing, failure, [&] {
      // A cancellation caused by the grace timer closing stdin is not a failure of the run.
      if (err != nullptr && !IsGraceCloseLocked(err)) {
         FailLocked(err, failure);
      }
      stream->Close();
      return false;
   });
}

void SysCommandExecutor::WaitCb(SysCommand* cmd, Basalt::Exception* err)
{
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: WaitForExit returned");
   const char* const failure = "SysCommand failed to return an exit code - killing it.";
   // The exit wait has no flag of its own: it ends when this callback runs.
   CompleteActivity(nullptr, failure, [&] {
      BASALT_ASSERT(cmd == _cmd.Get());
      if (err != nullptr) {
         FailLocked(err, failure);
      }
      // Something the command started may still hold its streams open, and may never let go.
      if (_writing || _stdout.reading || _stderr.reading) {
         ScheduleGraceLocked();
      }
      return false;
   });
}

void SysCommandExecutor::ReadStdoutCb(Stream* stream, Basalt::Exception* err, int bytesRead)
{
   ReadCb(_stdout, stream, err, bytesRead);
}

void SysCommandExecutor::ReadStderrCb(Stream* stream, Basalt::Exception* err, int bytesRead)
{
   ReadCb(_stderr, stream, err, bytesRead);
}

void SysCommandExecutor::ReadCb(OutputChannel& channel, Stream* stream, Basalt::Exception* err, int bytesRead)
{
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Read of %1 bytes returned", bytesRead);
   CompleteActivity(&channel.reading, ReadFailure(channel), [&] {
      // An error counts as a failure only if none was recorded before and it is not the
      // cancellation from a grace close. Any other error still ends the read without replacing the
      // first error.
      const bool failed = err != nullptr && !_error && !IsGraceCloseLocked(err);
      // A read of 0 bytes is taken as end of stream.
      if (failed || bytesRead == 0) {
         stream->Close();
         if (failed) {
            FailLocked(err, ReadFailure(channel));
         }
         return false;
      }
      BASALT_ASSERT(bytesRead > 0 && static_cast<unsigned>(bytesRead) <= channel.blockSize);
      BASALT_ASSERT(stream == channel.stream.Get());
      channel.buffer.Append(channel.block, static_cast<unsigned>(bytesRead));
      channel.blockSize =
         NextReadBufferSize(channel.blockSize, channel.maxBlockSize, static_cast<unsigned>(bytesRead));
      // The stream was closed while this read completed: what it brought is kept.
      if (_graceClosed) {
         return false;
      }
      StartReadLocked(channel);
      BASALT_ASSERT(_done < 4);
      return true;
   });
}

void SysCommandExecutor::FailLocked(Basalt::Exception* err, const char* message)
{
   BASALT_ASSERT(IsLocked());
   // Only the first failure is kept, logged and acted on, so the run reports the error that
   // started its end.
   if (_error) {
      return;
   }
   _error.reset(err->Clone());
   LogInternal(GetDefaultLogger(), 3, message);
   // Killing the command lets its exit wait complete, so the run can still end after a failure.
   _cmd->Kill();
}

void SysCommandExecutor::FailWithCurrentLocked(const char* message)
{
   // Must be called from inside a catch handler: the bare throw rethrows the exception being
   // handled, and each kind is turned into a Basalt::Exception for FailLocked.
   try {
      throw;
   } catch (Basalt::Exception& e) {
      FailLocked(&e, message);
   } catch (const std::exception& e) {
      Basalt::Exception failure(e.what(), __FILE__, __LINE__);
      FailLocked(&failure, message);
   } catch (...) {
      Basalt::Exception failure("Unknown exception", __FILE__, __LINE__);
      FailLocked(&failure, message);
   }
}

bool SysCommandExecutor::IsGraceCloseLocked(Basalt::Exception* err) const
{
   // True only for a cancellation seen after the grace timer has closed the streams.
   return _graceClosed && dynamic_cast<Basalt::CanceledException*>(err) != nullptr;
}

void SysCommandExecutor::ScheduleGraceLocked()
{
   BASALT_ASSERT(IsLocked());
   // Read from configuration at each scheduling, with DefaultPipeGraceSeconds as the default.
   const uint32_t seconds = Config::GetUint(DefaultPipeGraceSeconds, "sysCommand.pipeGraceSeconds", nullptr);
   // A new gate for each schedule; it points at this executor until End closes it.
   auto grace = std::make_shared<GraceGate>();
   grace->executor = this;
   _grace = grace;
   // The timer holds the gate, not the executor, and carries this run's number. The delay is the
   // seconds times 1,000,000, computed in 64 bits: 2 seconds gives 2,000,000.
   Basalt::System::GetEventService()->Schedule([grace, run = _run] { grace->Fire(run); },
                                               static_cast<int64_t>(seconds) * 1'000'000, _graceItem);
   LogInternal(GetDefaultLogger(), 7,
               "SysCommandExecutor: Streams still open after the process exited; closing them in %1 seconds",
               seconds);
}

void SysCommandExecutor::GraceExpired(uint64_t run)
{
   MutexLocker locker(GetMutex());
   // The timer may fire after its run has ended or a new one has begun; it then leaves the
   // executor alone.
   if (run != _run || _done == -1) {
      return;
   }
   LogInternal(GetDefaultLogger(), 4,
               "SysCommandExecutor: Streams still open after the process exited - closing them, keeping what was read");
   // Set before closing, so the cancellations the closed streams report are treated as grace
   // closes rather than failures, and reads stop after keeping what they brought.
   _graceClosed = true;
   if (_writing) {
      _stdinStream->Close();
   }
   for (OutputChannel* channel : {&_stdout, &_stderr}) {
      if (channel->reading) {
         channel->stream->Close();
      }
   }
}

SysCommandExecutor::Ending SysCommandExecutor::FinishActivityLocked()
{
   BASALT_ASSERT(IsLocked());
   ++_done;
   BASALT_ASSERT(_done <= 4);
   Ending ending;
   // Four endings make a run: the stdin write, the stderr read, the stdout read and the exit wait.
   if (_done < 4) {
      return ending;
   }
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Completing execution");
   // GuardedCall keeps a failure to release the streams from stopping the completion.
   GuardedCall(GetDefaultLogger(), "SysCommandExecutor: releasing the command's streams",
               [this] { _cmd->ReleaseResources(); });
   ending.due = true;
   // Moved out under the lock, so that End can use them after a new Start may already be using the
   // executor's fields.
   ending.onDone = std::move(_onDone);
   ending.grace = std::move(_grace);
   ending.graceItem = std::move(_graceItem);
   ReturnToIdleLocked();
   return ending;
}

void SysCommandExecutor::End(Ending& ending)
{
   // Cancel stops a pending timer, and Close then waits out a Fire already inside GraceExpired, so
   // no timer reaches the executor once the callback may destroy it.
   if (ending.grace) {
      ending.graceItem->Cancel();
      ending.grace->Close();
   }
   if (ending.onDone.IsNull()) {
      return;
   }
   // On a pool thread: the callback may block (run another command and wait for it), which on an
   // event thread would hold up the completions of every command in the process. Nothing touches
   // the executor after the call: the callback may destroy it.
   Basalt::System::GetThreadPool()->QueueWork([self = this, onDone = std::move(ending.onDone)] {
      GuardedCall(GetDefaultLogger(), "SysCommandExecutor: completion callback", [&] { onDone(self); });
   });
}

void SysCommandExecutor::CheckIdleLocked()
{
   BASALT_ASSERT(IsLocked());
   if (_done != -1) {
      BASALT_THROW(Basalt::InProgressException, "Operation is already in progress");
   }
}

int SysCommandExecutor::GetStatus()
{
   int status = 1;
   if (!_cmd->GetStatus(status)) {
      BASALT_THROW(Basalt::InvalidStateException, "Invalid state");
   }
   return status;
}

Basalt::Exception* SysCommandExecutor::GetError()
{
   MutexLocker locker(GetMutex());
   // Error and output are only readable between runs; during a run these getters throw
   // InProgressException.
   CheckIdleLocked();
   return _error.get();
}

std::string& SysCommandExecutor::GetStdOut(std::string& out)
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stdout.buffer.GetText(out);
}

std::string& SysCommandExecutor::GetStdErr(std::string& out)
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stderr.buffer.GetText(out);
}

std::vector<char>& SysCommandExecutor::GetRawStdOut(std::vector<char>& out)
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stdout.buffer.GetRaw(out);
}

std::vector<char>& SysCommandExecutor::GetRawStdErr(std::vector<char>& out)
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stderr.buffer.GetRaw(out);
}

uint64_t SysCommandExecutor::GetDroppedStdOut()
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stdout.buffer.Dropped();
}

uint64_t SysCommandExecutor::GetDroppedStdErr()
{
   MutexLocker locker(GetMutex());
   CheckIdleLocked();
   return _stderr.buffer.Dropped();
}

} // namespace Dr
