#include <common/sysCommand/sysCommandLine.h>

#include <basalt/asioContext.h>

#include <common/guardedCall.h>
#include <common/sysCommand/cmdPipe.h>

#include <basalt/clock.h>
#include <basalt/eventService.h>
#include <basalt/fileIo.h>
#include <basalt/runTimeFailure.h>
#include <basalt/runtimeThread.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using Basalt::System::UniqueFd;

namespace {

constexpr int64_t MicrosPerSecond = 1'000'000;
// What a child that never got to its program exits with.
constexpr int ChildSetupFailed = 127;

const char* const InitializationError = "Initialization Error  - Resource issues during object construction";
const char* const WaitInitializationError = "Initialization Error - Resource issues during object construction";
const char* const NotInvoked = "Invoke() was not called or did not complete";

std::string ErrorText(const char* call, int code)
{
   return std::string("Error: ") + call + ", code: " + std::to_string(code) +
          ", detail: " + std::system_category().message(code);
}

bool IsExecutableFile(const std::string& path)
{
   struct stat status {};
   return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string Absolute(const std::string& path)
{
   if (path.front() == '/') {
      return path;
   }
   char cwd[PATH_MAX];
   return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// The executable the command names, as an absolute path; empty when there is none. A command
// without a slash is looked for along PATH.
std::string ResolveExecutable(const std::string& command)
{
   if (command.empty()) {
      return std::string();
   }
   if (command.find('/') != std::string::npos) {
      return IsExecutableFile(command) ? Absolute(command) : std::string();
   }
   const char* path = ::getenv("PATH");
   const std::string directories = path != nullptr ? path : "/bin:/usr/bin";
   for (size_t begin = 0; begin <= directories.size();) {
      size_t end = directories.find(':', begin);
      if (end == std::string::npos) {
         end = directories.size();
      }
      const std::string directory = end > begin ? directories.substr(begin, end - begin) : ".";
      const std::string candidate = directory + "/" + command;
      if (IsExecutableFile(candidate)) {
         return Absolute(candidate);
      }
      begin = end + 1;
   }
   return std::string();
}

int ExitCodeOf(const siginfo_t& info)
{
   // A shell reports a death by signal N as 128 + N.
   return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// What the child tells the parent through the report pipe when it cannot run the program.
struct ChildReport {
   enum Step : int { Streams, Directory, Exec } step;
   int error;
};

const char* StepCall(ChildReport::Step step)
{
   switch (step) {
   case ChildReport::Streams:
      return "dup2";
   case ChildReport::Directory:
      return "chdir";
   case ChildReport::Exec:
      break;
   }
   return "execve";
}

// Everything the child needs, made before the fork: between fork and exec the child may only make
// async-signal-safe calls.
struct ChildSetup {
   const char* path;
   char* const* argv;
   char* const* envp;
   const char* directory; // null: stay in the parent's
   int streams[3];        // the child's ends for standard input, output and error
   int reportFd;          // write end of the report pipe
};

[[noreturn]] void ReportAndExit(int reportFd, ChildReport::Step step, int error)
{
   const ChildReport report{step, error};
   [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &report, sizeof report);
   ::_exit(ChildSetupFailed);
}

// The child needs none of the fork handlers (it never allocates) and they walk every malloc
// arena, so it starts without them; the sanitizers' runtimes, though, keep their own state
// consistent through the fork they intercept.
pid_t ForkChild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   return ::fork();
#else
   return ::_Fork();
#endif
}

[[noreturn]] void RunChild(const ChildSetup& setup)
{
   // A group of its own first, so that killing the group reaches everything the program starts.
   ::setpgid(0, 0);
   // This process ignores SIGPIPE and its threads may block signals: the program starts clean.
   ::signal(SIGPIPE, SIG_DFL);
   sigset_t none;
   ::sigemptyset(&none);
   ::sigprocmask(SIG_SETMASK, &none, nullptr);
   int streams[3] = {setup.streams[0], setup.streams[1], setup.streams[2]};
   // Out of the way of 0..2 first, so that one dup2 never overwrites another's source.
   for (int& fd : streams) {
      if (fd < 3) {
         fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      }
   }
   for (int target = 0; target < 3; ++target) {
      if (::dup2(streams[target], target) < 0) {
         ReportAndExit(setup.reportFd, ChildReport::Streams, errno);
      }
   }
   // Descriptors that other code opened without close-on-exec stay out of the program.
   ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
   if (setup.directory != nullptr && ::chdir(setup.directory) != 0) {
      ReportAndExit(setup.reportFd, ChildReport::Directory, errno);
   }
   ::execve(setup.path, setup.argv, setup.envp);
   ReportAndExit(setup.reportFd, ChildReport::Exec, errno);
}

// A pipe whose ends are both close-on-exec and blocking.
struct PlainPipe {
   PlainPipe()
   {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
         const int code = errno;
         BASALT_THROW(Basalt::SystemException, std::system_category().message(code), code);
      }
      read.Reset(ends[0]);
      write.Reset(ends[1]);
   }
   UniqueFd read;
   UniqueFd write;
};

// A forked child that has not been handed over yet: unless released, it is killed and reaped,
// whether it is still setting up, already runs its program or has exited. It is not reaped before
// the kill, so the signal cannot reach a process that reused its number.
class HeldChild {
public:
   explicit HeldChild(pid_t pid) : _pid(pid) {}
   ~HeldChild()
   {
      if (_pid < 0) {
         return;
      }
      ::kill(_pid, SIGKILL);
      while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
   }
   HeldChild(const HeldChild&) = delete;
   HeldChild& operator=(const HeldChild&) = delete;

   pid_t Release() { return std::exchange(_pid, -1); }

private:
   pid_t _pid;
};

// Reads the child's report: false with nothing in report once the program runs (the report pipe
// closed on exec).
bool ReadReport(int reportFd, ChildReport& report)
{
   ssize_t got;
   while ((got = ::read(reportFd, &report, sizeof report)) < 0 && errno == EINTR) {
   }
   return got == static_cast<ssize_t>(sizeof report);
}

} // namespace

// Watches one child through its pidfd on the event service and reaps it as soon as it exits, so
// that no exited child is left behind whoever still wants to hear of it.
class ExitWatch : public Basalt::ObjectImpl {
public:
   using Listener = Basalt::Functor<void(int code)>;

   ExitWatch(pid_t pid, int pidfd) : _pid(pid), _pidfd(Basalt::System::GetIoContext(), pidfd) {}

   void Arm()
   {
      // The exit is heard for whoever started the command.
      _pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [self = Ref<ExitWatch>(this), context = Ref<Basalt::Object>(Basalt::System::GetThreadContext())](
                           const boost::system::error_code&) {
                           Basalt::System::ThreadContextScope scope(context.Get());
                           self->OnReadable();
                        });
   }

   // The one listener of the exit, called on an event thread with the exit code.
   void SetListener(Listener listener)
   {
      MutexLocker locker(_mutex);
      if (!_exited) {
         _listener = std::move(listener);
         return;
      }
      Basalt::System::GetEventService()->Post([listener = std::move(listener), code = _code] { listener(code); });
   }

   // True exactly when the listener will not be called.
   bool CancelListener()
   {
      MutexLocker locker(_mutex);
      const bool pending = !_listener.IsNull();
      _listener.Clear();
      return pending;
   }

   // Waits on the process clock until the child is reaped; -1 waits without limit.
   bool WaitExited(int64_t timeoutMicros, int& code)
   {
      MutexLocker locker(_mutex);
      const int64_t deadline = Basalt::System::DeadlineAfter(timeoutMicros);
      while (!_exited) {
         if (timeoutMicros < 0) {
            _exitedCondition.Wait(_mutex);
         } else if (!_exitedCondition.WaitUntil(_mutex, deadline) && !_exited) {
            return false;
         }
      }
      code = _code;
      return true;
   }

   // Signals the child, or its whole process group, only while the child is not reaped: until
   // then neither its number nor its group's can belong to another process. ESRCH once it has
   // been reaped.
   int Signal(int signo, bool wholeGroup)
   {
      MutexLocker locker(_mutex);
      if (_exited) {
         return ESRCH;
      }
      const long result = wholeGroup ? ::kill(-_pid, signo)
                                     : ::syscall(SYS_pidfd_send_signal, _pidfd.native_handle(), signo, nullptr, 0);
      return result == 0 ? 0 : errno;
   }

private:
   void OnReadable()
   {
      Listener listener;
      {
         // Reaped under the lock, so that Signal never sees a reaped child as running.
         MutexLocker locker(_mutex);
         siginfo_t info{};
         if (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG) != 0) {
            // Somebody else reaped it: the exit happened, its code is lost.
            info.si_pid = _pid;
            info.si_code = CLD_EXITED;
            info.si_status = 1;
         }
         if (info.si_pid == 0) {
            Arm();
            return;
         }
         boost::system::error_code ignored;
         _pidfd.close(ignored);
         _exited = true;
         _code = ExitCodeOf(info);
         listener = std::move(_listener);
         _listener.Clear();
         _exitedCondition.Broadcast();
      }
      if (!listener.IsNull()) {
         listener(_code);
      }
   }

   const pid_t _pid;
   boost::asio::posix::stream_descriptor _pidfd;
   Basalt::System::Mutex _mutex;
   Basalt::System::Condition _exitedCondition;
   bool _exited = false;
   int _code = 1;
   Listener _listener;
};

// The pipes and argument vectors of one start.
struct SysCommandLinePosix::Launch {
   Launch(const std::string& command, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, bool merged)
      : arguments(1, command), merged(merged)
   {
      this->arguments.insert(this->arguments.end(), arguments.begin(), arguments.end());
      for (std::string& argument : this->arguments) {
         argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      this->environment = environment;
      if (this->environment.empty()) {
         envp = environ;
      } else {
         for (std::string& entry : this->environment) {
            ownEnvp.push_back(entry.data());
         }
         ownEnvp.push_back(nullptr);
         envp = ownEnvp.data();
      }
      input.Create(false);
      output.Create(true);
      if (!merged) {
         error.Create(true);
      }
   }

   std::vector<std::string> arguments;
   const bool merged;
   std::vector<char*> argv;
   std::vector<std::string> environment;
   std::vector<char*> ownEnvp;
   char** envp = nullptr;
   CmdPipe input;
   CmdPipe output;
   CmdPipe error; // not made while merged
   PlainPipe report;
};

SysCommandLinePosix::SysCommandLinePosix()
{
   for (char** entry = environ; *entry != nullptr; ++entry) {
      _environment.emplace_back(*entry);
   }
   Basalt::Service::GetDefaultLogger()->CreateChild("SysCommandLinePosix", _logger);
}

SysCommandLinePosix::~SysCommandLinePosix()
{
   MutexLocker locker(GetMutex());
   ReleaseRunLocked();
}

std::string SysCommandLinePosix::QuoteWord(const std::string& word)
{
   std::string quoted;
   quoted.reserve(word.size() + 2);
   for (char c : word) {
      if (c == '\\' || c == '"') {
         quoted += '\\';
      }
      quoted += c;
   }
   return word.find(' ') == std::string::npos ? quoted : '"' + quoted + '"';
}

std::string SysCommandLinePosix::CommandLine(const std::string& command, const std::vector<std::string>& arguments)
{
   std::string line = QuoteWord(command);
   for (const std::string& argument : arguments) {
      line += ' ' + QuoteWord(argument);
   }
   return line;
}

bool SysCommandLinePosix::Invoke(bool mergeStderr)
{
   MutexLocker locker(GetMutex());
   if (_procState == 0) {
      return Failed(InitializationError);
   }
   if (_procState == SC_RUNNING) {
      return Failed("Sequence Error  - Invoke() in process or WaitForExit() not called yet");
   }
   LogInternal(_logger.Get(), 7, "SysCommandLinePosix: Checking command %1", _command);
   const std::string path = ResolveExecutable(_command);
   if (path.empty()) {
      SetLastError("Command not found or is not executable: " + _command);
      LogInternal(_logger.Get(), 3, "Command not found or is not executable: %1", _command);
      _procState = 0;
      return false;
   }
   if (_invokeCalled) {
      ReleaseRunLocked();
   }
   _exitStatus = 1;
   const std::string commandLine = CommandLine(_command, _arguments);
   try {
      Launch launch(_command, _arguments, _environment, mergeStderr);
      LogInternal(_logger.Get(), 7, "SysCommandLinePosix: Prepared command pipes");
      if (!StartChildLocked(launch, path, commandLine)) {
         return false;
      }
   } catch (const std::exception& e) {
      return FailInvoke(commandLine, e.what());
   }
   SetMerged(false);
   SetEndOfStream(STDOUT, false);
   SetEndOfStream(STDERR, false);
   SetMerged(mergeStderr);
   LogInternal(_logger.Get(), 7, "SysCommandLinePosix: Command streams created");
   _procState = SC_RUNNING;
   _invokeCalled = true;
   ++_timesRun;
   _killIssued = false;
   _asyncWaitUsed = false;
   _waitPending = false;
   ++_currentSn; // handlers of an earlier run's wait see that it is over
   return true;
}

bool SysCommandLinePosix::StartChildLocked(Launch& launch, const std::string& path, const std::string& commandLine)
{
   BASALT_ASSERT(IsLocked());
   const bool changeDirectory = !_workingDirectory.empty() && _workingDirectory != sDefaultWorkingDir;
   const ChildSetup setup{path.c_str(),
                          launch.argv.data(),
                          launch.envp,
                          changeDirectory ? _workingDirectory.c_str() : nullptr,
                          {launch.input.GetReadHandle(), launch.output.GetWriteHandle(),
                           launch.merged ? launch.output.GetWriteHandle() : launch.error.GetWriteHandle()},
                          launch.report.write.Get()};
   LogInternal(_logger.Get(), 6, "Starting process: %1", commandLine);
   const pid_t pid = ForkChild();
   if (pid < 0) {
      return FailInvoke(commandLine, ErrorText("fork", errno));
   }
   if (pid == 0) {
      RunChild(setup);
   }
   // The child goes straight on to its program: nothing here has to happen before it runs, and a
   // failure from here on kills and reaps it wherever it is.
   HeldChild child(pid);
   launch.report.write.Reset();
   // Both sides set the group, so that it exists whichever runs first. The child may have run its
   // program already (EACCES) or even exited and wait to be reaped (ESRCH): its own call did it.
   if (::setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
      const std::string error = ErrorText("setpgid", errno);
      SetLastError(error);
      LogInternal(_logger.Get(), 3, "failed to add process to job %1", error);
      _procState = 0;
      return false;
   }
   LogInternal(_logger.Get(), 7, "SysCommandLinePosix: Created process group");
   UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
   if (pidfd.Get() < 0) {
      return FailInvoke(commandLine, ErrorText("pidfd_open", errno));
   }
   Ref<CmdPipeStreamPosix> input(new CmdPipeStreamPosix(launch.input.DuplicateWriteHandle()));
   Ref<CmdPipeStreamPosix> output(new CmdPipeStreamPosix(launch.output.DuplicateReadHandle()));
   Ref<CmdPipeStreamPosix> error = launch.merged
                                      ? output
                                      : Ref<CmdPipeStreamPosix>(new CmdPipeStreamPosix(launch.error.DuplicateReadHandle()));
   ChildReport report{};
   if (ReadReport(launch.report.read.Get(), report)) {
      return FailInvoke(commandLine, ErrorText(StepCall(report.step), report.error));
   }
   // The child stays held until it is watched: a failure before that kills it.
   Ref<ExitWatch> watch(new ExitWatch(pid, pidfd.Get()));
   pidfd.Release();
   watch->Arm();
   child.Release();
   _exitWatch = std::move(watch);
   std::lock_guard<std::mutex> handles(_handleLock);
   _stdin = std::move(input);
   _stdout = std::move(output);
   _stderr = std::move(error);
   return true;
}

bool SysCommandLinePosix::Failed(const std::string& error)
{
   SetLastError(error);
   LogInternal(_logger.Get(), 3, error);
   return false;
}

bool SysCommandLinePosix::FailInvoke(const std::string& commandLine, const std::string& error)
{
   SetLastError(error);
   LogInternal(_logger.Get(), 3, "process: '%1' failed %2", commandLine, error);
   _procState = 0;
   return false;
}

void SysCommandLinePosix::ReleaseRunLocked()
{
   BASALT_ASSERT(IsLocked());
   if (_timerSi) {
      _timerSi->Cancel();
      _timerSi.Reset();
   }
   std::lock_guard<std::mutex> handles(_handleLock);
   for (Ref<CmdPipeStreamPosix>* stream : {&_stdin, &_stdout, &_stderr}) {
      if (*stream) {
         (*stream)->Close();
         stream->Reset();
      }
   }
   // The watch goes on by itself until it has reaped the child.
   _exitWatch.Reset();
}

void SysCommandLinePosix::ApplyExitCodeLocked(int code, const char* where)
{
   if (_killIssued && code != 1) {
      LogInternal(_logger.Get(), 6, "%1 Kill was issued, exit code should be %2, ignoring exit code returned: %3", where,
                  1, code);
      _exitStatus = 1;
   } else {
      _exitStatus = code;
   }
}

bool SysCommandLinePosix::CanWaitLocked()
{
   BASALT_ASSERT(IsLocked());
   if (_procState == 0) {
      return Failed(WaitInitializationError);
   }
   if (!_invokeCalled) {
      SetLastErrorKeepingPrevious(NotInvoked);
      LogInternal(_logger.Get(), 3, NotInvoked);
      return false;
   }
   return true;
}

bool SysCommandLinePosix::WaitForExit(int timeoutSeconds)
{
   Ref<ExitWatch> watch;
   {
      MutexLocker locker(GetMutex());
      if (!CanWaitLocked()) {
         return false;
      }
      watch = _exitWatch;
   }
   // Without the lock meanwhile, so that the command can still be killed.
   int code = 1;
   const bool exited = watch && watch->WaitExited(timeoutSeconds < 0 ? -1 : timeoutSeconds * MicrosPerSecond, code);
   MutexLocker locker(GetMutex());
   if (!exited) {
      const std::string timeout = "Timeout occured after " + std::to_string(timeoutSeconds) + " seconds";
      return Failed(timeout);
   }
   if (_procState != SC_RUNNING) {
      return Failed("State Change (SC_RUNNING->SC_IDLE) failed");
   }
   _procState = SC_IDLE;
   ApplyExitCodeLocked(code, "Dr::SysCommandLinePosix::WaitForExit");
   return true;
}

bool SysCommandLinePosix::AsyncWaitForExit(ExitFunctor callback, int timeoutSeconds)
{
   MutexLocker locker(GetMutex());
   if (!CanWaitLocked()) {
      return false;
   }
   // One callback per run: a second wait, even after a time-out, could hear of the same exit.
   if (_asyncWaitUsed) {
      SetLastErrorKeepingPrevious("AsyncWaitForExit() has already been called");
      LogInternal(_logger.Get(), 3, "AsyncWaitForExit() has already been called");
      return false;
   }
   BASALT_ASSERT(_procState == SC_RUNNING);
   _asyncWaitUsed = true;
   _waitPending = true;
   const uint64_t sn = ++_currentSn;
   const Ref<SysCommandLinePosix> self(this);
   _exitWatch->SetListener([self, callback, sn](int code) { self->ProcessExitCb(callback, sn, code); });
   if (timeoutSeconds != -1) {
      Basalt::System::GetEventService()->Schedule([self, callback, sn] { self->TimeoutCb(callback, sn); },
                                                  timeoutSeconds * MicrosPerSecond, _timerSi);
      BASALT_ASSERT(_timerSi);
   }
   return true;
}

void SysCommandLinePosix::ProcessExitCb(const ExitFunctor& callback, uint64_t sn, int code)
{
   {
      MutexLocker locker(GetMutex());
      // A synchronous wait may have taken the exit first and a new run may have begun since; the
      // callback is still due, but the state is no longer this exit's.
      const bool current = sn == _currentSn;
      if (current) {
         BASALT_ASSERT(_waitPending);
         _waitPending = false;
         if (_timerSi) {
            _timerSi->Cancel();
            _timerSi.Reset();
         }
      }
      if (current && _procState == SC_RUNNING) {
         _procState = SC_IDLE;
         ApplyExitCodeLocked(code, "Dr::SysCommandLinePosix::ProcessExitCb");
         LogInternal(_logger.Get(), 7, "SysCommandLinePosix: Process exited with %1", _exitStatus);
         _killIssued = false;
      }
   }
   GuardedCall(_logger.Get(), "SysCommandLinePosix: exit callback", [&] { callback(this, nullptr); });
}

void SysCommandLinePosix::TimeoutCb(const ExitFunctor& callback, uint64_t sn)
{
   {
      MutexLocker locker(GetMutex());
      if (sn != _currentSn) {
         return;
      }
      _timerSi.Reset();
      // Nothing to do when the exit is already being handled.
      if (!_waitPending || _procState != SC_RUNNING || !_exitWatch->CancelListener()) {
         return;
      }
      _waitPending = false;
      SetLastError("AsyncWaitForExit: timeout occured");
      LogInternal(_logger.Get(), 4, "AsyncWaitForExit: timeout occured");
   }
   Basalt::TimeoutException timeout("AsyncWaitForExit: timeout occured", __FILE__, __LINE__);
   GuardedCall(_logger.Get(), "SysCommandLinePosix: exit callback", [&] { callback(this, &timeout); });
}

bool SysCommandLinePosix::KillInt()
{
   BASALT_ASSERT(IsLocked());
   LogInternal(_logger.Get(), 7, "Killing process tree ...");
   return SignalChildLocked(SIGKILL, true, "Dr::SysCommandLinePosix::KillInt", "No job to kill");
}

bool SysCommandLinePosix::InterruptInt(int signo)
{
   BASALT_ASSERT(IsLocked());
   LogInternal(_logger.Get(), 7, "Interrupting process tree with signal %1 ...", signo);
   return SignalChildLocked(signo, true, "Dr::SysCommandLinePosix::InterruptInt", "No job to interrupt");
}

bool SysCommandLinePosix::KillProcess()
{
   MutexLocker locker(GetMutex());
   LogInternal(_logger.Get(), 7, "Killing child process ...");
   return SignalChildLocked(SIGKILL, false, "Dr::SysCommandLinePosix::KillProcess", "No child process to kill");
}

bool SysCommandLinePosix::SignalChildLocked(int signo, bool wholeGroup, const char* where, const char* noChild)
{
   BASALT_ASSERT(IsLocked());
   if (!_exitWatch) {
      return Failed(noChild);
   }
   const int code = _exitWatch->Signal(signo, wholeGroup);
   if (code == ESRCH) {
      // Reaped already (after a time-out of the asynchronous wait, say): its number may be another
      // process's by now, and the exit it reported stands.
      LogInternal(_logger.Get(), 6, "%1: the process has exited already; nothing signalled", where);
      return true;
   }
   if (code != 0) {
      const std::string error = ErrorText(wholeGroup ? "kill" : "pidfd_send_signal", code);
      ++_cantSignal;
      SetLastError(error);
      LogInternal(_logger.Get(), 3, "%1: %2", where, error);
      return false;
   }
   _killIssued = _killIssued || signo == SIGKILL;
   return true;
}

void SysCommandLinePosix::GetReadStream(CommandStream stream, Ref<Basalt::System::Stream>& out)
{
   MutexLocker locker(GetMutex());
   if (_procState != SC_RUNNING) {
      Failed("GetReadStream() can't be called unless Invoke() returned true");
      BASALT_THROW(Basalt::InvalidStateException, "GetReadStream() can't be called unless Invoke() returned true");
   }
   if (stream < STDOUT || stream > STDOUT_STDERR) {
      Failed("invalid argument to Dr::SysCommandLinePosix::GetReadStream");
      BASALT_THROW(Basalt::InvalidArgumentException, "streamType");
   }
   Basalt::System::LockableObject* lock = GetLock(stream);
   lock->Lock();
   out = TypeToStream(stream);
   lock->Unlock();
}

void SysCommandLinePosix::GetWriteStream(Ref<Basalt::System::Stream>& out)
{
   MutexLocker locker(GetMutex());
   if (_procState != SC_RUNNING) {
      Failed("GetWriteStream() can't be called unless Invoke() returned true");
      BASALT_THROW(Basalt::InvalidStateException, "GetWriteStream() can't be called unless Invoke() returned true");
   }
   out = TypeToStream(STDIN);
   BASALT_ASSERT(out);
}

Ref<CmdPipeStreamPosix> SysCommandLinePosix::TypeToStream(CommandStream stream)
{
   std::lock_guard<std::mutex> handles(_handleLock);
   switch (stream) {
   case STDIN:
      return _stdin;
   case STDOUT:
   case STDOUT_STDERR:
      return _stdout;
   case STDERR:
      return _stderr;
   default:
      LogInternal(_logger.Get(), 3, "%1: on invalid streamType %2, ignored.", "Dr::SysCommandLinePosix::TypeToStream",
                  stream);
      return nullptr;
   }
}

bool& SysCommandLinePosix::BlockingFlag(CommandStream stream)
{
   if (stream < STDIN || stream > STDOUT_STDERR) {
      BASALT_THROW(Basalt::InvalidArgumentException, "streamType");
   }
   return _blocking[stream == STDIN ? 0 : stream == STDERR && !IsMerged() ? 2 : 1];
}

bool SysCommandLinePosix::ReadInt(CommandStream stream, char* buf, int len, int& got)
{
   if (stream < STDOUT || stream > STDOUT_STDERR) {
      BASALT_THROW(Basalt::InvalidArgumentException, "streamType");
   }
   got = 0;
   const Ref<CmdPipeStreamPosix> pipe = TypeToStream(stream);
   const int error = pipe ? pipe->ReadNow(buf, len, BlockingFlag(stream), got) : EBADF;
   if (error == 0) {
      if (got == 0) {
         SetEndOfStream(stream, true);
      }
      _bytesRX += static_cast<uint64_t>(got);
      return true;
   }
   // Nothing there yet on a non-blocking stream: not a failure.
   if (error == EAGAIN) {
      return false;
   }
   ++_ioxs;
   SetLastError(ErrorText("read", error));
   LogInternal(_logger.Get(), 3, "%1 : %2", "Dr::SysCommandLinePosix::ReadInt", ErrorText("read", error));
   return false;
}

bool SysCommandLinePosix::WriteInt(const std::string& data)
{
   const Ref<CmdPipeStreamPosix> pipe = TypeToStream(STDIN);
   const int requested = static_cast<int>(data.size());
   int written = 0;
   const int error = pipe ? pipe->WriteNow(data.data(), requested, BlockingFlag(STDIN), written) : EBADF;
   _bytesTX += static_cast<uint64_t>(written);
   if (error == EAGAIN && written == 0) {
      SetLastError(ErrorText("write", error));
      return false;
   }
   if (error != 0 && error != EAGAIN) {
      ++_ioxs;
      SetLastError(ErrorText("write", error));
      LogInternal(_logger.Get(), 3, "%1 : %2", "Dr::SysCommandLinePosix::WriteInt", ErrorText("write", error));
      return false;
   }
   if (written < requested) {
      const std::string shortWrite =
         "Requested " + std::to_string(requested) + ", but only wrote " + std::to_string(written);
      SetLastError(shortWrite);
      LogInternal(_logger.Get(), 3, "%1 : %2", "Dr::SysCommandLinePosix::WriteInt", shortWrite);
      return false;
   }
   return true;
}

void SysCommandLinePosix::CloseStreamInt(CommandStream stream)
{
   if (const Ref<CmdPipeStreamPosix> pipe = TypeToStream(stream)) {
      pipe->Close();
   }
}

void SysCommandLinePosix::SetBlockingStateInt(CommandStream stream, bool blocking)
{
   BASALT_ASSERT(GetLock(stream)->IsLocked());
   BlockingFlag(stream) = blocking;
}

bool SysCommandLinePosix::GetBlockingStateInt(CommandStream stream)
{
   BASALT_ASSERT(GetLock(stream)->IsLocked());
   return BlockingFlag(stream);
}

void SysCommandLinePosix::ReleaseResourcesInt()
{
   std::lock_guard<std::mutex> handles(_handleLock);
   for (CmdPipeStreamPosix* stream : {_stdin.Get(), _stdout.Get(), _stderr.Get()}) {
      if (stream != nullptr) {
         stream->Close();
      }
   }
}

void CreateSysCommand(Ref<SysCommandBase>& out)
{
   out = new SysCommandLinePosix();
}

} // namespace Dr
