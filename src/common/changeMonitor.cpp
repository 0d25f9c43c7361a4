/*
 * Waits for changes of one property path of one managed object, fed by a PropertyMonitor. The
 * constructor registers a functor that holds a shared ChangeCallback. Each delivery runs
 * StatusCallback, which queues the path's changes under the callback's mutex, drops repeats and,
 * if asked, the first delivery, and then wakes waiters. WaitForChange takes the next queued change
 * and turns it into the new value, a null value on removal, a ManagedObjectNotFound fault on
 * deletion, or a TimeoutException. The destructor unregisters the functor and logs any error
 * instead of raising it.
 */
#include <common/changeMonitor.h>

#include <common/guardedCall.h>

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>

#include <deque>
#include <optional>
#include <utility>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using PC = Orrery::Core::PropertyCollector;

// Receives the monitor's deliveries and keeps what the waiter has not taken yet. Held by the
// registered functor too, so a delivery that runs while the change monitor goes finds it intact.
class ChangeMonitor::ChangeCallback : public Basalt::System::WaitableObjectImpl, public Basalt::ObjectImpl {
public:
   ChangeCallback(const std::string& path, bool ignoreInitialValue)
      : _path(path), _ignoreInitialValue(ignoreInitialValue)
   {}

   void StatusCallback(Orrery::MoRef*, Orrery::DataArray* changes, bool deleted)
   {
      const auto items = Orrery::Core::ItemsOf<PC::Change>(changes);
      MutexLocker lock(GetMutex());
      // A delivery without changes is taken as the object's deletion, and waiters are woken so
      // they can see it.
      if (items.empty()) {
         BASALT_ASSERT(deleted);
         _deleted = true;
         NotifyAll();
         return;
      }
      // Only the first non-empty delivery counts as initial. Its changes still pass through
      // IsRepeatLocked first, so their values are recorded, and a later equal assign is dropped as
      // a repeat.
      const bool initial = std::exchange(_ignoreInitialValue, false);
      for (PC::Change* change : items) {
         if (IsRepeatLocked(*change) || initial) {
            continue;
         }
         _queue.emplace_back(change);
      }
      NotifyAll();
   }

   enum class Outcome { Change, Deleted, TimedOut };

   // The next queued change, waiting until deadline (none: without limit). A deletion wins over
   // queued changes.
   Outcome Next(std::optional<int64_t> deadline, Ref<PC::Change>& change)
   {
      MutexLocker lock(GetMutex());
      for (;;) {
         // Deletion is checked before the queue, so once it is seen every later call reports
         // Deleted even if changes are still queued.
         if (_deleted) {
            return Outcome::Deleted;
         }
         if (!_queue.empty()) {
            change = std::move(_queue.front());
            _queue.pop_front();
            return Outcome::Change;
         }
         if (!deadline) {
            Wait();
         } else if (!WaitUntil(*deadline) && !_deleted && _queue.empty()) {
            return Outcome::TimedOut;
         }
      }
   }

private:
   // Records the last value reported for the path; true when change reports it again. The
   // collector reports only what changed, so an equal value comes from a filter made anew after
   // a reconnect, reporting the current value.
   bool IsRepeatLocked(const PC::Change& change) BASALT_REQUIRES(this)
   {
      // Changes for other names are never repeats; they reach WaitForChangeInt, which logs and
      // skips them.
      if (change.GetName() != _path) {
         return false;
      }
      // Any non-assign op forgets the last value: assign 5 then assign 5 drops the second, while
      // assign 5, remove, assign 5 reports both assigns.
      if (change.GetOp() != PC::Change::assign) {
         _lastValue.reset();
         return false;
      }
      std::string value = Orrery::FormatObject(change.GetVal());
      if (_lastValue == value) {
         return true;
      }
      _lastValue = std::move(value);
      return false;
   }

   const std::string _path;
   bool _ignoreInitialValue BASALT_GUARDED_BY(this);
   bool _deleted BASALT_GUARDED_BY(this) = false;
   std::deque<Ref<PC::Change>> _queue BASALT_GUARDED_BY(this);
   std::optional<std::string> _lastValue BASALT_GUARDED_BY(this); // text form
};

ChangeMonitor::ChangeMonitor(Orrery::MoRef* object, const std::string& path, PropertyMonitor* monitor,
                             Basalt::Service::Logger* logger, bool ignoreInitialValue)
   : _object(object), _path(path), _monitor(monitor), _logger(logger),
     _callback(new ChangeCallback(path, ignoreInitialValue))
{
   BASALT_ASSERT(object != 0);
   BASALT_ASSERT(monitor != 0);
   _token = _monitor->RegisterCallback(object, {path},
                                       [callback = _callback](Orrery::MoRef* changed, Orrery::DataArray* changes,
                                                              bool deleted) {
                                          callback->StatusCallback(changed, changes, deleted);
                                       },
                                       false);
}

ChangeMonitor::~ChangeMonitor()
{
   // A monitor stopped already has forgotten the registration.
   GuardedCall(_logger.Get(), "Ignored exception from UnregisterCallback", [&] { _monitor->UnregisterCallback(_token); });
}

Ref<Orrery::Any> ChangeMonitor::WaitForChange(int64_t timeoutMicros)
{
   Ref<Orrery::Any> value;
   WaitForChangeInt(value, timeoutMicros);
   return value;
}

void ChangeMonitor::WaitForChangeInt(Ref<Orrery::Any>& value, int64_t timeoutMicros)
{
   std::optional<int64_t> deadline;
   // A negative timeout waits without limit. Zero or more sets one absolute deadline shared by
   // every pass of the loop, so skipped changes do not extend the wait.
   if (timeoutMicros >= 0) {
      deadline = Basalt::System::DeadlineAfter(timeoutMicros);
   }
   for (;;) {
      Ref<PC::Change> change;
      switch (_callback->Next(deadline, change)) {
      case ChangeCallback::Outcome::Deleted: {
         Ref<Orrery::Fault::ManagedObjectNotFound> fault(new Orrery::Fault::ManagedObjectNotFound);
         fault->SetObj(_object.Get());
         throw Orrery::Fault::ManagedObjectNotFound::Exception(fault.Get(), __FILE__, __LINE__);
      }
      case ChangeCallback::Outcome::TimedOut:
         // The log shows whole seconds: a timeout of 2500000 microseconds appears as 2.
         LogInternal(_logger.Get(), 4, "Timed out (%1 sec) waiting for change on '%2' for '%3'", timeoutMicros / 1000000,
                     _path, _object->ToString());
         BASALT_THROW(Basalt::TimeoutException, "Timed out waiting for a change of " + _path);
      case ChangeCallback::Outcome::Change:
         break;
      }
      if (change->GetName() != _path) {
         LogInternal(_logger.Get(), 4, "Ignoring update for unexpected property '%1'", change->GetName());
         continue;
      }
      switch (change->GetOp()) {
      case PC::Change::assign:
         value = change->GetVal();
         return;
      case PC::Change::remove:
      case PC::Change::indirectRemove:
         value.Reset();
         return;
      default:
         // Ops beyond the known names are logged by number rather than indexing past the list.
         const auto& names = PC::Change::OpType().GetEnumValues();
         const size_t op = static_cast<size_t>(change->GetOp());
         LogInternal(_logger.Get(), 4, "Ignoring unexpected change '%1'", op < names.size() ? names[op] : std::to_string(op));
      }
   }
}

} // namespace Dr
