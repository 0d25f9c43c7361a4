/*
 * Watches managed objects on a server through a property collector and delivers their changes to
 * registered callbacks. Each registration gets a FilterHandler and a server-side filter; one
 * long-polling WaitForUpdates per link brings update sets, which are routed by filter id to their
 * handlers and queued for delivery on pool threads. A generation counter, bumped whenever the
 * monitor takes or leaves a link, lets late poll completions and filter creations see that they
 * belong to an old link. When a link fails, the reconnect functor is queued; Reconnect then hands
 * over a new link, on which every filter is made again before polling resumes. Filters that are no
 * longer needed go to FilterDestroyer, which destroys them in the background a few at a time.
 */
#include <common/propertyMonitor.h>

#include <common/guardedCall.h>

#include <basalt/application.h>
#include <basalt/exception.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>
#include <basalt/threadPool.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::Service::Logger;
using Basalt::System::MutexLocker;
using Orrery::DataArray;
using Orrery::MoRef;
using PC = Orrery::Core::PropertyCollector;
using Token = PropertyMonitor::Token;

namespace {

// A fault in its text form, any other exception as what it says.
std::string Describe(const std::exception_ptr& error)
{
   try {
      std::rethrow_exception(error);
   } catch (const Orrery::MethodFault::Exception& e) {
      return Orrery::FormatObject(e.GetFault());
   } catch (const std::exception& e) {
      return e.what();
   } catch (...) {
      return "unknown exception";
   }
}

// Callers pass a non-null error; only a RequestCanceled fault gives true, and every other
// exception gives false.
bool IsCanceled(const std::exception_ptr& error)
{
   try {
      std::rethrow_exception(error);
   } catch (const Orrery::Fault::RequestCanceled::Exception&) {
      return true;
   } catch (...) {
      return false;
   }
}

// What one connection gives the monitor. Releasing it may reach the network (the context keeps a
// connection alive), so a link taken out of the monitor is released only after its mutex.
struct Link {
   Ref<Orrery::StubAdapter> adapter;
   Ref<PC> collector;
   Ref<PropertyMonitor::PropertyMonitorCtx> context;
};

// Destroys the filters of ended registrations in the background, a few calls at a time, so that
// stopping a monitor with many registrations neither waits for them nor floods the server.
class FilterDestroyer : public Basalt::ObjectImpl {
public:
   // At most this many Destroy calls are outstanding at once; the rest wait in _queue until a
   // completion frees a slot.
   static constexpr unsigned MAX_PARALLEL_FILTER_DESTROY_CALLS = 5;

   explicit FilterDestroyer(Logger* logger) : _logger(logger) {}

   // context stays held until the filter's destroy has ended: it keeps the connection alive.
   void Enqueue(std::vector<Ref<PC::Filter>> filters, PropertyMonitor::PropertyMonitorCtx* context)
   {
      // An empty batch returns before locking and starts nothing.
      if (filters.empty()) {
         return;
      }
      {
         MutexLocker lock(_mutex);
         for (Ref<PC::Filter>& filter : filters) {
            // Every filter of the batch shares the one context, which each entry holds on its own.
            _queue.push_back({std::move(filter), context});
         }
      }
      StartMore();
   }

private:
   struct Entry {
      Ref<PC::Filter> filter;
      Ref<PropertyMonitor::PropertyMonitorCtx> context;
   };

   void StartMore()
   {
      std::vector<Entry> starting;
      {
         MutexLocker lock(_mutex);
         // Entries are counted in flight while still under the mutex, so concurrent StartMore
         // calls from several completions can never start more than the cap between them.
         while (_inFlight < MAX_PARALLEL_FILTER_DESTROY_CALLS && !_queue.empty()) {
            starting.push_back(std::move(_queue.front()));
            _queue.pop_front();
            ++_inFlight;
         }
      }
      // The calls are made after the mutex is released, because a completion runs Done, and Done
      // takes that mutex.
      for (Entry& entry : starting) {
         Orrery::StubAdapter* adapter = entry.filter->GetAdapter();
         Ref<MoRef> ref(entry.filter->GetRef());
         try {
            adapter->InvokeAsync(ref.Get(), PC::Filter::DestroyMethod(), {},
                                 [self = Ref<FilterDestroyer>(this), entry](Ref<Orrery::Any>, std::exception_ptr error) {
                                    self->Done(error);
                                 });
         } catch (...) {
            Done(std::current_exception()); // the slot is free again
         }
      }
   }

   void Done(const std::exception_ptr& error)
   {
      {
         MutexLocker lock(_mutex);
         // Every started call ends in exactly one Done, from either its completion or the catch in
         // StartMore, so the count cannot drop below zero.
         BASALT_ASSERT(_inFlight > 0);
         --_inFlight;
      }
      if (error) {
         LogInternal(_logger.Get(), 4, "Async call to Filter.Destroy failed:\n%1", Describe(error));
      } else {
         LogInternal(_logger.Get(), 7, "Async call to Filter.Destroy succeeded.");
      }
      // The slot just freed goes to the next waiting filter, if any; this is how the queue drains
      // without any thread of its own.
      StartMore();
   }

   const Ref<Logger> _logger;
   Basalt::System::Mutex _mutex;
   std::deque<Entry> _queue BASALT_GUARDED_BY(_mutex);
   // Calls that have been started but have not completed yet.
   unsigned _inFlight BASALT_GUARDED_BY(_mutex) = 0;
};

// One registration: its filter and the changes waiting for its callback. Deliveries run on pool
// threads, one at a time per registration, in arrival order.
class FilterHandler : public Basalt::System::WaitableObjectImpl, public Basalt::ObjectImpl {
public:
   // watched may be null, which means a registration made by filter spec; logger, spec and
   // callback are required.
   FilterHandler(Logger* logger, MoRef* watched, PC::FilterSpec* spec, bool partialUpdates, bool notifyLeave,
                 PropertyMonitor::StatusFunctor callback)
      : _logger(logger),
        _watched(watched),
        _spec(spec),
        _partialUpdates(partialUpdates),
        _notifyLeave(notifyLeave),
        _callback(std::move(callback))
   {
      BASALT_ASSERT(_logger);
      BASALT_ASSERT(_spec);
      BASALT_ASSERT(!_callback.IsNull());
   }

   PC::FilterSpec* GetSpec() const { return _spec.Get(); }
   bool GetPartialUpdates() const { return _partialUpdates; }

   bool HasFailed()
   {
      MutexLocker lock(GetMutex());
      return _filterFailed;
   }

   // The filter cannot be made (it names what does not exist): it is never tried again.
   void MarkFailed()
   {
      MutexLocker lock(GetMutex());
      _filterFailed = true;
   }

   // A handler holds at most one filter at a time; on reconnect, TakeFilter empties it before a
   // new one is set.
   void SetFilter(PC::Filter* filter)
   {
      MutexLocker lock(GetMutex());
      BASALT_ASSERT(!_filter);
      _filter = filter;
   }

   Ref<PC::Filter> TakeFilter()
   {
      MutexLocker lock(GetMutex());
      return std::move(_filter);
   }

   // Queues the notification; a delivery it makes due goes to due, for StartDeliveries once no
   // lock is held.
   void Notify(MoRef* object, DataArray* changes, bool deleted, std::vector<Ref<FilterHandler>>& due)
   {
      BASALT_ASSERT(object != nullptr);
      // A notification without changes carries an empty Change array, so a deletion always reaches
      // the callback with an array of length zero and never with null.
      Ref<DataArray> given(changes != nullptr ? changes : new DataArray(PC::Change::StaticType()));
      BASALT_ASSERT(deleted == (given->GetLength() == 0));
      // A registration by spec has no watched object and accepts any object that its filter
      // reports.
      if (_watched && !MoRef::AreEqual(_watched.Get(), object)) {
         // The server's answer, not our own bookkeeping: a registration hears only of its object.
         LogInternal(_logger.Get(), 4, "Ignoring an update for '%1', which this registration does not watch",
                     object->ToString());
         return;
      }
      MutexLocker lock(GetMutex());
      // After Stop, notifications are dropped and never queued.
      if (_stopped) {
         return;
      }
      _queue.push_back({object, std::move(given), deleted});
      // _processing allows only one delivery to be queued or running per handler. Notifications
      // that arrive while one runs only join the queue, and that delivery's loop picks them up;
      // two updates arriving during a callback add nothing to due.
      if (!_processing) {
         _processing = true;
         due.emplace_back(this);
      }
   }

   void NotifyLeave(MoRef* object, std::vector<Ref<FilterHandler>>& due)
   {
      // A leave reaches the callback, as a deletion with empty changes, only when the registration
      // asked for it.
      if (_notifyLeave) {
         Notify(object, nullptr, true, due);
      }
   }

   // Starts the deliveries in due on pool threads. With runOne, a pool thread (the completion of
   // an in-process poll) makes the first one itself rather than wake another thread for it.
   static void StartDeliveries(std::vector<Ref<FilterHandler>>& due, bool runOne = false)
   {
      Basalt::System::ThreadPool* pool = Basalt::System::GetThreadPool();
      // Running one inline is limited to callers on a pool thread. For example, with three
      // handlers due and runOne on such a thread, due[1] and due[2] are queued and due[0] is
      // delivered here.
      const size_t queued = runOne && pool->ThisThreadExists() ? 1 : 0;
      for (size_t i = queued; i < due.size(); ++i) {
         pool->QueueWork([handler = std::move(due[i])] { handler->Deliver(); });
      }
      // The inline delivery comes after the others are queued, so they can start in parallel while
      // this thread works; the empty check protects front().
      if (queued == 1 && !due.empty()) {
         due.front()->Deliver();
      }
      // Queued entries were moved into their work items; clearing leaves the caller's vector empty
      // and ready to use again.
      due.clear();
   }

   // Ends the registration's deliveries (a callback already running finishes); returns its filter,
   // to be destroyed (null without one).
   Ref<PC::Filter> Stop()
   {
      MutexLocker lock(GetMutex());
      BASALT_ASSERT(!_stopped);
      _stopped = true;
      // When no callback is running, pending notifications are dropped here; otherwise TakeNext
      // drops them once the running callback returns, because _stopped is already set.
      if (_firingThread == 0) {
         _queue.clear();
      }
      return std::move(_filter);
   }

   // Returns once no callback of this registration runs, unless it is the calling thread's own.
   void AwaitDelivery()
   {
      MutexLocker lock(GetMutex());
      // The calling thread's own callback is excluded, so a callback that stops its own monitor
      // synchronously does not wait on itself; TakeNext's NotifyAll wakes the wait.
      while (_firingThread != 0 && _firingThread != Basalt::System::CurrentThreadId()) {
         Wait();
      }
   }

private:
   struct Notification {
      Ref<MoRef> object;
      Ref<DataArray> changes;
      bool deleted = false;
   };

   void Deliver()
   {
      Notification next;
      // The loop ends only when TakeNext finds the handler stopped or the queue empty; each
      // callback runs without the handler's mutex.
      while (TakeNext(next)) {
         if (_logger->IsEnabled(7)) {
            LogInternal(_logger.Get(), 7, "Firing callback with arguments:\nobject = '%1'\nchanges = %2\ndeleted = %3",
                        next.object->ToString(), Orrery::FormatObject(next.changes.Get()), next.deleted);
         }
         GuardedCall(_logger.Get(), "Ignored exception from PropertyMonitor callback",
                     [&] { _callback(next.object.Get(), next.changes.Get(), next.deleted); });
      }
   }

   bool TakeNext(Notification& next)
   {
      MutexLocker lock(GetMutex());
      // Clearing the previous callback's thread id first wakes any AwaitDelivery waiting for that
      // callback to end.
      if (_firingThread != 0) {
         _firingThread = 0;
         NotifyAll();
      }
      // Ending here resets _processing, so the next Notify puts the handler on a due list again.
      if (_stopped || _queue.empty()) {
         _queue.clear();
         _processing = false;
         return false;
      }
      next = std::move(_queue.front());
      _queue.pop_front();
      // The thread id is recorded before the mutex is released, so AwaitDelivery sees the callback
      // as running from now on.
      _firingThread = Basalt::System::CurrentThreadId();
      return true;
   }

   const Ref<Logger> _logger;
   const Ref<MoRef> _watched; // null for a registration by filter spec
   const Ref<PC::FilterSpec> _spec;
   const bool _partialUpdates;
   const bool _notifyLeave;
   const PropertyMonitor::StatusFunctor _callback;
   // Set when creating the filter failed on the request itself; such a handler is skipped by every
   // later creation, reconnects included.
   bool _filterFailed BASALT_GUARDED_BY(this) = false;
   Ref<PC::Filter> _filter BASALT_GUARDED_BY(this);
   bool _stopped BASALT_GUARDED_BY(this) = false;
   bool _processing BASALT_GUARDED_BY(this) = false; // a delivery is queued or running
   uint64_t _firingThread BASALT_GUARDED_BY(this) = 0; // whose thread runs the callback now
   std::deque<Notification> _queue BASALT_GUARDED_BY(this);
};

using DueDeliveries = std::vector<Ref<FilterHandler>>;

// A filter made for a registration; null when it got none.
struct MadeFilter {
   Ref<PC::Filter> filter;
   // The filter's managed-object id, which is the key update sets use to name it in _filters.
   std::string id;
};

// A fault of the request itself, which another try on another link would meet again.
bool IsRequestFault(const std::exception_ptr& error)
{
   // Only InvalidProperty and InvalidArgument count as faults of the request; the caller passes a
   // non-null error.
   try {
      std::rethrow_exception(error);
   } catch (const Orrery::Fault::InvalidProperty::Exception&) {
      return true;
   } catch (const Orrery::Fault::InvalidArgument::Exception&) {
      return true;
   } catch (...) {
      return false;
   }
}

class PropertyMonitorImpl : public PropertyMonitor, public Basalt::ObjectImpl {
public:
   PropertyMonitorImpl(const std::string& name, ReconnectFunctor reconnect)
      : _logger(MakeLogger(name)), _reconnect(std::move(reconnect)), _proxy(new Proxy(this)),
        _destroyer(new FilterDestroyer(_logger.Get()))
   {}

   // Cutting first means queued work and completions that arrive during or after destruction find
   // no monitor; Stop(false) then waits for no running callback.
   ~PropertyMonitorImpl() override
   {
      _proxy->Cut();
      Stop(false);
   }

   void Start(Orrery::StubAdapter* adapter, PC* propertyCollector, PropertyMonitorCtx* context)
   {
      BASALT_ASSERT(adapter != 0);
      BASALT_ASSERT(propertyCollector != 0);
      // Declared before the locker so that, with locals destroyed in reverse order, any link given
      // up is released after the mutex; the same pattern recurs below.
      Link released;
      MutexLocker lock(_mutex);
      _link = {adapter, propertyCollector, context};
      // The first poll starts with an empty version.
      StartPollLocked("", released);
   }

   void StartDisconnected()
   {
      // _connected starts true, so the disconnect handling below goes through in full: it bumps
      // the generation and queues the reconnect functor.
      BASALT_ASSERT(!_reconnect.IsNull());
      Link released;
      MutexLocker lock(_mutex);
      HandleDisconnectLocked(released);
   }

   void Stop(bool synchronous) override
   {
      // Once cut, pending poll completions and queued reconnect work find no monitor and do
      // nothing.
      _proxy->Cut();
      Link released;
      std::vector<Ref<FilterHandler>> handlers;
      std::vector<Ref<PC::Filter>> filters;
      std::map<Token, StopCallback> stopCallbacks;
      Ref<PC> cancel;
      {
         MutexLocker lock(_mutex);
         // A second Stop returns at once, so the stop callbacks fire only once.
         if (_stopped) {
            return;
         }
         _stopped = true;
         // Bumping the generation makes any poll completion still to come count as belonging to an
         // earlier link.
         if (_connected) {
            cancel = _link.collector;
            _connected = false;
            ++_generation;
         }
         for (auto& [token, handler] : _handlers) {
            if (Ref<PC::Filter> filter = handler->Stop()) {
               filters.push_back(std::move(filter));
            }
            handlers.push_back(handler);
         }
         _handlers.clear();
         _filters.clear();
         _early.clear();
         // The stop callbacks are swapped out so they can run after the mutex is released, in
         // token order.
         stopCallbacks.swap(_stopCallbacks);
         released = std::move(_link);
      }
      // The filters are handed over with the link's context, which keeps the connection alive
      // until their Destroy calls end.
      _destroyer->Enqueue(std::move(filters), released.context.Get());
      // A synchronous stop waits for the cancel to return; otherwise the cancel is only started.
      if (cancel && synchronous) {
         GuardedCall(_logger.Get(), "Calling CancelWaitForUpdates synchronously", [&] { cancel->CancelWaitForUpdates(); });
      } else if (cancel) {
         CancelAsync(cancel.Get());
      }
      // Only a synchronous stop waits for running callbacks, skipping a callback on the calling
      // thread.
      if (synchronous) {
         for (const Ref<FilterHandler>& handler : handlers) {
            handler->AwaitDelivery();
         }
      }
      for (auto& [token, callback] : stopCallbacks) {
         GuardedCall(_logger.Get(), "Ignored exception from stop callback", callback);
      }
   }

   // Without a watched object, every object that the spec's filter reports reaches the callback.
   Token RegisterCallback(PC::FilterSpec* filterSpec, StatusFunctor callback, bool partialUpdates, bool notifyLeave) override
   {
      return Register(nullptr, filterSpec, partialUpdates, notifyLeave, std::move(callback), false);
   }

   // SpecFor builds one property spec for the object's type with no paths; all decides whether
   // every property is watched.
   Token RegisterCallback(MoRef* object, bool all, StatusFunctor callback) override
   {
      return Register(object, SpecFor(object, {}, all).Get(), false, false, std::move(callback), false);
   }

   Token RegisterCallback(MoRef* object, const std::vector<std::string>& paths, StatusFunctor callback,
                          bool partialUpdates) override
   {
      return Register(object, SpecFor(object, paths, false).Get(), partialUpdates, false, std::move(callback), false);
   }

   // The ReportMissing variants differ only in one respect: when the watched object does not exist
   // at creation, the callback is told that it was deleted instead of hearing nothing.
   Token RegisterCallbackReportMissing(PC::FilterSpec* filterSpec, StatusFunctor callback, bool partialUpdates,
                                       bool notifyLeave) override
   {
      return Register(nullptr, filterSpec, partialUpdates, notifyLeave, std::move(callback), true);
   }

   Token RegisterCallbackReportMissing(MoRef* object, bool all, StatusFunctor callback) override
   {
      return Register(object, SpecFor(object, {}, all).Get(), false, false, std::move(callback), true);
   }

   Token RegisterCallbackReportMissing(MoRef* object, const std::vector<std::string>& paths, StatusFunctor callback,
                                       bool partialUpdates) override
   {
      return Register(object, SpecFor(object, paths, false).Get(), partialUpdates, false, std::move(callback), true);
   }

   void UnregisterCallback(Token token) override
   {
      // INVALID_TOKEN is ignored, while any other token that is not registered throws.
      if (token == INVALID_TOKEN) {
         return;
      }
      LogInternal(_logger.Get(), 7, "Unregistering callback token=\"%1\"", token);
      Ref<PC::Filter> filter;
      Ref<PropertyMonitorCtx> context;
      {
         MutexLocker lock(_mutex);
         auto it = _handlers.find(token);
         if (it == _handlers.end()) {
            ThrowUnknownToken();
         }
         // Stopping the handler first means deliveries already queued for it are dropped before it
         // leaves the map.
         filter = it->second->Stop();
         _handlers.erase(it);
         if (filter) {
            auto mapped = _filters.find(filter->GetRef()->GetId());
            // The filter id is removed only while it still maps to this token.
            if (mapped != _filters.end() && mapped->second == token) {
               _filters.erase(mapped);
            }
         }
         // The context is taken under the lock so that it keeps the connection alive while the
         // filter is being destroyed.
         context = _link.context;
      }
      if (filter) {
         _destroyer->Enqueue({filter}, context.Get());
      }
   }

   void Reconnect(Orrery::StubAdapter* adapter, PC* propertyCollector, PropertyMonitorCtx* context) override
   {
      BASALT_ASSERT(adapter != 0);
      BASALT_ASSERT(propertyCollector != 0);
      // The link is built before the lock, so its references are held by the queued work rather
      // than by the monitor.
      Link link{adapter, propertyCollector, context};
      {
         MutexLocker lock(_mutex);
         if (_stopped) {
            LogInternal(_logger.Get(), 5, "Not reconnecting a stopped PropertyMonitor");
            return;
         }
         // A reconnect is allowed only after a disconnect and only once, until
         // CompleteReconnection clears the pending flag.
         BASALT_ASSERT(!_reconnectPending);
         BASALT_ASSERT(!_connected);
         _reconnectPending = true;
      }
      // Completion runs on a pool thread because it makes one blocking CreateFilter call per
      // registration.
      Basalt::System::GetThreadPool()->QueueWork([proxy = _proxy, link] {
         if (Ref<PropertyMonitorImpl> monitor = proxy->Get()) {
            monitor->CompleteReconnection(link);
         }
      });
   }

   bool IsConnected() override
   {
      MutexLocker lock(_mutex);
      return _connected;
   }

   bool IsReconnectPending() override
   {
      MutexLocker lock(_mutex);
      return _reconnectPending;
   }

   void ForceDisconnect() override
   {
      Link released;
      Ref<PC> cancel;
      {
         MutexLocker lock(_mutex);
         // Does nothing when the monitor is already disconnected or a reconnect is under way.
         if (!_connected || _reconnectPending) {
            return;
         }
         cancel = _link.collector;
         HandleDisconnectLocked(released);
      }
      // The cancelled poll completes with an old generation, so PollDoneLocked ignores it.
      CancelAsync(cancel.Get());
   }

   Token RegisterStopCallback(StopCallback callback) override
   {
      Token token;
      bool fired;
      {
         MutexLocker lock(_mutex);
         // Stop callbacks and registrations draw their tokens from the same counter.
         token = NextTokenLocked();
         LogInternal(_logger.Get(), 7, "Registering stop callback token=\"%1\"", token);
         BASALT_ASSERT(_stopCallbacks.emplace(token, callback).second);
         // A callback registered after Stop is still stored, and it is fired once on the pool,
         // because Stop will not run again.
         fired = _stopped;
      }
      if (fired) {
         Basalt::System::GetThreadPool()->QueueWork([logger = _logger, callback] {
            GuardedCall(logger.Get(), "Ignored exception from stop callback", callback);
         });
      }
      return token;
   }

   void UnregisterStopCallback(Token token) override
   {
      if (token == INVALID_TOKEN) {
         return;
      }
      LogInternal(_logger.Get(), 7, "Unregistering stop callback token=\"%1\"", token);
      StopCallback callback; // released after the mutex: it may hold anything
      MutexLocker lock(_mutex);
      auto it = _stopCallbacks.find(token);
      if (it == _stopCallbacks.end()) {
         ThrowUnknownToken();
      }
      callback = std::move(it->second);
      _stopCallbacks.erase(it);
   }

private:
   // How completions and queued work reach the monitor without keeping it alive: the monitor cuts
   // the link when it stops or goes, and whatever comes later finds no monitor.
   class Proxy : public Basalt::ObjectImpl {
   public:
      // The pointer is not counted, so the proxy never keeps the monitor alive.
      explicit Proxy(PropertyMonitorImpl* monitor) : _monitor(monitor) {}

      Ref<PropertyMonitorImpl> Get()
      {
         std::lock_guard<Basalt::System::SpinLock> guard(_lock);
         // A cut proxy, or a monitor whose TryIncRef fails, yields null.
         if (_monitor == nullptr || !_monitor->TryIncRef()) {
            return nullptr;
         }
         // From here the Ref holds the monitor, so the reference TryIncRef took is given back.
         Ref<PropertyMonitorImpl> monitor(_monitor);
         _monitor->DecRef();
         return monitor;
      }

      void Cut()
      {
         std::lock_guard<Basalt::System::SpinLock> guard(_lock);
         _monitor = nullptr;
      }

   private:
      Basalt::System::SpinLock _lock;
      PropertyMonitorImpl* _monitor;
   };

   static Ref<Logger> MakeLogger(const std::string& name)
   {
      Ref<Logger> logger;
      Basalt::Service::GetApp()->GetLogManager()->GetLogger(name, logger);
      return logger;
   }

   static Ref<PC::FilterSpec> SpecFor(MoRef* object, const std::vector<std::string>& paths, bool all)
   {
      BASALT_ASSERT(object != 0);
      // One property spec for the object's managed type and one object spec for the object itself.
      return Ref<PC::FilterSpec>(new PC::FilterSpec({new PC::PropertySpec(object->GetMoType(), paths, all)},
                                                    {new PC::ObjectSpec(object)}));
   }

   [[noreturn]] void ThrowUnknownToken()
   {
      LogInternal(_logger.Get(), 3, "No callback associated with token - cannot unregister");
      BASALT_THROW(Basalt::InvalidArgumentException, "token");
   }

   Token NextTokenLocked() BASALT_REQUIRES(_mutex)
   {
      const Token token = _nextToken++;
      // Tokens never take the value INVALID_TOKEN: once the counter reaches it, counting restarts
      // at 1.
      if (_nextToken == INVALID_TOKEN) {
         _nextToken = 1;
      }
      return token;
   }

   // Whether work begun at generation still belongs to the monitor's current link.
   bool IsCurrentLocked(uint64_t generation) BASALT_REQUIRES(_mutex)
   {
      // Work of an old link, or work done after a disconnect or a stop, fails this check.
      return generation == _generation && _connected && !_stopped;
   }

   Token Register(MoRef* object, PC::FilterSpec* spec, bool partialUpdates, bool notifyLeave, StatusFunctor callback,
                  bool reportMissing)
   {
      if (_logger->IsEnabled(7)) {
         LogInternal(_logger.Get(), 7,
                     "Registering PropertyMonitor callback with args:\nobj = '%1'\nfilterSpec = %2\npartialUpdates = %3",
                     object != nullptr ? object->ToString() : std::string(), Orrery::FormatObject(spec),
                     partialUpdates);
      }
      Ref<FilterHandler> handler(new FilterHandler(_logger.Get(), object, spec, partialUpdates, notifyLeave,
                                                   std::move(callback)));
      Token token;
      Link link;
      uint64_t generation = 0;
      {
         MutexLocker lock(_mutex);
         token = NextTokenLocked();
         // The handler is entered before its filter exists, so Stop or UnregisterCallback can
         // already see it while creation runs.
         BASALT_ASSERT(_handlers.emplace(token, handler).second);
         // Only a connected, running monitor makes the filter now; otherwise CompleteReconnection
         // makes it on the next link. _creating is raised under the same lock, so poll reports for
         // the new filter are kept in _early.
         if (IsCurrentLocked(_generation)) {
            link = _link;
            generation = _generation;
            ++_creating;
         }
      }
      // The blocking creation runs outside the mutex; it may throw a request fault to the caller,
      // and in that case the handler has already been withdrawn.
      if (link.collector) {
         MakeFilter(token, handler.Get(), link, generation, reportMissing, true);
      }
      LogInternal(_logger.Get(), 7, "RegisterCallback returned token=\"%1\"", token);
      return token;
   }

   // Makes the filter of handler on link; none for a registration whose object does not exist
   // (reported as deleted when reportMissing). Throws what the creation throws otherwise.
   MadeFilter CreateFilter(FilterHandler& handler, const Link& link, bool reportMissing)
   {
      // A handler that failed before is not tried again, and it is returned with no filter.
      if (handler.HasFailed()) {
         return {};
      }
      if (_logger->IsEnabled(7)) {
         LogInternal(_logger.Get(), 7, "Creating filter with spec:\n%1", Orrery::FormatObject(handler.GetSpec()));
      }
      try {
         Ref<MoRef> ref = link.collector->CreateFilter(handler.GetSpec(), handler.GetPartialUpdates());
         // A missing reference is turned into SystemError, which the catch-all rethrows;
         // MakeFilter then treats it as a failure of the link.
         if (!ref) {
            Orrery::ThrowFault<Orrery::Fault::SystemError>("CreateFilter answered without a filter");
         }
         return {Ref<PC::Filter>(new PC::Filter(link.adapter.Get(), ref.Get())), ref->GetId()};
      } catch (const Orrery::Fault::InvalidProperty::Exception& e) {
         LogException(_logger.Get(), "Failed to create PropertyCollector filter");
         LogInternal(_logger.Get(), 3, "Failed to create PropertyCollector filter for path %1", e.GetFault()->GetName());
         handler.MarkFailed();
         throw;
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
         LogException(_logger.Get(), "Failed to create PropertyCollector filter");
         MoRef* missing = e.GetFault()->GetObj();
         // Without an object the fault may as well mean the collector: the link's concern.
         if (missing == nullptr || MoRef::AreEqual(missing, link.collector->GetRef())) {
            throw;
         }
         LogInternal(_logger.Get(), 3, "Failed to create PropertyCollector filter for nonexistent object %1",
                     missing->ToString());
         handler.MarkFailed();
         // The report runs here, outside the monitor's mutex, and goes through the handler's
         // normal queue.
         if (reportMissing) {
            DueDeliveries due;
            handler.Notify(missing, nullptr, true, due);
            FilterHandler::StartDeliveries(due);
         }
         return {};
      } catch (...) {
         LogException(_logger.Get(), "Failed to create PropertyCollector filter");
         throw;
      }
   }

   // Makes and enters the filter of the registration token on link, begun at generation (counted
   // in _creating). A failure of the link runs the disconnect handling; a fault of the request
   // itself is thrown for a registration (which is then withdrawn) and logged for a re-creation.
   // Returns false when the link failed.
   bool MakeFilter(Token token, FilterHandler* handler, const Link& link, uint64_t generation, bool reportMissing,
                   bool registering)
   {
      MadeFilter made;
      std::exception_ptr error;
      try {
         made = CreateFilter(*handler, link, reportMissing);
      } catch (...) {
         error = std::current_exception();
      }
      // Any other error counts as a failure of the link.
      const bool requestFault = error && IsRequestFault(error);
      if (requestFault && !registering) {
         LogInternal(_logger.Get(), 3, "Caught InvalidArgument while reregistering filters post reconnect:\n%1",
                     Describe(error));
      }
      Link released;
      DueDeliveries due;
      // Holds the new filter until it is entered. If it is never entered, because the handler is
      // gone, the link changed or the id is a duplicate, it is destroyed below.
      Ref<PC::Filter> unused = made.filter;
      {
         MutexLocker lock(_mutex);
         auto it = _handlers.find(token);
         // Both the token and the handler must still match, so an unregistered token, or one that
         // now holds another handler, is not touched.
         const bool registered = it != _handlers.end() && it->second.Get() == handler;
         if (requestFault && registering && registered) {
            _handlers.erase(it);
         } else if (error && !requestFault) {
            if (IsCurrentLocked(generation)) {
               HandleDisconnectLocked(released);
            }
         } else if (made.filter && registered && IsCurrentLocked(generation)) {
            if (_filters.emplace(made.id, token).second) {
               handler->SetFilter(made.filter.Get());
               unused.Reset();
               // Reports that the poll delivered before this filter was entered are dispatched
               // now, in the order they arrived.
               ReplayEarlyLocked(made.id, token, due);
            } else {
               LogInternal(_logger.Get(), 3, "The server answered with filter %1 twice", made.id);
            }
         }
         // Each MakeFilter accounts for one creation; when the last one ends, early reports for
         // filters that were never entered are dropped.
         if (--_creating == 0) {
            _early.clear();
         }
      }
      FilterHandler::StartDeliveries(due);
      if (unused) {
         _destroyer->Enqueue({unused}, link.context.Get());
      }
      if (requestFault && registering) {
         std::rethrow_exception(error);
      }
      // A request fault during re-creation counts as success, so CompleteReconnection goes on to
      // the next handler.
      return !error || requestFault;
   }

   void CompleteReconnection(const Link& link)
   {
      Link released;
      std::vector<std::pair<Token, Ref<FilterHandler>>> handlers;
      std::vector<Ref<PC::Filter>> reusedSession;
      std::vector<Ref<PC::Filter>> lostSession;
      uint64_t generation;
      {
         MutexLocker lock(_mutex);
         BASALT_ASSERT(!_connected);
         BASALT_ASSERT(_reconnectPending);
         _reconnectPending = false;
         // A monitor stopped in the meantime keeps nothing: the new link only passes through
         // released.
         if (_stopped) {
            released = link;
            return;
         }
         LogInternal(_logger.Get(), 7, "Connection restored");
         _link = link;
         _connected = true;
         // The new generation marks this link; work begun before it is ignored from now on.
         generation = ++_generation;
         // Old filter ids belonged to the old link; the map is filled again as each filter is
         // made.
         _filters.clear();
         for (auto& [token, handler] : _handlers) {
            if (Ref<PC::Filter> old = handler->TakeFilter()) {
               // On the same session the old filters still exist and would report for ever.
               (old->GetAdapter() == link.adapter.Get() ? reusedSession : lostSession).push_back(std::move(old));
            }
            handlers.emplace_back(token, handler);
         }
         // Every handler is counted as a creation up front, so reports stay in _early until each
         // one has been entered.
         _creating += handlers.size();
      }
      _destroyer->Enqueue(std::move(reusedSession), link.context.Get());
      // Filters of a lost session are dropped without a Destroy call.
      lostSession.clear();
      size_t made = 0;
      // Re-creation stops at the first failure of the link, and reportMissing is always true here,
      // so a watched object that has vanished is reported as deleted.
      while (made < handlers.size() &&
             MakeFilter(handlers[made].first, handlers[made].second.Get(), link, generation, true, false)) {
         ++made;
      }
      MutexLocker lock(_mutex);
      // Handlers after the failed one never reached MakeFilter and never decremented the count.
      // For example, with 5 handlers and a failure at index 2, made is 2, three calls decremented,
      // and notTried is 5 - min(5, 3) = 2; if all succeed, notTried is 5 - 5 = 0.
      const size_t notTried = handlers.size() - std::min(handlers.size(), made + 1);
      _creating -= notTried;
      if (_creating == 0) {
         _early.clear();
      }
      // Polling resumes only when the link survived re-creation and no Stop came in between.
      if (IsCurrentLocked(generation)) {
         StartPollLocked("", released);
      }
   }

   void CallReconnectFunctor()
   {
      {
         MutexLocker lock(_mutex);
         if (_stopped) {
            return;
         }
      }
      // The functor runs outside the mutex and receives this monitor.
      GuardedCall(_logger.Get(), "Ignored exception from reconnect functor", [&] { _reconnect(this); });
   }

   void HandleDisconnectLocked(Link& released) BASALT_REQUIRES(_mutex)
   {
      LogInternal(_logger.Get(), 7, "Handling disconnect.");
      // Repeated failures of the same link, for example a failed poll and a failed creation, are
      // handled once.
      if (!_connected) {
         LogInternal(_logger.Get(), 7, "Received duplicate disconnect notification");
         return;
      }
      _connected = false;
      ++_generation;
      released = std::move(_link);
      if (_reconnect.IsNull()) {
         LogInternal(_logger.Get(), 3, "This PropertyMonitor has no reconnect functor");
         return;
      }
      // The functor is queued for a pool thread rather than called while the mutex is held.
      Basalt::System::GetThreadPool()->QueueWork([proxy = _proxy] {
         if (Ref<PropertyMonitorImpl> monitor = proxy->Get()) {
            monitor->CallReconnectFunctor();
         }
      });
   }

   // A link given up because the poll cannot start goes to released.
   void StartPollLocked(const std::string& version, Link& released) BASALT_REQUIRES(_mutex)
   {
      LogInternal(_logger.Get(), 7, "Calling WaitForUpdates with version '%1'", version);
      // The completion carries this generation so it can tell whether it still belongs to the
      // current link.
      const uint64_t generation = _generation;
      try {
         // The version travels with the completion so that a canceled poll can restart from the
         // same version.
         _link.adapter->InvokeAsync(_link.collector->GetRef(), PC::WaitForUpdatesMethod(), {Orrery::Box(version)},
                                    [proxy = _proxy, generation, version](Ref<Orrery::Any> result, std::exception_ptr error) {
                                       if (Ref<PropertyMonitorImpl> monitor = proxy->Get()) {
                                          monitor->PollDone(generation, version, result, error);
                                       }
                                    });
      } catch (...) {
         // Never connected without a poll.
         LogException(_logger.Get(), "Failed to start WaitForUpdates");
         // A poll that cannot even start is treated as a failure of the link.
         HandleDisconnectLocked(released);
      }
   }

   void PollDone(uint64_t generation, const std::string& version, const Ref<Orrery::Any>& result,
                 const std::exception_ptr& error)
   {
      Link released;
      DueDeliveries due;
      {
         MutexLocker lock(_mutex);
         PollDoneLocked(generation, version, result, error, released, due);
      }
      // This thread is a pool thread completing the poll, so it delivers the first due handler
      // itself.
      FilterHandler::StartDeliveries(due, true);
   }

   void PollDoneLocked(uint64_t generation, const std::string& version, const Ref<Orrery::Any>& result,
                       const std::exception_ptr& error, Link& released, DueDeliveries& due) BASALT_REQUIRES(_mutex)
   {
      if (!IsCurrentLocked(generation)) {
         // A poll of an earlier link (or of a stopped monitor): its end says nothing of the link now.
         LogInternal(_logger.Get(), 7, "Ignoring the end of a WaitForUpdates of an earlier connection");
         return;
      }
      if (error && IsCanceled(error)) {
         // We cancel only when we leave the link: this cancel came from another monitor polling on
         // the same session, which ends every waiting poll of it.
         LogInternal(_logger.Get(), 5, "WaitForUpdates was canceled by another caller on this session; polling again");
         StartPollLocked(version, released);
         return;
      }
      if (error) {
         LogInternal(_logger.Get(), 4, "Received exception in WaitForUpdatesFailed:\n%1", Describe(error));
         HandleDisconnectLocked(released);
         return;
      }
      // A result that is not an update set counts as a failure of the link.
      auto* updates = dynamic_cast<PC::UpdateSet*>(result.Get());
      if (updates == nullptr) {
         LogInternal(_logger.Get(), 3, "WaitForUpdates answered without an update set");
         HandleDisconnectLocked(released);
         return;
      }
      if (_logger->IsEnabled(7)) {
         LogInternal(_logger.Get(), 7, "WaitForUpdates succeeded with updateSet:\n%1", Orrery::FormatObject(updates));
      }
      for (auto* filterUpdate : Orrery::Core::ItemsOf<PC::FilterUpdate>(updates->GetFilterSet())) {
         MoRef* filter = filterUpdate->GetFilter();
         if (filter == nullptr) {
            LogInternal(_logger.Get(), 4, "Ignoring a filter update that names no filter");
            continue;
         }
         auto it = _filters.find(filter->GetId());
         // Updates for a filter that is neither entered nor being created belong to a filter
         // already unregistered, and are dropped.
         if (it != _filters.end()) {
            DispatchLocked(it->second, *filterUpdate, due);
         } else if (_creating > 0) {
            // Possibly the first report of a filter whose creation has not been entered yet.
            _early[filter->GetId()].emplace_back(filterUpdate);
         }
      }
      // The next poll asks for changes after the version this update set reached.
      StartPollLocked(updates->GetVersion(), released);
   }

   // Dispatches the kept reports of filter id to token, then forgets them.
   void ReplayEarlyLocked(const std::string& id, Token token, DueDeliveries& due) BASALT_REQUIRES(_mutex)
   {
      auto early = _early.find(id);
      if (early == _early.end()) {
         return;
      }
      for (const Ref<PC::FilterUpdate>& update : early->second) {
         DispatchLocked(token, *update, due);
      }
      _early.erase(early);
   }

   void DispatchLocked(Token token, const PC::FilterUpdate& update, DueDeliveries& due) BASALT_REQUIRES(_mutex)
   {
      auto it = _handlers.find(token);
      // _filters and _early only lead to tokens that are still registered, so the handler must
      // exist.
      BASALT_ASSERT(it != _handlers.end());
      FilterHandler& handler = *it->second;
      // Objects the server reports as missing reach the callback as deleted, and missing entries
      // without an object are skipped.
      for (auto* missing : Orrery::Core::ItemsOf<PC::MissingObject>(update.GetMissingSet())) {
         if (missing->GetObj() != nullptr) {
            LogInternal(_logger.Get(), 5, "Object being watched was destroyed: %1  fault:\n%2", missing->GetObj()->GetId(),
                        Orrery::FormatObject(missing->GetFault()));
            handler.Notify(missing->GetObj(), nullptr, true, due);
         }
      }
      for (auto* object : Orrery::Core::ItemsOf<PC::ObjectUpdate>(update.GetObjectSet())) {
         if (object->GetObj() == nullptr) {
            continue;
         }
         if (object->GetKind() == PC::ObjectUpdate::leave) {
            handler.NotifyLeave(object->GetObj(), due);
            continue;
         }
         for (auto* property : Orrery::Core::ItemsOf<PC::MissingProperty>(object->GetMissingSet())) {
            LogInternal(_logger.Get(), 4, "Missing property: %1  fault:\n%2", property->GetPath(),
                        Orrery::FormatObject(property->GetFault()));
         }
         DataArray* changes = object->GetChangeSet();
         // An update with no changes is logged and not delivered, so the empty array stays
         // reserved for deletions.
         if (changes == nullptr || changes->GetLength() == 0) {
            LogInternal(_logger.Get(), 4, "No object changes were reported:\n%1", Orrery::FormatObject(object));
            continue;
         }
         handler.Notify(object->GetObj(), changes, false, due);
      }
   }

   void CancelAsync(PC* collector)
   {
      LogInternal(_logger.Get(), 7, "Making async call to CancelWaitForUpdates");
      // A failure to start the cancel is logged and otherwise ignored.
      GuardedCall(_logger.Get(), "Failed to start CancelWaitForUpdates", [&] { StartCancel(collector); });
   }

   void StartCancel(PC* collector)
   {
      collector->GetAdapter()->InvokeAsync(
         collector->GetRef(), PC::CancelWaitForUpdatesMethod(), {},
         [logger = _logger](Ref<Orrery::Any>, std::exception_ptr error) {
            if (error) {
               LogInternal(logger.Get(), 4, "Async call to CancelWaitForUpdates failed:\n%1", Describe(error));
            } else {
               LogInternal(logger.Get(), 7, "Async call to CancelWaitForUpdates succeeded.");
            }
         });
   }

   const Ref<Logger> _logger;
   const ReconnectFunctor _reconnect;
   const Ref<Proxy> _proxy;
   const Ref<FilterDestroyer> _destroyer;
   Basalt::System::Mutex _mutex;
   // The current link; it is empty after a disconnect until CompleteReconnection sets it again.
   Link _link BASALT_GUARDED_BY(_mutex);
   // Ordered by token; the one owner of every live registration.
   std::map<Token, Ref<FilterHandler>> _handlers BASALT_GUARDED_BY(_mutex);
   // Filter ids share a long prefix: hashed, a burst's thousand entries and lookups compare each id once.
   std::unordered_map<std::string, Token> _filters BASALT_GUARDED_BY(_mutex);
   std::map<Token, StopCallback> _stopCallbacks BASALT_GUARDED_BY(_mutex);
   // Reports of filters not entered yet, kept while creations run (see PollDoneLocked).
   std::unordered_map<std::string, std::vector<Ref<PC::FilterUpdate>>> _early BASALT_GUARDED_BY(_mutex);
   Token _nextToken BASALT_GUARDED_BY(_mutex) = 1;
   // Starts true so that StartDisconnected's disconnect handling runs in full rather than being
   // taken for a duplicate.
   bool _connected BASALT_GUARDED_BY(_mutex) = true;
   // Set by Reconnect and cleared by CompleteReconnection.
   bool _reconnectPending BASALT_GUARDED_BY(_mutex) = false;
   bool _stopped BASALT_GUARDED_BY(_mutex) = false; // also: the stop callbacks have fired
   uint64_t _generation BASALT_GUARDED_BY(_mutex) = 0; // moves on with every link the monitor leaves or takes
   size_t _creating BASALT_GUARDED_BY(_mutex) = 0;     // filter creations under way
};

} // namespace

void CreatePropertyMonitor(const std::string& name, Orrery::StubAdapter* adapter, PC* propertyCollector,
                           PropertyMonitor::PropertyMonitorCtx* context, PropertyMonitor::ReconnectFunctor reconnect,
                           Ref<PropertyMonitor>& out)
{
   Ref<PropertyMonitorImpl> monitor(new PropertyMonitorImpl(name, std::move(reconnect)));
   // The first poll starts before the monitor is handed out.
   monitor->Start(adapter, propertyCollector, context);
   out = monitor;
}

// Without a reconnect functor, a lost link stays lost: the disconnect handling only logs it.
void CreatePropertyMonitor(const std::string& name, Orrery::StubAdapter* adapter, PC* propertyCollector,
                           PropertyMonitor::PropertyMonitorCtx* context, Ref<PropertyMonitor>& out)
{
   CreatePropertyMonitor(name, adapter, propertyCollector, context, PropertyMonitor::ReconnectFunctor(), out);
}

void CreatePropertyMonitor(const std::string& name, PropertyMonitor::ReconnectFunctor reconnect,
                           Ref<PropertyMonitor>& out)
{
   // The monitor starts with no link, and the reconnect functor is queued at once.
   Ref<PropertyMonitorImpl> monitor(new PropertyMonitorImpl(name, std::move(reconnect)));
   monitor->StartDisconnected();
   out = monitor;
}

} // namespace Dr
