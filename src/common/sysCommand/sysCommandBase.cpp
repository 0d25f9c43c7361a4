/*
 * Implements the platform-independent half of a child-process command. It keeps the command,
 * arguments, environment and working directory under the object's mutex, and hands real I/O,
 * closing, blocking mode and signals to the *Int hooks. Each stream has its own lock to serialize
 * readers and writers. When output is merged, stdout and stderr share one lock, one EOF flag and
 * one line buffer. Write, Kill and Interrupt require the SC_RUNNING state set through ChangeState,
 * and GetStatus requires a finished run after Invoke. The last-error text has its own mutex, so it
 * can be set while the object or a stream lock is held.
 */
#include <common/sysCommand/sysCommandBase.h>

#include <basalt/runTimeFailure.h>
#include <basalt/stringUtil.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>

namespace Dr {

using Basalt::System::MutexLocker;

const char* const SysCommandBase::sDefaultWorkingDir = ".";
const char* const SysCommandBase::sNoError = "n/a";

namespace {

// Holds one stream's lock for the scope.
class BASALT_SCOPED_CAPABILITY StreamLocker {
public:
   explicit StreamLocker(Basalt::System::LockableObject& lock) BASALT_ACQUIRE(lock) : _lock(lock) { _lock.Lock(); }
   ~StreamLocker() BASALT_RELEASE() { _lock.Unlock(); }
   // Copying is deleted so that each lock taken by the constructor is released exactly once by the
   // destructor.
   StreamLocker(const StreamLocker&) = delete;
   StreamLocker& operator=(const StreamLocker&) = delete;

private:
   Basalt::System::LockableObject& _lock;
};

// The same text goes to SetLastError and to the thrown exception, so callers that catch and
// callers that poll see one message.
std::string CommandTooLong(unsigned limit)
{
   return "command must be less than " + std::to_string(limit) + " characters";
}

bool IsOutputStream(Basalt::System::SysCommand::CommandStream stream)
{
   // Relies on enum order: every value from STDOUT through STDOUT_STDERR counts as output, and
   // STDIN falls outside the range.
   return stream >= Basalt::System::SysCommand::STDOUT && stream <= Basalt::System::SysCommand::STDOUT_STDERR;
}

std::string TypeName(const std::type_info& type)
{
   int status = 0;
   // __cxa_demangle returns malloc'd memory, so the unique_ptr frees it with std::free; on a
   // nonzero status the mangled name is returned instead.
   std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         &std::free);
   return status == 0 && demangled ? demangled.get() : type.name();
}

// An unknown state is written into the caller's string, so the returned pointer lives as long as
// that string; state 7 yields "7".
const char* StateName(int state, std::string& number)
{
   switch (state) {
   case SysCommandBase::SC_IDLE:
      return "SC_IDLE";
   case SysCommandBase::SC_RUNNING:
      return "SC_RUNNING";
   default:
      number = std::to_string(state);
      return number.c_str();
   }
}

} // namespace

void SysCommandBase::SetCommand(const std::string& command)
{
   MutexLocker locker(GetMutex());
   const unsigned limit = GetMaxCommandLength();
   // The check is strict, so a command exactly at the limit is accepted; the error is recorded
   // before the throw so GetLastError matches it.
   if (command.size() > limit) {
      SetLastError(CommandTooLong(limit));
      BASALT_THROW(Basalt::InvalidArgumentException, CommandTooLong(limit));
   }
   _command = command;
}

void SysCommandBase::ParseRawCommand(const std::string& rawCommand)
{
   std::vector<std::string> words = Basalt::StringUtil::ParseShellCommand(rawCommand);
   // Input that parses to no words leaves the stored command and arguments untouched.
   if (words.empty()) {
      return;
   }
   MutexLocker locker(GetMutex());
   // The command is stored before the length check, so a throw leaves the new command with the old
   // arguments.
   _command = words.front();
   const unsigned limit = GetMaxCommandLength();
   // The limit applies to the whole raw string, arguments included.
   if (rawCommand.size() > limit) {
      SetLastError(CommandTooLong(limit));
      BASALT_THROW(Basalt::InvalidArgumentException, CommandTooLong(limit));
   }
   // For "ls -l /tmp" the command becomes "ls" and the arguments {"-l", "/tmp"}; the words are
   // moved rather than copied.
   _arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
}

std::string SysCommandBase::GetCommand()
{
   MutexLocker locker(GetMutex());
   return _command;
}

void SysCommandBase::SetArguments(const std::vector<std::string>& arguments)
{
   MutexLocker locker(GetMutex());
   _arguments = arguments;
}

std::vector<std::string> SysCommandBase::GetArguments()
{
   MutexLocker locker(GetMutex());
   return _arguments;
}

void SysCommandBase::SetEnvironment(const std::vector<std::string>& environment)
{
   MutexLocker locker(GetMutex());
   _environment = environment;
}

std::vector<std::string> SysCommandBase::GetEnvironment()
{
   MutexLocker locker(GetMutex());
   return _environment;
}

void SysCommandBase::SetWorkingDirectory(const std::string& directory)
{
   MutexLocker locker(GetMutex());
   _workingDirectory = directory;
}

std::string SysCommandBase::GetWorkingDirectory()
{
   MutexLocker locker(GetMutex());
   return _workingDirectory;
}

bool SysCommandBase::Write(const std::string& data)
{
   // State is checked before the stdin lock is taken; the lock only serializes concurrent writers.
   if (GetProcState() != SC_RUNNING) {
      SetLastError("Write() can't be called unless Invoke() returned true");
      return false;
   }
   StreamLocker streamLock(*GetLock(STDIN));
   return WriteInt(data);
}

std::string SysCommandBase::Read(CommandStream stream, int bufsize, bool readAll)
{
   if (!IsOutputStream(stream)) {
      SetLastError("invalid argument stream");
      return std::string();
   }
   if (bufsize < 1) {
      SetLastError("invalid argument bufsize");
      return std::string();
   }
   StreamLocker streamLock(*GetLock(stream));
   std::unique_ptr<char[]> buf(new char[bufsize]);
   int total = 0;
   // At most bufsize bytes are gathered; without readAll exactly one ReadInt call is made.
   while (total < bufsize && !EofFlag(stream).load()) {
      int got = 0;
      const bool ok = ReadInt(stream, buf.get() + total, bufsize - total, got);
      total += got;
      // A non-blocking stream has nothing more for now; a blocking one fails only for good, so
      // trying again would spin.
      if (!readAll || !ok) {
         break;
      }
   }
   // The result stops at the first NUL byte: if 5 bytes "ab\0cd" were read, "ab" is returned.
   return std::string(buf.get(), ::strnlen(buf.get(), static_cast<size_t>(total)));
}

std::string SysCommandBase::ReadLn(CommandStream stream)
{
   if (!IsOutputStream(stream)) {
      SetLastError("Invalid argument");
      return std::string();
   }
   StreamLocker streamLock(*GetLock(stream));
   // The buffer is chosen by which EOF flag the stream maps to, so merged stdout and stderr share
   // buffer 0 and unmerged stderr uses buffer 1.
   std::string& line = _lineBuffers[&EofFlag(stream) == &_eof[0] ? 0 : 1];
   if (!ReadIntoLineLocked(stream, line, GetBlockingStateInt(stream))) {
      return std::string();
   }
   // Hands out the finished line, including its trailing '\n', and leaves the buffer empty for the
   // next call.
   return std::exchange(line, std::string());
}

// False when a non-blocking stream has no more bytes for now: the partial line waits in line.
bool SysCommandBase::ReadIntoLineLocked(CommandStream stream, std::string& line, bool blocking)
{
   // The caller must already hold this stream's lock.
   BASALT_ASSERT(GetLock(stream)->IsLocked());
   // Reading one byte per call means nothing past the newline is ever consumed.
   while ((line.empty() || line.back() != '\n') && !EofFlag(stream).load()) {
      char byte = 0;
      int got = 0;
      if (ReadInt(stream, &byte, 1, got)) {
         line.append(&byte, static_cast<size_t>(got));
      } else if (!blocking && !EofFlag(stream).load()) {
         return false;
      } else {
         // A blocking stream fails only for good: hand out what there is.
         break;
      }
   }
   return true;
}

void SysCommandBase::CloseStream(CommandStream stream)
{
   if (stream < STDIN || stream > STDOUT_STDERR) {
      SetLastError("invalid argument stream");
      BASALT_THROW(Basalt::InvalidArgumentException, "invalid argument stream");
   }
   CloseStreamInt(stream);
}

bool SysCommandBase::EndOfStream(CommandStream stream)
{
   return EofFlag(stream).load();
}

void SysCommandBase::SetEndOfStream(CommandStream stream, bool eof)
{
   EofFlag(stream).store(eof);
}

std::atomic<bool>& SysCommandBase::EofFlag(CommandStream stream)
{
   if (!IsOutputStream(stream)) {
      BASALT_THROW(Basalt::InvalidArgumentException, "invalid argument stream");
   }
   // Only unmerged STDERR uses _eof[1]; STDOUT, STDOUT_STDERR and merged STDERR all share _eof[0].
   return stream == STDERR && !IsMerged() ? _eof[1] : _eof[0];
}

bool SysCommandBase::IsDone()
{
   // Also true before any Invoke, while the state is still idle.
   return GetProcState() != SC_RUNNING;
}

bool SysCommandBase::GetStatus(int& status)
{
   MutexLocker locker(GetMutex());
   if (_procState == SC_RUNNING) {
      SetLastError("Child process currently executing, call WaitForExit() instead");
      return false;
   }
   if (!_invokeCalled) {
      SetLastError("Call Invoke() first");
      return false;
   }
   status = _exitStatus;
   return true;
}

bool SysCommandBase::Kill()
{
   return SignalRunning("Kill() can't be called unless Invoke returned true", [this] { return KillInt(); });
}

bool SysCommandBase::Interrupt(int signo)
{
   return SignalRunning("Interrupt() can't be called unless Invoke returned true",
                        [this, signo] { return InterruptInt(signo); });
}

template <typename Send>
bool SysCommandBase::SignalRunning(const char* notRunning, Send send)
{
   // The mutex is held across both the check and the send, and ChangeState takes the same mutex,
   // so the state cannot leave SC_RUNNING in between.
   MutexLocker locker(GetMutex());
   if (_procState != SC_RUNNING) {
      SetLastError(notRunning);
      return false;
   }
   return send();
}

std::string SysCommandBase::GetLastError()
{
   std::lock_guard<std::mutex> lock(_lastErrorMutex);
   return _lastError;
}

void SysCommandBase::SetLastError(const std::string& text)
{
   std::lock_guard<std::mutex> lock(_lastErrorMutex);
   _lastError = text;
}

void SysCommandBase::SetLastErrorKeepingPrevious(const std::string& prefix)
{
   std::lock_guard<std::mutex> lock(_lastErrorMutex);
   // With a previous error "timeout" and prefix "Kill failed", the result is "Kill failed:
   // timeout".
   _lastError = prefix + ": " + _lastError;
}

void SysCommandBase::ReleaseResources()
{
   MutexLocker locker(GetMutex());
   ReleaseResourcesInt();
}

void SysCommandBase::SetBlockingState(CommandStream stream, bool blocking)
{
   StreamLocker streamLock(*GetLock(stream));
   SetBlockingStateInt(stream, blocking);
}

bool SysCommandBase::GetBlockingState(CommandStream stream)
{
   StreamLocker streamLock(*GetLock(stream));
   return GetBlockingStateInt(stream);
}

bool SysCommandBase::ChangeState(int from, int to)
{
   MutexLocker locker(GetMutex());
   // Acts as compare-and-set; from == -1 skips the comparison and sets the state unconditionally.
   if (from != -1 && _procState != from) {
      return false;
   }
   _procState = to;
   return true;
}

int SysCommandBase::GetProcState()
{
   MutexLocker locker(GetMutex());
   return _procState;
}

Basalt::System::LockableObject* SysCommandBase::GetLock(CommandStream stream)
{
   if (stream < STDIN || stream > STDOUT_STDERR) {
      BASALT_THROW(Basalt::InvalidArgumentException, "invalid argument stream");
   }
   // With merged output, every output stream maps to the STDOUT lock, so STDOUT_STDERR is only
   // valid in that case.
   if (stream != STDIN && IsMerged()) {
      return &_streamLocks[STDOUT];
   }
   if (stream == STDOUT_STDERR) {
      BASALT_THROW(Basalt::InvalidArgumentException, "invalid argument stream");
   }
   // The enum value indexes _streamLocks directly.
   return &_streamLocks[stream];
}

std::string SysCommandBase::ToString() const
{
   auto* self = const_cast<SysCommandBase*>(this);
   // Callers may log the object while they hold its lock.
   const bool locked = self->IsLocked();
   if (!locked) {
      // The object is unlocked at the end only if this call locked it.
      self->Lock();
   }
   char address[32];
   std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
   std::string number;
   const auto flag = [](bool value) { return value ? "true" : "false"; };
   std::string text = "OBJ: " + TypeName(typeid(*this)) + " @" + address + " { " + "_eof[0](" + flag(_eof[0].load()) +
                      "), _eof[1](" + flag(_eof[1].load()) + "), _invokeCalled(" + flag(_invokeCalled) +
                      "), _timesRun(" + std::to_string(_timesRun) + "), _ioxs(" + std::to_string(_ioxs.load()) +
                      "), _cantSignal(" + std::to_string(_cantSignal.load()) + "), _bytesRX(" +
                      std::to_string(_bytesRX.load()) + "), _bytesTX(" + std::to_string(_bytesTX.load()) +
                      "), _procState(" + StateName(_procState, number) + "), _lastError(" + self->GetLastError() +
                      ") }";
   if (!locked) {
      self->Unlock();
   }
   return text;
}

} // namespace Dr
