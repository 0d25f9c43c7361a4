#pragma once
// The simulated Hub of a benchmark program, in this process, and logged-in sessions on it called
// through a local adapter that counts the polls the Hub answered.

#include <basalt/object.h>
#include <cairn/sessionManager.h>
#include <hubsim/hub.h>
#include <orrery/activation.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/stubAdapter.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Bench {

inline HubSim::Hub& SimulatedHub()
{
   static HubSim::Hub* hub = [] {
      HubSim::HubOptions options;
      options.users = {{"bench", "bench-password"}};
      return new HubSim::Hub(options);
   }();
   return *hub;
}

// Passes calls on, counting the WaitForUpdates calls answered without a fault.
class PollCountingAdapter : public Orrery::StubAdapter, public Basalt::ObjectImpl {
public:
   explicit PollCountingAdapter(Orrery::StubAdapter* inner) : _inner(inner) {}

   Basalt::Ref<Orrery::Any> Invoke(Orrery::MoRef* object, const Orrery::MethodInfo& method,
                                   Orrery::Arguments args) override
   {
      Basalt::Ref<Orrery::Any> result = _inner->Invoke(object, method, std::move(args));
      Count(method);
      return result;
   }
   void InvokeAsync(Orrery::MoRef* object, const Orrery::MethodInfo& method, Orrery::Arguments args,
                    Completion done) override
   {
      const Basalt::Ref<PollCountingAdapter> self(this);
      _inner->InvokeAsync(object, method, std::move(args),
                          [self, &method, done](Basalt::Ref<Orrery::Any> result, std::exception_ptr error) {
                             if (!error) {
                                self->Count(method);
                             }
                             done(std::move(result), error);
                          });
   }
   void Close() override { _inner->Close(); }

   long PollsAnswered() const { return _polls; }

private:
   void Count(const Orrery::MethodInfo& method)
   {
      if (method.name == "WaitForUpdates") {
         ++_polls;
      }
   }

   const Basalt::Ref<Orrery::StubAdapter> _inner;
   std::atomic<long> _polls{0};
};

// A logged-in session of its own on the Hub, called in this process.
struct HubSession {
   HubSession()
   {
      static std::atomic<int> made{0};
      Basalt::Ref<Orrery::Session> session(new Orrery::Session("bench-" + std::to_string(++made), std::string(),
                                                               static_cast<Basalt::Object*>(nullptr)));
      counter = new PollCountingAdapter(SimulatedHub().CreateLocalAdapter(session.Get()).Get());
      adapter = counter;
      Basalt::Ref<Orrery::MoRef> manager(new Orrery::MoRef("cairn.SessionManager", "SessionManager"));
      sessionManager = new Cairn::SessionManager(adapter.Get(), manager.Get());
      sessionManager->Login("bench", "bench-password");
      Basalt::Ref<Orrery::MoRef> collectorRef(new Orrery::MoRef("PropertyCollector", HubSim::Hub::PropertyCollectorId));
      collector = new Orrery::Core::PropertyCollector(adapter.Get(), collectorRef.Get());
   }
   ~HubSession() { sessionManager->Logout(); } // withdraws the session's filters
   HubSession(const HubSession&) = delete;
   HubSession& operator=(const HubSession&) = delete;

   Basalt::Ref<PollCountingAdapter> counter;
   Basalt::Ref<Orrery::StubAdapter> adapter;
   Basalt::Ref<Cairn::SessionManager> sessionManager;
   Basalt::Ref<Orrery::Core::PropertyCollector> collector;
};

// A bare client's poll loop on a thread of its own: each object update of every answer goes to
// onObject with the id of its filter, until the loop is destroyed (a cancel ends the poll waiting
// then).
class BarePollLoop {
public:
   using ObjectFunction =
      std::function<void(const std::string& filterId, Orrery::Core::PropertyCollector::ObjectUpdate* object)>;

   BarePollLoop(Orrery::Core::PropertyCollector* collector, ObjectFunction onObject)
      : _collector(collector), _onObject(std::move(onObject)), _thread([this] { Run(); })
   {
   }
   ~BarePollLoop()
   {
      _done = true;
      _collector->CancelWaitForUpdates();
      _thread.join();
   }
   BarePollLoop(const BarePollLoop&) = delete;
   BarePollLoop& operator=(const BarePollLoop&) = delete;

private:
   void Run()
   {
      using PC = Orrery::Core::PropertyCollector;
      std::string version;
      while (!_done) {
         Basalt::Ref<PC::UpdateSet> updates;
         try {
            updates = _collector->WaitForUpdates(version);
         } catch (const Orrery::MethodFault::Exception&) {
            continue; // the cancel that ends the loop
         }
         version = updates->GetVersion();
         for (auto* filter : Orrery::Core::ItemsOf<PC::FilterUpdate>(updates->GetFilterSet())) {
            for (auto* object : Orrery::Core::ItemsOf<PC::ObjectUpdate>(filter->GetObjectSet())) {
               _onObject(filter->GetFilter()->GetId(), object);
            }
         }
      }
   }

   Orrery::Core::PropertyCollector* const _collector;
   const ObjectFunction _onObject;
   std::atomic<bool> _done{false};
   std::thread _thread;
};

} // namespace Bench
