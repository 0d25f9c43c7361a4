#pragma once
// What tests of child processes look at: this process's descriptors and children, and whether a
// process has gone.

#include <common/sysCommand/sysCommandBase.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TestSupport {

// The descriptors this process keeps open: the standard three and every close-on-exec one, which
// is how the library opens all of its own. The sanitizers' runtimes probe memory through short-lived
// pipes on any thread, opened without close-on-exec; counting those would make a count a race.
inline int CountOpenDescriptors()
{
   int count = 0;
   DIR* dir = ::opendir("/proc/self/fd");
   const int own = ::dirfd(dir);
   while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') {
         continue;
      }
      const int fd = std::atoi(entry->d_name);
      const int flags = fd == own ? -1 : ::fcntl(fd, F_GETFD);
      if (fd <= STDERR_FILENO || (flags >= 0 && (flags & FD_CLOEXEC) != 0)) {
         ++count;
      }
   }
   ::closedir(dir);
   return count;
}

// True when this process has no child at all, neither running nor waiting to be reaped.
inline bool HasNoChildren()
{
   siginfo_t info{};
   return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Gone: no such process any more, or one that has exited and only waits for its parent.
inline bool IsGone(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string line;
   if (!std::getline(stat, line)) {
      return true;
   }
   const size_t close = line.rfind(')');
   return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Until done() holds: a process takes a moment to go. The limit, in real time, only keeps a broken
// test from hanging.
template <typename Predicate>
inline bool WaitUntilTrue(Predicate done, std::chrono::seconds limit = std::chrono::seconds(20))
{
   const auto until = std::chrono::steady_clock::now() + limit;
   while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

inline bool WaitGone(pid_t pid)
{
   return WaitUntilTrue([pid] { return IsGone(pid); });
}

// Until every child of this process has exited and been reaped (by the library's exit watch).
inline bool WaitNoChildren()
{
   return WaitUntilTrue(HasNoChildren);
}

// Kills every child of this process, so that a test that found a launch hanging can end.
inline void KillChildren()
{
   DIR* tasks = ::opendir("/proc/self/task");
   while (const dirent* task = ::readdir(tasks)) {
      std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
      for (pid_t pid = 0; children >> pid;) {
         ::kill(pid, SIGKILL);
      }
   }
   ::closedir(tasks);
}

// A command object for words[0] with the other words as its arguments.
inline Basalt::Ref<Dr::SysCommandBase> MakeCommand(const std::vector<std::string>& words)
{
   Basalt::Ref<Dr::SysCommandBase> command;
   Dr::CreateSysCommand(command);
   command->SetCommand(words.front());
   command->SetArguments({words.begin() + 1, words.end()});
   return command;
}

} // namespace TestSupport
