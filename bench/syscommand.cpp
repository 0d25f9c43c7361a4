// The command executor against plain POSIX calls: `cat` of a large file read through the executor
// (keeping 8 KiB) against a blocking read loop on the same child's pipe, and many runs of
// /bin/true against posix_spawn + waitpid.

#include "ratioReporter.h"

#include <common/sysCommand/sysCommandBase.h>
#include <common/sysCommand/sysCommandExecutor.h>

#include <basalt/fileIo.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr size_t FileSize = 256u << 20;
constexpr unsigned KeptBytes = 8192;
constexpr int SpawnRuns = 200;

void Check(bool ok, const char* what)
{
   if (!ok) {
      throw std::runtime_error(what);
   }
}

std::string MakeBigFile()
{
   std::string name = "/tmp/drbench-cat-XXXXXX";
   const int fd = ::mkstemp(name.data());
   Check(fd >= 0, "mkstemp");
   std::string chunk(1 << 20, '\0');
   for (size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
   }
   for (size_t written = 0; written < FileSize; written += chunk.size()) {
      Check(Basalt::System::WriteFully(fd, chunk.data(), chunk.size()) == 0, "write");
   }
   ::close(fd);
   return name;
}

// A 256 MiB file of text, made once and removed at exit.
const std::string& BigFile()
{
   static const std::string path = MakeBigFile();
   // Registered after the path exists, so it runs before the path goes.
   static const bool removeAtExit = std::atexit([] { ::unlink(path.c_str()); }) == 0;
   (void)removeAtExit;
   return path;
}

// The library: one executor run per `cat` of the file, keeping the last 8 KiB.
void PipeExecutor()
{
   Basalt::Ref<Dr::SysCommandBase> command;
   Dr::CreateSysCommand(command);
   command->SetCommand("cat");
   command->SetArguments({BigFile()});
   Dr::SysCommandExecutor executor(command.Get(), KeptBytes);
   executor.Execute("", -1);
   std::vector<char> kept;
   Check(executor.GetRawStdOut(kept).size() == KeptBytes && executor.GetStatus() == 0, "cat through the executor");
}

pid_t Spawn(const char* path, char* const* argv, int stdoutFd)
{
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
   }
   pid_t pid = -1;
   Check(posix_spawnp(&pid, path, &actions, nullptr, argv, environ) == 0, "posix_spawn");
   posix_spawn_file_actions_destroy(&actions);
   return pid;
}

void Reap(pid_t pid)
{
   int status = 0;
   Check(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "waitpid");
}

// The baseline: the same child's pipe read with blocking reads into an 8 KiB buffer.
void PipeBaseline()
{
   std::vector<char> buffer(KeptBytes);
   int ends[2];
   Check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
   std::string cat = "cat";
   std::string path = BigFile();
   char* argv[] = {cat.data(), path.data(), nullptr};
   const pid_t pid = Spawn("cat", argv, ends[1]);
   ::close(ends[1]);
   size_t total = 0;
   for (ssize_t got; (got = ::read(ends[0], buffer.data(), buffer.size())) != 0;) {
      Check(got > 0, "read");
      total += static_cast<size_t>(got);
   }
   ::close(ends[0]);
   Reap(pid);
   Check(total == FileSize, "cat through a pipe");
}

void SpawnExecutor()
{
   for (int i = 0; i < SpawnRuns; ++i) {
      Basalt::Ref<Dr::SysCommandBase> command;
      Dr::CreateSysCommand(command);
      command->SetCommand("/bin/true");
      Dr::SysCommandExecutor executor(command.Get(), KeptBytes);
      executor.Execute("", -1);
      Check(executor.GetStatus() == 0, "/bin/true through the executor");
   }
}

void SpawnBaseline()
{
   std::string name = "/bin/true";
   char* argv[] = {name.data(), nullptr};
   for (int i = 0; i < SpawnRuns; ++i) {
      Reap(Spawn("/bin/true", argv, -1));
   }
}

} // namespace

int main(int argc, char** argv)
{
   // Made before the first round so that no round pays for it.
   BigFile();
   Bench::RegisterInterleaved({"BM_PipeExecutor", PipeExecutor}, {"BM_PipeBaseline", PipeBaseline});
   Bench::RegisterInterleaved({"BM_SpawnExecutor", SpawnExecutor, SpawnRuns}, {"BM_SpawnBaseline", SpawnBaseline, SpawnRuns});
   return Bench::RunWithRatios(argc, argv,
                               {{"pipe", "BM_PipeExecutor", "BM_PipeBaseline"},
                                {"spawn", "BM_SpawnExecutor", "BM_SpawnBaseline"}});
}
