/*
 * Serializes callbacks that share a gate name. MakeGatedStatusFunctor wraps a callback in a binder
 * that takes the named gate from a process-wide registry, and every call of the wrapped functor
 * goes through that gate's queue. The first caller to find the queue empty drains it on its own
 * thread, running queued notifications one after another, while callers arriving meanwhile only
 * enqueue and return. The registry counts the binders holding each name and drops the gate when
 * the last one is destroyed, so functors made with one name while any of them lives share one
 * queue.
 */
#include <common/propertyMonitorGate.h>

#include <common/guardedCall.h>

#include <basalt/application.h>
#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>

#include <deque>
#include <map>
#include <utility>

namespace Dr {

using Basalt::Ref;
using Basalt::System::MutexLocker;

namespace {

// Runs the notifications for one gate name one at a time, in arrival order, on whichever thread
// found the queue idle.
class PropertyMonitorGate : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   explicit PropertyMonitorGate(const std::string& name)
   {
      Basalt::Service::GetApp()->GetLogManager()->GetLogger("Gate '" + name + "'", _logger);
   }

   // The callback may run on another caller's thread after this call has returned, and each
   // callback runs through GuardedCall so a throw is reported to the gate's logger.
   void Forward(const PropertyMonitor::StatusFunctor& callback, Orrery::MoRef* object, Orrery::DataArray* changes,
                bool deleted)
   {
      {
         MutexLocker lock(GetMutex());
         // Checked before the push: a non-empty queue means another thread is draining and will
         // reach this entry.
         const bool idle = _queue.empty();
         _queue.push_back({callback, object, changes, deleted});
         if (!idle) {
            return; // the thread draining the gate makes this call
         }
      }
      // The first notification stays queued until its callback has returned: that is what tells
      // later arrivals that the gate is busy.
      for (Notification current = Front(); ; current = Front()) {
         // Runs with the mutex released, so a callback that forwards to the same gate only
         // enqueues and returns instead of deadlocking; its notification runs after this one.
         GuardedCall(_logger.Get(), "Ignored exception from PropertyMonitor callback", [&] {
            current.callback(current.object.Get(), current.changes.Get(), current.deleted);
         });
         MutexLocker lock(GetMutex());
         // Popping and the empty check share one lock with the push in Forward, so a concurrent
         // arrival either sees a non-empty queue and is drained here, or sees it empty after this
         // return and drains itself.
         _queue.pop_front();
         if (_queue.empty()) {
            return;
         }
      }
   }

private:
   struct Notification {
      PropertyMonitor::StatusFunctor callback;
      Ref<Orrery::MoRef> object;
      Ref<Orrery::DataArray> changes;
      bool deleted;
   };

   // Returns a copy taken under the lock, so the callback runs on its own value while other
   // threads push to the deque; the drain loop only calls this while its entry is still queued.
   Notification Front()
   {
      MutexLocker lock(GetMutex());
      return _queue.front();
   }

   Ref<Basalt::Service::Logger> _logger;
   // The front entry is the notification being run or next to run; an empty queue means no thread
   // is draining.
   std::deque<Notification> _queue BASALT_GUARDED_BY(this);
};

// The process's gates by name, each with the number of functors that hold it.
class GateRegistry {
public:
   // Creates the gate on first use of a name and counts one more holder; each call must be matched
   // by one Release with the same name.
   Ref<PropertyMonitorGate> Acquire(const std::string& name)
   {
      MutexLocker lock(_mutex);
      auto it = _gates.find(name);
      if (it == _gates.end()) {
         it = _gates.emplace(name, Entry{Ref<PropertyMonitorGate>(new PropertyMonitorGate(name)), 0}).first;
      }
      ++it->second.uses;
      return it->second.gate;
   }

   void Release(const std::string& name)
   {
      Ref<PropertyMonitorGate> last; // released after the lock
      MutexLocker lock(_mutex);
      auto it = _gates.find(name);
      BASALT_ASSERT(it != _gates.end());
      // At zero the entry is erased, so a later Acquire of the same name makes a fresh gate with
      // an empty queue.
      if (--it->second.uses == 0) {
         last = std::move(it->second.gate);
         _gates.erase(it);
      }
   }

   // Zero for a name with no live holders, since such entries are erased.
   unsigned GetUseCount(const std::string& name)
   {
      MutexLocker lock(_mutex);
      auto it = _gates.find(name);
      return it != _gates.end() ? it->second.uses : 0;
   }

private:
   struct Entry {
      Ref<PropertyMonitorGate> gate;
      unsigned uses;
   };

   Basalt::System::Mutex _mutex;
   std::map<std::string, Entry> _gates BASALT_GUARDED_BY(_mutex);
};

GateRegistry& GetGateRegistry()
{
   static GateRegistry* registry = new GateRegistry; // outlives every static functor
   return *registry;
}

// One wrapped callback and the gate it goes through, held for as long as the functor lives.
class PropertyMonitorGateFunctorBinder : public Basalt::ObjectImpl {
public:
   // _gate is initialized from _name, which is declared earlier in the class and so is already
   // set.
   PropertyMonitorGateFunctorBinder(PropertyMonitor::StatusFunctor callback, std::string gateName)
      : _callback(std::move(callback)), _name(std::move(gateName)), _gate(GetGateRegistry().Acquire(_name))
   {}

   // Matches the Acquire made in the constructor.
   ~PropertyMonitorGateFunctorBinder() override { GetGateRegistry().Release(_name); }

   void Forward(Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted)
   {
      _gate->Forward(_callback, object, changes, deleted);
   }

private:
   const PropertyMonitor::StatusFunctor _callback;
   const std::string _name;
   const Ref<PropertyMonitorGate> _gate;
};

} // namespace

// Each copy of the returned functor captures the same binder, and the gate is released only when
// that binder is destroyed.
PropertyMonitor::StatusFunctor MakeGatedStatusFunctor(PropertyMonitor::StatusFunctor callback,
                                                      const std::string& gateName)
{
   Ref<PropertyMonitorGateFunctorBinder> binder(new PropertyMonitorGateFunctorBinder(std::move(callback), gateName));
   return [binder](Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted) {
      binder->Forward(object, changes, deleted);
   };
}

// Counts live binders for the name, not calls in flight.
unsigned GetPropertyMonitorGateUseCount(const std::string& gateName)
{
   return GetGateRegistry().GetUseCount(gateName);
}

} // namespace Dr
