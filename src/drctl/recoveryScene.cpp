#include "recoveryScene.h"

#include <common/datastoreCache.h>
#include <common/datastorePath.h>
#include <common/hubBrowser.h>
#include <common/hubConnection.h>
#include <common/hubLroManager.h>
#include <common/multiTaskWrapper.h>
#include <common/simpleTask.h>
#include <common/simpleTaskStepProgress.h>
#include <common/statusMonitor.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <cairn/task.h>
#include <cairn/virtualMachine.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace DrCtl {

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;

constexpr int64_t StepMicros = 600'000;
constexpr int LroLimit = 2;

// One virtual machine the recovery brings up, and how its Hub task went.
struct Machine {
   Ref<Orrery::MoRef> vm;
   std::string name;
   std::string host;
   std::string file;      // its configuration file, "[datastore] path"
   std::string datastore; // the datastore's reference, resolved from the file's datastore name
   Ref<Orrery::MoRef> task;
   uint32_t slot = Dr::HubLroManager::INVALID_TOKEN;
   int reached = 0; // the last progress its Hub task reported
   bool heard = false;
   bool cancelAt40 = false;
   bool cancelRequested = false;
   std::string outcome = "not started";
};

std::vector<HubSim::TaskStep> Script(const std::vector<int>& progress, const std::string& end,
                                     const std::string& message = std::string())
{
   std::vector<HubSim::TaskStep> script;
   for (int percent : progress) {
      HubSim::TaskStep step;
      step.progress = percent;
      step.durationMicros = StepMicros;
      script.push_back(step);
   }
   HubSim::TaskStep last;
   last.state = end;
   last.faultType = end == "error" ? "orrery.fault.SystemError" : std::string();
   last.faultMessage = message;
   last.durationMicros = StepMicros;
   script.push_back(last);
   return script;
}

std::string Describe(Orrery::MethodFault* fault)
{
   if (fault == nullptr) {
      return "failed, the Hub gave no reason";
   }
   if (dynamic_cast<Orrery::Fault::RequestCanceled*>(fault) != nullptr) {
      return "cancelled";
   }
   return fault->GetFaultMessage().empty() ? fault->GetType().GetName() : fault->GetFaultMessage();
}

std::string Padded(const std::string& text, size_t width)
{
   return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The local task that clients see: it powers the machines on at the recovery site, each through a
// Hub task that takes a slot of the per-Hub limit, and watches them all as one group.
class RecoverTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   RecoverTask(Basalt::Service::Logger* logger, Console& console, Simulator& simulator, Dr::HubConnection* work,
               Dr::PropertyMonitor* monitor, std::vector<Machine>& machines)
      : SimpleTask("recover", logger, false),
        _console(console),
        _simulator(simulator),
        _work(work),
        _monitor(monitor),
        _machines(machines)
   {}

protected:
   ~RecoverTask() override = default;

   bool Work() override
   {
      Ref<Dr::HubLroManager> lros(new Dr::HubLroManager);
      Dr::SimpleTaskStepProgress step(this, 100);
      Dr::MultiTaskWrapper group(
         _monitor.Get(), GetLogger(),
         [this, &step](Orrery::MoRef* task, int progress, int total, Dr::MultiTaskWrapper&) {
            // The group's total is over the machines started so far; the ones still waiting for a
            // slot count as 0%, so that the bar never steps back when another one starts.
            const int overAll = static_cast<int>(total * Progressed(task, progress) / _machines.size());
            // A machine starting between the total and the count moves it by a point or two.
            if (overAll > step.GetProgress()) {
               step.UpdateProgressPercent(overAll);
            }
         },
         [this, lros](Orrery::MoRef* task, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault* error,
                      Dr::MultiTaskWrapper&) { Ended(*lros, task, state, error); });
      for (size_t i = 0; i < _machines.size(); ++i) {
         Machine& machine = _machines[i];
         machine.slot = lros->AcquireHubSemaphore(0);
         Cairn::VirtualMachine vm(_work->GetAdapter(), machine.vm.Get());
         const Ref<Orrery::MoRef> task = vm.PowerOn();
         {
            std::lock_guard<std::mutex> lock(_mutex);
            machine.task = task;
         }
         _console.Print("  " + Padded(machine.name, 9) + "power-on started as Hub task " + task->GetId());
         group.AddTask(task.Get());
         {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_started;
         }
         if (i + 1 == _machines.size() / 2) {
            DropTheLink();
         }
      }
      if (!group.WaitForCompletion(0)) {
         _console.Print("  Not every machine came up: the recover task ends with the fault the Hub reported.");
         group.ThrowAnyError();
         Orrery::ThrowFault<Orrery::Fault::SystemError>("Not every machine came up");
      }
      return true;
   }

private:
   Machine* Find(Orrery::MoRef* task) // _mutex held
   {
      for (Machine& machine : _machines) {
         if (machine.task && Orrery::MoRef::AreEqual(machine.task.Get(), task)) {
            return &machine;
         }
      }
      return nullptr;
   }

   // A machine's own progress; the one to cancel is cancelled once it is at 40%, as an operator
   // might. Returns how many machines have been started.
   size_t Progressed(Orrery::MoRef* task, int progress)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      const size_t started = _started;
      Machine* machine = Find(task);
      if (machine == nullptr || progress == 100) {
         return started; // an ended task weighs 100: its end is told below
      }
      if (machine->heard && progress == machine->reached) {
         return started; // the first report again, on the watcher's new session
      }
      machine->heard = true;
      machine->reached = progress;
      _console.Print("    " + Padded(machine->name, 9) + std::to_string(progress) + "%");
      if (machine->cancelAt40 && progress >= 40 && !machine->cancelRequested) {
         machine->cancelRequested = true;
         lock.unlock();
         _console.Print("  " + Padded(machine->name, 9) + "the operator cancels its power-on");
         _work->GetAdapter()->Invoke(task, Cairn::Task::CancelTaskMethod(), {});
      }
      return started;
   }

   void Ended(Dr::HubLroManager& lros, Orrery::MoRef* task, TaskInfo::State state, Orrery::MethodFault* error)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      Machine* machine = Find(task);
      if (machine == nullptr) {
         return;
      }
      lros.ReleaseHubSemaphore(machine->slot);
      if (state == TaskInfo::success) {
         machine->outcome = "running at the recovery site";
         _console.Print("  " + Padded(machine->name, 9) + "powered on; its slot is free again");
      } else {
         machine->outcome = (machine->cancelRequested ? "cancelled by the operator" : Describe(error)) + " at " +
                            std::to_string(machine->reached) + "%";
         _console.Print("  " + Padded(machine->name, 9) + "did not power on: " + machine->outcome +
                        "; its slot is free again");
      }
   }

   // The Hub drops every connection and forgets the watcher's session: the monitor hears of it
   // and asks its owner, through the reconnect functor, for a new login.
   void DropTheLink()
   {
      _console.Print("  -- the connection to the Hub drops, and the Hub forgets the watching session --");
      const std::map<std::string, std::string> before = _simulator.hub->GetSessions();
      _simulator.hub->DropConnections();
      for (const auto& [key, user] : before) {
         if (key != _work->GetUserSession()->GetKey()) {
            _simulator.hub->EndSession(key);
         }
      }
   }

   Console& _console;
   Simulator& _simulator;
   const Ref<Dr::HubConnection> _work;
   const Ref<Dr::PropertyMonitor> _monitor;
   size_t _started = 0;
   std::mutex _mutex; // _started, the machines' tasks and outcomes, written by the work and the group's callbacks
   std::vector<Machine>& _machines;
};

Ref<Dr::HubConnection> LogIn(const Simulator& simulator, Basalt::Service::Logger* logger)
{
   Ref<Dr::HubSoapStubAdapterFactory> factory(new Dr::HubSoapStubAdapterFactory(
      "127.0.0.1", simulator.hub->GetFrontPort(), simulator.hub->GetThumbprint(), false));
   Ref<Dr::HubConnection> connection;
   Dr::CreateHubConnection(factory.Get(), logger, connection);
   connection->LoginUser(simulator.user, simulator.password);
   return connection;
}

// Where the machines are: their host, and their configuration file with its datastore resolved.
std::vector<Machine> Browse(Dr::HubConnection* hub, Basalt::Service::Logger* logger, Console& console)
{
   Ref<Dr::HubBrowser> browser(new Dr::HubBrowser(hub, logger));
   Ref<Dr::DatastoreCache> datastores(new Dr::DatastoreCache(hub, logger));
   Dr::HubBrowser::MoRefMap<Dr::HubBrowser::VmLocation> locations;
   browser->GetAllVmLocations(locations);
   std::vector<Machine> machines;
   for (const auto& [vm, location] : locations) {
      if (!location.resourcePool) {
         continue; // a template: nothing to power on
      }
      Machine machine;
      machine.vm = vm;
      machine.name = location.name;
      machine.file = location.vmPathName;
      Orrery::DataArray hosts(Orrery::MoRef::StaticType());
      browser->GetVmHosts(vm.Get(), hosts);
      machine.host = hosts.GetLength() == 1 ? static_cast<Orrery::MoRef*>(hosts.GetItem(0))->GetId() : "(a cluster)";
      datastores->AddVm(vm.Get());
      const Ref<Orrery::MoRef> datastore = datastores->GetRefByName(Dr::DatastorePath(location.vmPathName).datastore());
      machine.datastore = datastore ? datastore->GetId() : "(not found)";
      machines.push_back(machine);
   }
   console.Print("  " + Padded("machine", 10) + Padded("host", 13) + Padded("datastore", 13) + "configuration file");
   for (const Machine& machine : machines) {
      console.Print("  " + Padded(machine.name, 10) + Padded(machine.host, 13) + Padded(machine.datastore, 13) +
                    machine.file);
   }
   return machines;
}

} // namespace

void RunRecoveryScene(Basalt::Service::Logger* logger, Console& console, Simulator& simulator)
{
   console.Print("");
   console.Print("Recovery walk-through: a local \"recover\" task powers the protected machines on at the");
   console.Print("recovery site through the Hub, and clients watch it like any other task.");
   Ref<Dr::HubConnection> work = LogIn(simulator, logger);

   console.Print("");
   console.Print("Placement, read from the Hub's inventory; each file's datastore name is resolved to the");
   console.Print("datastore's reference through the datastore cache:");
   std::vector<Machine> machines = Browse(work.Get(), logger, console);

   // db-01 fails at 60%; app-01 is cancelled once it reaches 40%.
   for (Machine& machine : machines) {
      std::vector<HubSim::TaskStep> script = Script({25, 50, 75}, "success");
      if (machine.name == "db-01") {
         script = Script({20, 40, 60}, "error", "no memory left on the host");
      } else if (machine.name == "app-01") {
         machine.cancelAt40 = true;
         script = Script({20, 40, 60, 80}, "success");
      }
      simulator.hub->SetNextTaskScript(HubSim::Hub::PowerOnKind, machine.vm->GetId(), script);
   }

   Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   view->SetLong("Recovery/maxSimultaneousHubLROs", LroLimit); // in memory only: never written back

   console.Print("");
   ExplainPerHubLimit(console, LroLimit);
   console.Print("Each power-on takes a slot and gives it back when its Hub task ends. The Hub tasks are");
   console.Print("watched as one group, without polling each task; the group's progress is the recover task's.");

   // The watcher's owner: after a disconnect it logs in again and hands the monitor the new link.
   // The lost link is told here; the monitor's own warning about it is for logs, not for people.
   Ref<Basalt::Service::Logger> monitorLogger;
   Basalt::Service::GetApp()->GetLogManager()->GetLogger("DemoRecoveryMonitor", monitorLogger);
   monitorLogger->SetLevel(3);
   Ref<Dr::PropertyMonitor> monitor;
   Dr::CreateHubStatusMonitor(
      LogIn(simulator, logger).Get(), "DemoRecoveryMonitor",
      [&console, &simulator, logger](Dr::PropertyMonitor* asking) {
         console.Print("  -- the watcher lost its link; its owner logs in again --");
         Ref<Dr::HubConnection> again = LogIn(simulator, logger);
         asking->Reconnect(again->GetAdapter(), again->GetPropertyCollector(),
                           Ref<Dr::HubStatusMonitorCtx>(new Dr::HubStatusMonitorCtx(again.Get())).Get());
         console.Print("  -- watching again on a new session; nothing that happened meanwhile is lost --");
      },
      monitor);

   Ref<RecoverTask> recover(new RecoverTask(logger, console, simulator, work.Get(), monitor.Get(), machines));
   recover->_Activate(false);
   console.Print("");
   console.Print("Task " + recover->_GetRef()->GetId() + " is served to clients; it starts now:");
   int shown = -1;
   recover->AddProgressCallback([&console, &shown](Dr::SimpleTask*, int percent) {
      if (percent != shown) {
         shown = percent;
         console.Print("  recover  " + Bar(percent));
      }
   });
   RunToEnd(recover.Get(), console);

   Ref<TaskInfo> info;
   recover->GetInfo(info);
   console.Print("");
   console.Print("Summary: the recover task ended in " + TaskInfo::StateName(info->GetState()) +
                 (info->GetError() != nullptr ? " (" + Describe(info->GetError()) + ")" : std::string()));
   console.Print("  " + Padded("machine", 10) + Padded("Hub task", 10) + "outcome");
   int running = 0;
   for (const Machine& machine : machines) {
      console.Print("  " + Padded(machine.name, 10) + Padded(machine.task ? machine.task->GetId() : "-", 10) +
                    machine.outcome);
      running += machine.outcome == "running at the recovery site" ? 1 : 0;
   }
   recover->_Deactivate(false);
   monitor->Stop(true);
   work->Logout();
   work->Close();
   console.Print("");
   console.Print("Recovery walk-through done: " + std::to_string(running) + " of " + std::to_string(machines.size()) +
                 " machines running at the recovery site.");
}

} // namespace DrCtl
