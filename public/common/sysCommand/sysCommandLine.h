#pragma once
// The command object of this platform: runs the command as a child process in a process group
// of its own, with its standard streams on three pipes.

#include <common/sysCommand/cmdPipeStream.h>
#include <common/sysCommand/sysCommandBase.h>

#include <basalt/logger.h>
#include <basalt/threadPool.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Dr {

class ExitWatch;

class SysCommandLinePosix : public SysCommandBase {
public:
   // The environment starts as this process's.
   SysCommandLinePosix();
   // A child still running goes on; it is reaped when it exits.
   ~SysCommandLinePosix() override;

   bool Invoke(bool mergeStderr) override;
   bool WaitForExit(int timeoutSeconds) override;
   void GetReadStream(CommandStream stream, Basalt::Ref<Basalt::System::Stream>& out) override;
   void GetWriteStream(Basalt::Ref<Basalt::System::Stream>& out) override;
   // Ends only the child, not what it started.
   bool KillProcess();

   // The command line as logged: each word with a backslash before every backslash and double
   // quote, then in double quotes when it holds a blank; words joined by one blank.
   static std::string QuoteWord(const std::string& word);
   static std::string CommandLine(const std::string& command, const std::vector<std::string>& arguments);

protected:
   bool AsyncWaitForExit(ExitFunctor callback, int timeoutSeconds) override;
   bool ReadInt(CommandStream stream, char* buf, int len, int& got) override;
   void CloseStreamInt(CommandStream stream) override;
   bool WriteInt(const std::string& data) override;
   // Ends the child's whole process group: the child and everything it started.
   bool KillInt() override;
   // Signals the child's whole process group.
   bool InterruptInt(int signo) override;
   void SetBlockingStateInt(CommandStream stream, bool blocking) override;
   bool GetBlockingStateInt(CommandStream stream) override;
   // Closes the streams still open.
   void ReleaseResourcesInt() override;
   // Kept from the original platform as the contract callers plan for.
   unsigned GetMaxCommandLength() override { return 260; }

private:
   struct Launch;

   // Records and logs error; returns false.
   bool Failed(const std::string& error);
   // False, with the failure recorded, when there is no run to wait for.
   bool CanWaitLocked();
   bool FailInvoke(const std::string& commandLine, const std::string& error);
   bool StartChildLocked(Launch& launch, const std::string& path, const std::string& commandLine);
   void ReleaseRunLocked();
   // Sends signo to the child, or to its process group (whose id is the child's), unless the
   // child has been reaped already.
   bool SignalChildLocked(int signo, bool wholeGroup, const char* where, const char* noChild);
   void ApplyExitCodeLocked(int code, const char* where);
   void ProcessExitCb(const ExitFunctor& callback, uint64_t sn, int code);
   void TimeoutCb(const ExitFunctor& callback, uint64_t sn);
   Basalt::Ref<CmdPipeStreamPosix> TypeToStream(CommandStream stream);
   bool& BlockingFlag(CommandStream stream);

   Basalt::Ref<ExitWatch> _exitWatch;
   Basalt::Ref<Basalt::Service::Logger> _logger;
   bool _killIssued = false;
   std::mutex _handleLock; // guards the streams and the exit watch against closing
   bool _waitPending = false; // an asynchronous wait waits for its callback
   bool _asyncWaitUsed = false; // one asynchronous wait per run
   Basalt::Ref<Basalt::System::ScheduledItem> _timerSi;
   Basalt::Ref<CmdPipeStreamPosix> _stdin;
   Basalt::Ref<CmdPipeStreamPosix> _stdout;
   Basalt::Ref<CmdPipeStreamPosix> _stderr; // _stdout itself while merged
   uint64_t _currentSn = 0; // moves on with every run and every asynchronous wait
   bool _blocking[3] = {true, true, true}; // by stream: input, output, error
};

} // namespace Dr
