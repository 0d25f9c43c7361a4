#include <common/sysCommand/sysCommandExecutor.h>

#include <common/config.h>
#include <common/guardedCall.h>
#include <common/sysCommand/sysCommandBase.h>

#include <basalt/eventService.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>

#include <climits>
#include <condition_variable>
#include <mutex>

namespace Dr {

using Basalt::Service::GetDefaultLogger;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using Basalt::System::Stream;
using Basalt::System::SysCommand;

namespace {

constexpr unsigned InitialStdOutBufSize = 4096 + 1;
constexpr unsigned InitialStdErrBufSize = 1024 + 1;
constexpr uint32_t DefaultPipeGraceSeconds = 2;

// What Execute waits on.
class SysCommandExecuteCb : public Basalt::System::WaitableObjectImpl, public Basalt::ObjectImpl {
public:
   bool done = false;
};

} // namespace

// Between the grace timer and the executor: the timer reaches the executor only through here, so
// that completion can make sure no timer is still inside it before the executor may go away.
struct SysCommandExecutor::GraceGate {
   std::mutex mutex;
   std::condition_variable idle;
   SysCommandExecutor* executor = nullptr;
   bool running = false;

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
      target->GraceExpired(run);
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      idle.notify_all();
   }

   void Close()
   {
      std::unique_lock<std::mutex> lock(mutex);
      executor = nullptr;
      idle.wait(lock, [this] { return !running; });
   }
};

SysCommandExecutor::SysCommandExecutor(SysCommand* cmd, unsigned maxOutputBytes)
   : _cmd(cmd),
     _base(dynamic_cast<SysCommandBase*>(cmd)),
     _stdout(maxOutputBytes, InitialStdOutBufSize, MAX_STDOUT_BUF_SIZE),
     _stderr(maxOutputBytes, InitialStdErrBufSize, MAX_STDERR_BUF_SIZE)
{
   BASALT_ASSERT(cmd!=0);
   BASALT_ASSERT(_base != nullptr);
}

SysCommandExecutor::~SysCommandExecutor()
{
   BASALT_ASSERT(_done == -1);
}

void SysCommandExecutor::Start(const DoneFunctor& onDone, const std::string& input, bool mergeStderr,
                               int timeoutSeconds)
{
   MutexLocker locker(GetMutex());
   if (_done != -1) {
      BASALT_THROW(Basalt::InProgressException, "Operation is already in progress");
   }
   // A stream transfer counts its bytes in an int.
   if (input.size() > static_cast<size_t>(INT_MAX)) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Input too large");
   }
   _done = 0;
   _onDone = onDone;
   _input = input;
   _error.reset();
   _graceClosed = false;
   ++_run;
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Invoking command");
   if (!_cmd->Invoke(mergeStderr)) {
      // Nothing was scheduled: the executor is idle again.
      _done = -1;
      _onDone.Clear();
      throw Basalt::Exception(_cmd->GetLastError(), __FILE__, __LINE__);
   }
   StartRunLocked(mergeStderr, timeoutSeconds);
}

void SysCommandExecutor::StartRunLocked(bool mergeStderr, int timeoutSeconds)
{
   BASALT_ASSERT(IsLocked());
   if (!mergeStderr) {
      _cmd->GetReadStream(SysCommand::STDERR, _stderr.stream);
      BASALT_ASSERT(_stderr.stream);
   }
   _cmd->GetReadStream(SysCommand::STDOUT, _stdout.stream);
   BASALT_ASSERT(_stdout.stream);
   _cmd->GetWriteStream(_stdinStream);
   BASALT_ASSERT(_stdinStream);

   if (_input.empty()) {
      _stdinStream->Close();
      ++_done;
   } else {
      _writing = true;
      _stdinStream->Write(_input.data(), static_cast<int>(_input.size()),
                          [this](Stream* stream, Basalt::Exception* err) { WriteCb(stream, err); });
      LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Stdin write scheduled");
   }
   if (mergeStderr) {
      ++_done;
   } else {
      StartReadLocked(_stderr);
      LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Stderr read scheduled");
   }
   StartReadLocked(_stdout);
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Stdout read scheduled");
   const bool waiting = _base->AsyncWaitForExit(
      [this](SysCommand* cmd, Basalt::Exception* err) { WaitCb(cmd, err); }, timeoutSeconds);
   BASALT_ASSERT(waiting);
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: WaitForExit scheduled");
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
   try {
      SysCommandExecuteCb completion;
      Start(
         [&completion](SysCommandExecutor*) {
            completion.Lock();
            completion.done = true;
            completion.NotifyAll();
            completion.Unlock();
         },
         input, mergeStderr, timeoutSeconds);
      completion.Lock();
      while (!completion.done) {
         BASALT_ASSERT(completion.IsLocked());
         completion.Wait();
         BASALT_ASSERT(completion.IsLocked());
      }
      completion.Unlock();
   } catch (...) {
      LogException(GetDefaultLogger(), "SysCommandExecutor::Execute:");
      throw;
   }
}

void SysCommandExecutor::WriteCb(Stream* stream, Basalt::Exception* err)
{
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Write returned");
   Lock();
   if (err != nullptr && !IsGraceCloseLocked(err)) {
      FailLocked(err, "SysCommand failed while writing to stdin - killing it.");
   }
   stream->Close();
   _writing = false;
   FinishActivityAndUnlock();
}

void SysCommandExecutor::WaitCb(SysCommand* cmd, Basalt::Exception* err)
{
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: WaitForExit returned");
   Lock();
   BASALT_ASSERT(cmd == _cmd.Get());
   if (err != nullptr) {
      FailLocked(err, "SysCommand failed to return an exit code - killing it.");
   }
   // Something the command started may still hold its streams open, and may never let go.
   if (_writing || _stdout.reading || _stderr.reading) {
      ScheduleGraceLocked();
   }
   FinishActivityAndUnlock();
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
   Lock();
   const bool failed = err != nullptr && !_error && !IsGraceCloseLocked(err);
   if (failed || bytesRead == 0) {
      stream->Close();
      if (failed) {
         FailLocked(err, &channel == &_stdout ? "SysCommand failed while reading from stdout - killing it."
                                              : "SysCommand failed while reading from stderr - killing it.");
      }
      channel.reading = false;
      FinishActivityAndUnlock();
      return;
   }
   BASALT_ASSERT(bytesRead > 0 && static_cast<unsigned>(bytesRead) <= channel.blockSize);
   BASALT_ASSERT(stream == channel.stream.Get());
   channel.buffer.Append(channel.block, static_cast<unsigned>(bytesRead));
   channel.blockSize = NextReadBufferSize(channel.blockSize, channel.maxBlockSize, static_cast<unsigned>(bytesRead));
   if (_graceClosed) {
      // The stream was closed while this read completed: what it brought is kept.
      channel.reading = false;
      FinishActivityAndUnlock();
      return;
   }
   StartReadLocked(channel);
   BASALT_ASSERT(_done<4);
   Unlock();
}

void SysCommandExecutor::FailLocked(Basalt::Exception* err, const char* message)
{
   BASALT_ASSERT(IsLocked());
   if (_error) {
      return;
   }
   _error.reset(err->Clone());
   LogInternal(GetDefaultLogger(), 3, message);
   _cmd->Kill();
}

bool SysCommandExecutor::IsGraceCloseLocked(Basalt::Exception* err) const
{
   return _graceClosed && dynamic_cast<Basalt::CanceledException*>(err) != nullptr;
}

void SysCommandExecutor::ScheduleGraceLocked()
{
   BASALT_ASSERT(IsLocked());
   const uint32_t seconds = Config::GetUint(DefaultPipeGraceSeconds, "sysCommand.pipeGraceSeconds", nullptr);
   auto grace = std::make_shared<GraceGate>();
   grace->executor = this;
   _grace = grace;
   Basalt::System::GetEventService()->Schedule([grace, run = _run] { grace->Fire(run); },
                                               static_cast<int64_t>(seconds) * 1'000'000, _graceItem);
   LogInternal(GetDefaultLogger(), 7,
               "SysCommandExecutor: Streams still open after the process exited; closing them in %1 seconds",
               seconds);
}

void SysCommandExecutor::GraceExpired(uint64_t run)
{
   MutexLocker locker(GetMutex());
   if (run != _run || _done == -1) {
      return;
   }
   LogInternal(GetDefaultLogger(), 4,
               "SysCommandExecutor: Streams still open after the process exited - closing them, keeping what was read");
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

void SysCommandExecutor::FinishActivityAndUnlock()
{
   BASALT_ASSERT(IsLocked());
   ++_done;
   BASALT_ASSERT(_done <= 4);
   if (_done < 4) {
      Unlock();
      return;
   }
   LogInternal(GetDefaultLogger(), 7, "SysCommandExecutor: Completing execution");
   _cmd->ReleaseResources();
   const DoneFunctor onDone = std::move(_onDone);
   _onDone.Clear();
   const std::shared_ptr<GraceGate> grace = std::move(_grace);
   const Basalt::Ref<Basalt::System::ScheduledItem> graceItem = std::move(_graceItem);
   _done = -1;
   Unlock();
   if (grace) {
      graceItem->Cancel();
      grace->Close();
   }
   // Nothing touches the executor after this call: the callback may destroy it.
   if (!onDone.IsNull()) {
      GuardedCall(GetDefaultLogger(), "SysCommandExecutor: completion callback", [&] { onDone(this); });
   }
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

} // namespace Dr
