/*
 * Runs drctl demo: scenes that exercise local tasks, a task gate, a batch under the per-Hub LRO
 * limit, and connections and a recovery against simulated Hub and DR servers on loopback. RunDemo
 * picks scenes from the Scenes table and starts the simulator once, just before the first scene
 * that needs it. It runs each scene with one shared Console and stops the simulator at the end.
 * Task scenes print through progress and state callbacks and wait on the console's count of ended
 * tasks, which RunGateSection resets before reuse.
 */
#include "demo.h"

#include "demoScene.h"
#include "helpText.h"
#include "recoveryScene.h"

#include <common/drConnection.h>
#include <common/formatterProxy.h>
#include <common/hubConnection.h>
#include <common/hubLroManager.h>
#include <common/multiLocaltaskWrapper.h>
#include <common/simpleTask.h>
#include <common/simpleTaskStepProgress.h>
#include <common/taskGate.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <hubsim/controlConsole.h>
#include <hubsim/drServer.h>
#include <hubsim/hub.h>

#include <basalt/lock.h>
#include <cairn/taskInfo.h>
#include <orrery/adapterServer.h>
#include <orrery/formatObject.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace DrCtl {

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;

// What a demo task does at its fourth step.
enum class Ending { Succeed, Fail, Cancelled };

// Advances in steps of 20%; fails, or notices a cancel, on the way.
class DemoTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   // Only the Cancelled ending passes true to SimpleTask; the other two pass false.
   DemoTask(Basalt::Service::Logger* logger, Ending ending)
      : SimpleTask("Demo", logger, ending == Ending::Cancelled), _ending(ending)
   {}

protected:
   ~DemoTask() override = default;

   bool Work() override
   {
      // Five steps of 60 ms each, with the cancel check before each report; for Fail, 20, 40 and
      // 60 are reported, then the throw leaves Work with progress at 60.
      for (int percent = 20; percent <= 100; percent += 20) {
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
         if (IsCancelled()) {
            return true;
         }
         UpdateProgressPercent(percent);
         if (_ending == Ending::Fail && percent == 60) {
            throw std::runtime_error("disk full");
         }
         if (_ending == Ending::Cancelled && percent == _cancelAt) {
            // The task cancels itself right after reporting 40; the next pass sees it and returns
            // true, so 60 is never reported.
            Cancel();
         }
      }
      return true;
   }

private:
   const Ending _ending;
   // Read only by the Cancelled ending.
   const int _cancelAt = 40;
};

void Watch(DemoTask* task, Console& console)
{
   // The name is taken once here and copied into both callbacks.
   const std::string name = task->_GetRef()->GetId();
   // console is captured by reference, so it must outlive every callback the task can still fire.
   task->AddProgressCallback([&console, name](Dr::SimpleTask*, int percent) {
      console.Print("  " + name + " progress " + Bar(percent));
   });
   task->AddStateCallback([&console, name](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*,
                                           Orrery::MethodFault* fault) {
      std::string line = "  " + name + " state " + TaskInfo::StateName(state);
      if (fault != nullptr) {
         line += " (" + fault->GetType().GetName() +
                 (fault->GetFaultMessage().empty() ? "" : ": " + fault->GetFaultMessage()) + ")";
      }
      console.Print(line);
      // Only success and error call TaskEnded, which the section's WaitForEnded waits for.
      if (state == TaskInfo::success || state == TaskInfo::error) {
         console.TaskEnded();
      }
   });
}


void RunLifecycleSection(Basalt::Service::Logger* logger, Console& console)
{
   std::vector<Ref<DemoTask>> tasks = {new DemoTask(logger, Ending::Succeed), new DemoTask(logger, Ending::Fail),
                                       new DemoTask(logger, Ending::Cancelled)};
   console.Print("");
   console.Print("Three local tasks: one succeeds, one fails at 60%, one is cancelled at 40%.");
   for (const Ref<DemoTask>& task : tasks) {
      // Activated before the first count, so the printed number of served objects includes these
      // tasks.
      task->_Activate(false);
      Watch(task.Get(), console);
   }
   console.Print("Served task objects: " + std::to_string(Orrery::GetAdapterServer()->GetObjectCount()));
   for (const Ref<DemoTask>& task : tasks) {
      // All three are started before the wait; WaitForEnded is given the number of tasks, three.
      task->Run();
   }
   console.WaitForEnded(static_cast<int>(tasks.size()));

   console.Print("What clients read of each task when it is over:");
   for (const Ref<DemoTask>& task : tasks) {
      Ref<TaskInfo> info;
      task->GetInfo(info);
      // Null when no fault is recorded; the line then names none.
      Orrery::MethodFault* fault = info->GetError();
      console.Print("  " + task->_GetRef()->GetId() + ": " + TaskInfo::StateName(info->GetState()) + " at " +
                    std::to_string(info->GetProgress()) + "%" +
                    (fault != nullptr ? ", fault " + fault->GetType().GetName() +
                                           (fault->GetFaultMessage().empty() ? "" : " \"" + fault->GetFaultMessage() + "\"")
                                      : std::string()));
      // Withdrawn only after its info is read, so the later count can be set against the first.
      task->_Deactivate(false);
   }
   console.Print("Served task objects after withdrawal: " +
                 std::to_string(Orrery::GetAdapterServer()->GetObjectCount()));
}

// Six tasks against a limit of two long-running operations at a time on the Hub.
// Three tasks handed to one gate at once run one after another, in the order they were given.
void RunGateSection(Basalt::Service::Logger* logger, Console& console)
{
   console.Print("");
   console.Print("Three tasks through one gate: each starts only when the one before it has ended.");
   Ref<Dr::TaskGate> gate(new Dr::TaskGate(logger));
   std::vector<Ref<DemoTask>> tasks = {new DemoTask(logger, Ending::Succeed), new DemoTask(logger, Ending::Fail),
                                       new DemoTask(logger, Ending::Succeed)};
   // The console is shared with earlier scenes, so its ended count must start again from zero
   // here.
   console.ResetEnded();
   for (const Ref<DemoTask>& task : tasks) {
      const std::string name = task->_GetRef()->GetId();
      task->AddStateCallback([&console, name](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*,
                                              Orrery::MethodFault*) {
         // Queued is not printed, so each task's lines start from the state after it.
         if (state == TaskInfo::queued) {
            return;
         }
         console.Print("  " + name + " " + TaskInfo::StateName(state));
         if (state == TaskInfo::success || state == TaskInfo::error) {
            console.TaskEnded();
         }
      });
   }
   for (const Ref<DemoTask>& task : tasks) {
      gate->AddTask(task.Get());
   }
   console.WaitForEnded(static_cast<int>(tasks.size()));
}

// A parent task that runs six child tasks through the Hub's LRO limit and watches them as one
// group: the group's combined progress drives the parent's progress.
class BatchTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   BatchTask(Basalt::Service::Logger* logger, Dr::HubLroManager* manager)
      : SimpleTask("Batch", logger, false), _manager(manager)
   {}

protected:
   ~BatchTask() override = default;

   bool Work() override
   {
      // The parent's whole 0 to 100 range is one step, which the group's combined progress fills.
      Dr::SimpleTaskStepProgress step(this, 100);
      Dr::MultiLocaltaskWrapper group(GetLogger(), step, nullptr);
      std::vector<Ref<Dr::SimpleTask>> children;
      for (int i = 0; i < 6; ++i) {
         Ref<DemoTask> child(new DemoTask(GetLogger(), Ending::Succeed));
         child->_Activate(false); // the group finds its tasks among the served objects
         group.AddTask(child->_GetRef());
         children.emplace_back(child.Get());
      }
      // All six go to the manager at once, and the task then blocks on the group until it
      // completes.
      _manager->RunHubLroTasks(children, 0);
      group.WaitForCompletion(0);
      for (const Ref<Dr::SimpleTask>& child : children) {
         // Every child is a DemoTask, so the cast always finds one; children are withdrawn only
         // after the group's wait has returned.
         dynamic_cast<DemoTask&>(*child)._Deactivate(false);
      }
      return true;
   }

private:
   // Holds its own reference, so the manager lives as long as the task.
   const Ref<Dr::HubLroManager> _manager;
};

void RunBatchSection(Basalt::Service::Logger* logger, Console& console)
{
   console.Print("");
   console.Print("A batch of six tasks, at most 2 at a time, watched as one group that drives its parent's");
   console.Print("progress:");
   // The limit explained here and the value set below are both 2 and must be changed together.
   ExplainPerHubLimit(console, 2);
   Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   view->SetLong("Recovery/maxSimultaneousHubLROs", 2); // in memory only: never written back

   // The temporary Ref lasts until the end of this statement, so the raw pointer is still alive
   // when BatchTask's constructor takes its own reference in _manager.
   Ref<BatchTask> batch(new BatchTask(logger, Ref<Dr::HubLroManager>(new Dr::HubLroManager).Get()));
   batch->_Activate(false);
   const std::string name = batch->_GetRef()->GetId();
   batch->AddProgressCallback([&console, name](Dr::SimpleTask*, int percent) {
      console.Print("  " + name + " " + Bar(percent));
   });
   RunToEnd(batch.Get(), console);
   batch->_Deactivate(false);
}

} // namespace

// A fresh password for the demo's simulated user, so that none is built in.
std::string MakeDemoPassword()
{
   static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
   std::random_device random;
   // sizeof counts the closing null too, so indexes run from 0 to sizeof - 2 = 55, the final '9'.
   std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
   std::string password;
   // Sixteen independent draws from the 56 characters.
   for (int i = 0; i < 16; ++i) {
      password += alphabet[pick(random)];
   }
   return password;
}

Simulator StartSimulator(Console& console)
{
   const std::string password = MakeDemoPassword();
   HubSim::HubOptions hubOptions;
   // The Hub and the DR server get the same single user, who is an administrator only on the DR
   // server.
   hubOptions.users = {{"demo", password}};
   HubSim::DrServerOptions drOptions;
   drOptions.users = hubOptions.users;
   drOptions.administrators = {"demo"};
   // The Simulator owns both servers; the DR server's host and port name it as a tunnel target
   // through the Hub.
   Simulator simulator{std::make_unique<HubSim::Hub>(hubOptions), std::make_unique<HubSim::DrServer>(drOptions),
                       "demo", password, "dr-demo", 8085};
   simulator.hub->Start();
   // Both servers are started before the DR server is registered with the Hub under its tunnel
   // path.
   simulator.dr->Start();
   const std::string drTarget = Dr::DrSoapStubAdapterFactory::GetPath(simulator.drHost, simulator.drPort);
   simulator.hub->AddDrServer(drTarget, *simulator.dr);

   console.Print("Simulated Hub on loopback:");
   console.Print("  endpoint    https://127.0.0.1:" + std::to_string(simulator.hub->GetPort()) + "/sdk");
   console.Print("  front port  127.0.0.1:" + std::to_string(simulator.hub->GetFrontPort()) + " (CONNECT " +
                 HubSim::Hub::TunnelPath + ")");
   console.Print("  thumbprint  " + simulator.hub->GetThumbprint());
   // The password goes only into the servers' users and the returned Simulator, never to the
   // console.
   console.Print("  user        demo (a password made for this run, never shown)");
   console.Print("  DR server   " + drTarget + " behind the front port, thumbprint " + simulator.dr->GetThumbprint());
   HubSim::ControlConsole control(*simulator.hub);
   console.Print("  inventory   " + control.Execute("summary"));
   return simulator;
}

// Logs in to the simulated Hub through its front port, shows what it says about itself and the API
// versions both sides speak, opens a DR connection through the Hub's tunnel, and logs out of both.
void RunConnectionSection(Basalt::Service::Logger* logger, Console& console, const Simulator& simulator)
{
   console.Print("");
   console.Print("Connections: the Hub through its front port, a DR server through the Hub's tunnel");
   const int frontPort = simulator.hub->GetFrontPort();
   Ref<Dr::HubSoapStubAdapterFactory> hubFactory(
      new Dr::HubSoapStubAdapterFactory("127.0.0.1", frontPort, simulator.hub->GetThumbprint(), false));
   Ref<Dr::HubConnection> hub;
   Dr::CreateHubConnection(hubFactory.Get(), logger, hub);
   hub->LoginUser(simulator.user, simulator.password);
   const Cairn::AboutInfo& about = *hub->GetServiceContent()->GetAbout();
   console.Print("  Hub         " + about.GetFullName() + ", API " + about.GetApiVersion() + ", session " +
                 Dr::GetPrintableSessionId(hub->GetUserSession()->GetKey()) + " for " +
                 hub->GetUserSession()->GetUserName());
   std::string supported;
   // Entry i stands for version i+1; if only the first and third are supported, supported becomes
   // " version1 version3".
   const bool versions[] = {hub->IsSupportedVersion1(), hub->IsSupportedVersion2(), hub->IsSupportedVersion3(),
                            hub->IsSupportedVersion4(), hub->IsSupportedVersion5()};
   for (size_t i = 0; i < std::size(versions); ++i) {
      supported += versions[i] ? " version" + std::to_string(i + 1) : std::string();
   }
   console.Print("  negotiated  " + hub->GetVersion()->GetWsdlNamespace() + "; supported:" + supported);

   // The DR connection goes through the Hub's front port and names the DR host and port as the
   // tunnel target.
   Ref<Dr::DrSoapStubAdapterFactory> drFactory(new Dr::DrSoapStubAdapterFactory(
      "127.0.0.1", frontPort, simulator.drHost, simulator.drPort, simulator.dr->GetThumbprint()));
   Ref<Dr::DrConnection> dr;
   Dr::CreateDrConnection(drFactory.Get(), logger, dr);
   dr->Login(simulator.user, simulator.password);
   console.Print("  DR server   " + dr->GetServiceContent()->GetAbout()->GetFullName() + " at " + drFactory->GetPath() +
                 " via CONNECT on 127.0.0.1:" + std::to_string(frontPort) + ", API " +
                 dr->GetVersion()->GetWsdlNamespace() + ", session " +
                 Dr::GetPrintableSessionId(dr->GetUserSession()->GetKey()));
   console.Print("  plug-in URL " + drFactory->GetUrlForPluginToReachDr());
   // The explanation is printed only the first time the console sees this label.
   if (console.FirstMention("plug-in URL")) {
      console.Print("              (the address the Hub's client plug-in uses to reach this DR server through the Hub)");
   }
   // DR is logged out and closed before the Hub, each with Logout before Close.
   dr->Logout();
   dr->Close();
   hub->Logout();
   hub->Close();
   console.Print("  logged out of both");
}

namespace {

// One demo scene: its command-line name, the summary printed by --list, whether it needs the
// simulator, and the function that runs it.
struct Scene {
   const char* name;
   const char* summary;
   bool needsSimulator;
   // Every scene receives the simulator; scenes that do not need it ignore it, and it may then
   // hold no servers.
   void (*run)(Basalt::Service::Logger* logger, Console& console, Simulator& simulator);
};

// Table order is the order in which a full demo runs its scenes.
const Scene Scenes[] = {
   {"connections", "log in to the simulated Hub, and to a DR server through the Hub's tunnel", true,
    [](Basalt::Service::Logger* logger, Console& console, Simulator& simulator) {
       RunConnectionSection(logger, console, simulator);
    }},
   {"tasks", "three local tasks: one succeeds, one fails at 60%, one is cancelled at 40%", false,
    [](Basalt::Service::Logger* logger, Console& console, Simulator&) { RunLifecycleSection(logger, console); }},
   {"gate", "three tasks through one gate, one after another", false,
    [](Basalt::Service::Logger* logger, Console& console, Simulator&) { RunGateSection(logger, console); }},
   {"batch", "six tasks within the per-Hub limit, watched as one group", false,
    [](Basalt::Service::Logger* logger, Console& console, Simulator&) { RunBatchSection(logger, console); }},
   {"recovery", "a recover task powering machines on through Hub tasks, a failure, a cancel, a lost link", true,
    [](Basalt::Service::Logger* logger, Console& console, Simulator& simulator) {
       RunRecoveryScene(logger, console, simulator);
    }},
};

} // namespace

int RunDemo(Basalt::Service::Logger* logger, const std::vector<std::string>& args)
{
   // At most one word: a scene name or --list.
   if (args.size() > 1) {
      return PrintUsage("demo");
   }
   if (!args.empty() && args[0] == "--list") {
      for (const Scene& scene : Scenes) {
         std::printf("%-12s %s\n", scene.name, scene.summary);
      }
      return 0;
   }
   std::vector<const Scene*> chosen;
   for (const Scene& scene : Scenes) {
      // With no word every scene is chosen; otherwise only the one whose name matches.
      if (args.empty() || args[0] == scene.name) {
         chosen.push_back(&scene);
      }
   }
   if (chosen.empty()) {
      // An unknown scene name exits with code 2.
      std::fprintf(stderr, "drctl demo: no scene '%s' (drctl demo --list names them)\n", args[0].c_str());
      return 2;
   }
   Console console;
   Simulator simulator;
   for (const Scene* scene : chosen) {
      // Started at most once, at the first scene that needs it; "drctl demo tasks" never starts
      // it.
      if (scene->needsSimulator && !simulator.hub) {
         simulator = StartSimulator(console);
      }
      scene->run(logger, console, simulator);
   }
   // Stopped only if some scene started it; StartSimulator sets hub and dr together.
   if (simulator.hub) {
      simulator.hub->Stop();
      simulator.dr->Stop();
   }
   console.Print("");
   console.Print("Demo over.");
   return 0;
}

} // namespace DrCtl
