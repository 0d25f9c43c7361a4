#pragma once
// The runtime's command interface: one external program run as a child process, with its
// arguments, environment and three standard streams.

#include <basalt/object.h>
#include <basalt/stream.h>

#include <string>
#include <vector>

namespace Basalt::System {

class SysCommand : public virtual Object {
public:
   // Which standard stream an operation means.
   using CommandStream = int;
   static constexpr CommandStream STDIN = 0;
   static constexpr CommandStream STDOUT = 1;
   static constexpr CommandStream STDERR = 2;
   // Standard output with standard error merged into it; valid only after Invoke(true).
   static constexpr CommandStream STDOUT_STDERR = 3;

   // Failures are recorded as the last error text and reported by a false (or empty) result;
   // only argument and sequence errors raise exceptions.
   virtual void SetCommand(const std::string& command) = 0;
   // The first word of a shell-style line becomes the command, the others its arguments.
   virtual void ParseRawCommand(const std::string& rawCommand) = 0;
   virtual std::string GetCommand() = 0;
   virtual void SetArguments(const std::vector<std::string>& arguments) = 0;
   virtual std::vector<std::string> GetArguments() = 0;
   // Entries "NAME=value"; an empty environment lets the child inherit this process's.
   virtual void SetEnvironment(const std::vector<std::string>& environment) = 0;
   virtual std::vector<std::string> GetEnvironment() = 0;
   virtual void SetWorkingDirectory(const std::string& directory) = 0;
   virtual std::string GetWorkingDirectory() = 0;

   // Starts the command; mergeStderr sends its standard error into the standard output pipe.
   virtual bool Invoke(bool mergeStderr) = 0;
   // Waits for the exit; -1 waits without limit.
   virtual bool WaitForExit(int timeoutSeconds) = 0;

   // Synchronous transfers on the standard streams.
   virtual bool Write(const std::string& data) = 0;
   virtual std::string Read(CommandStream stream, int bufsize, bool readAll) = 0;
   virtual std::string ReadLn(CommandStream stream) = 0;
   virtual void CloseStream(CommandStream stream) = 0;
   virtual bool EndOfStream(CommandStream stream) = 0;

   // True unless a run is in progress.
   virtual bool IsDone() = 0;
   virtual bool GetStatus(int& status) = 0;
   // Ends the process and everything it started.
   virtual bool Kill() = 0;
   virtual std::string GetLastError() = 0;
   virtual void ReleaseResources() = 0;

   // The streams for asynchronous use; valid while a run is in progress.
   virtual void GetReadStream(CommandStream stream, Ref<Stream>& out) = 0;
   virtual void GetWriteStream(Ref<Stream>& out) = 0;
   virtual void SetBlockingState(CommandStream stream, bool blocking) = 0;
   virtual bool GetBlockingState(CommandStream stream) = 0;
};

} // namespace Basalt::System
