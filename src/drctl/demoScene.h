#pragma once
// What the scenes of the demo share: the console they print on, the progress bar, and the
// simulated Hub and DR server they talk to.

#include <hubsim/drServer.h>
#include <hubsim/hub.h>

#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <cairn/taskInfo.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace DrCtl {

// Serialises the demo's lines and counts the tasks that ended.
class Console {
public:
   void Print(const std::string& line)
   {
      Basalt::System::MutexLocker lock(_mutex);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
   }

   // True the first time a scene is about to explain term: each is explained once a run.
   bool FirstMention(const std::string& term)
   {
      Basalt::System::MutexLocker lock(_mutex);
      return _explained.insert(term).second;
   }

   void TaskEnded()
   {
      Basalt::System::MutexLocker lock(_mutex);
      ++_ended;
      _changed.Broadcast();
   }

   void ResetEnded()
   {
      Basalt::System::MutexLocker lock(_mutex);
      _ended = 0;
   }

   void WaitForEnded(int count)
   {
      Basalt::System::MutexLocker lock(_mutex);
      while (_ended < count) {
         _changed.Wait(_mutex);
      }
   }

private:
   Basalt::System::Mutex _mutex;
   Basalt::System::Condition _changed;
   int _ended = 0;
   std::set<std::string> _explained;
};

inline std::string Bar(int percent)
{
   const int filled = percent / 5;
   return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), '.') +
          "] " + std::to_string(percent) + "%";
}

inline void ExplainPerHubLimit(Console& console, int limit)
{
   if (console.FirstMention("per-Hub limit")) {
      console.Print("  (the per-Hub limit: the Hub is asked to run at most " + std::to_string(limit) +
                    " long-running operations of ours at a time)");
   }
}

// Runs task and returns once it has ended.
inline void RunToEnd(Dr::SimpleTask* task, Console& console)
{
   task->AddStateCallback([&console](Dr::SimpleTask*, Cairn::TaskInfo::State state, Orrery::Any*,
                                     Orrery::MethodFault*) {
      if (state == Cairn::TaskInfo::success || state == Cairn::TaskInfo::error) {
         console.TaskEnded();
      }
   });
   console.ResetEnded();
   task->Run();
   console.WaitForEnded(1);
}

// A Hub and a DR server behind its front port, on loopback, for the rest of the demo and for
// people to connect to while it runs.
struct Simulator {
   std::unique_ptr<HubSim::Hub> hub;
   std::unique_ptr<HubSim::DrServer> dr;
   std::string user;
   std::string password;
   std::string drHost; // as clients name the DR server behind the front port
   int drPort;
};

} // namespace DrCtl
