#pragma once
// The platform-independent half of a command object: settings, synchronous transfers, state and
// last error over a few operations that the platform class supplies.

#include <basalt/exception.h>
#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/threadSafety.h>
#include <basalt/object.h>
#include <basalt/sysCommand.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Dr {

class SysCommandExecutor;

class SysCommandBase : public virtual Basalt::System::SysCommand,
                       public Basalt::System::LockableObjectImpl,
                       public Basalt::ObjectImpl {
public:
   enum ProcessingState { SC_IDLE = 1, SC_RUNNING = 2 };
   // Called once per asynchronous wait: a null exception when the process has exited.
   using ExitFunctor = Basalt::Functor<void(SysCommand*, Basalt::Exception*)>;

   static const char* const sDefaultWorkingDir; // "."
   static const char* const sNoError;           // "n/a"

   void SetCommand(const std::string& command) override;
   void ParseRawCommand(const std::string& rawCommand) override;
   std::string GetCommand() override;
   void SetArguments(const std::vector<std::string>& arguments) override;
   std::vector<std::string> GetArguments() override;
   void SetEnvironment(const std::vector<std::string>& environment) override;
   std::vector<std::string> GetEnvironment() override;
   void SetWorkingDirectory(const std::string& directory) override;
   std::string GetWorkingDirectory() override;

   bool Write(const std::string& data) override;
   std::string Read(CommandStream stream, int bufsize, bool readAll) override;
   std::string ReadLn(CommandStream stream) override;
   void CloseStream(CommandStream stream) override;
   bool EndOfStream(CommandStream stream) override;
   bool IsDone() override;
   bool GetStatus(int& status) override;
   bool Kill() override;
   // Asks the command and everything it started to stop with signo (SIGINT, SIGTERM), leaving them
   // time to clean up; Kill ends them outright.
   bool Interrupt(int signo);
   std::string GetLastError() override;
   void ReleaseResources() override;
   void SetBlockingState(CommandStream stream, bool blocking) override;
   bool GetBlockingState(CommandStream stream) override;

   // Selectors other than 1, 2 and 3 throw Basalt::InvalidArgumentException.
   void SetEndOfStream(CommandStream stream, bool eof);
   // With from -1 sets to; else sets to only when the state is from. Returns whether it did.
   bool ChangeState(int from, int to);
   int GetProcState();
   // The lock that serialises synchronous use of a stream: standard output's for every output
   // stream while merged. Throws Basalt::InvalidArgumentException for an invalid selector.
   Basalt::System::LockableObject* GetLock(CommandStream stream);
   // "OBJ: <type> @<address> { _eof[0](false), ... _lastError(n/a) }"
   // Takes the lock only when the calling thread does not hold it: beyond the analysis.
   std::string ToString() const override BASALT_NO_THREAD_SAFETY_ANALYSIS;

protected:
   SysCommandBase() = default;
   ~SysCommandBase() override = default;

   // Platform operations. The object's lock is held by the caller unless said otherwise.
   // Arranges for callback to be called once, after the object's lock is released.
   virtual bool AsyncWaitForExit(ExitFunctor callback, int timeoutSeconds) = 0;
   // The caller holds the stream's lock and not the object's.
   virtual bool ReadInt(CommandStream stream, char* buf, int len, int& got) = 0;
   // Called without the object's lock.
   virtual void CloseStreamInt(CommandStream stream) = 0;
   // The caller holds the standard input lock and not the object's.
   virtual bool WriteInt(const std::string& data) = 0;
   virtual bool KillInt() = 0;
   virtual bool InterruptInt(int signo) = 0;
   // The caller holds the stream's lock and not the object's.
   virtual void SetBlockingStateInt(CommandStream stream, bool blocking) = 0;
   virtual bool GetBlockingStateInt(CommandStream stream) = 0;
   virtual void ReleaseResourcesInt() = 0;
   virtual unsigned GetMaxCommandLength() = 0;

   // Safe from any thread and under any of the object's locks.
   void SetLastError(const std::string& text);
   // "prefix: <the last error so far>", for failures that keep the earlier cause visible.
   void SetLastErrorKeepingPrevious(const std::string& prefix);
   bool IsMerged() const { return _merged.load(std::memory_order_acquire); }
   void SetMerged(bool merged) { _merged.store(merged, std::memory_order_release); }

   // Under the object's lock.
   std::string _command;
   std::vector<std::string> _environment;
   std::vector<std::string> _arguments;
   std::string _workingDirectory = sDefaultWorkingDir;
   int _exitStatus = 1;
   bool _invokeCalled = false;
   uint16_t _timesRun = 0;
   int _procState = SC_IDLE;
   // Diagnostics, counted wherever the event happens.
   std::atomic<uint16_t> _ioxs{0};       // failed transfers
   std::atomic<uint16_t> _cantSignal{0}; // signals that could not be sent
   std::atomic<uint64_t> _bytesRX{0};
   std::atomic<uint64_t> _bytesTX{0};

private:
   friend class SysCommandExecutor;

   // A lock of its own for each standard stream.
   class StreamLock : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {};

   std::atomic<bool>& EofFlag(CommandStream stream);
   // send under the object's lock while the command runs; else records notRunning and fails.
   template <typename Send>
   bool SignalRunning(const char* notRunning, Send send);
   bool ReadIntoLineLocked(CommandStream stream, std::string& line, bool blocking);

   std::atomic<bool> _merged{false};
   std::atomic<bool> _eof[2] = {false, false};
   mutable std::mutex _lastErrorMutex;
   std::string _lastError = sNoError;
   StreamLock _streamLocks[3];
   // The partial line of each output stream between ReadLn calls, under that stream's lock.
   std::string _lineBuffers[2];
};

// Makes the command object of this platform.
void CreateSysCommand(Basalt::Ref<SysCommandBase>& out);

} // namespace Dr
