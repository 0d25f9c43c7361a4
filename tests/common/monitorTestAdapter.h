#pragma once
// What the property monitor's in-process tests run on: the collector tests' inventory served in
// this process, and a stub adapter on one of its sessions whose calls the test scripts by method
// name: hold them until released, fail them, or drop the link (every call then fails, those in
// flight at once).

#include "orrery/collectorInventory.h"

#include <basalt/application.h>
#include <basalt/exception.h>

#include <support/logCapture.h>
#include <support/threadWaits.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace MonitorTest {

using TestSupport::Eventually;
using TestSupport::Latch;
using TestSupport::NamedLogCapture;

using namespace CollectorTest;

// The threads that carry asynchronous calls; the test waits for them before the server goes.
class CallThreads {
public:
   void Started()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_running;
   }
   void Ended()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (--_running == 0) {
         _idle.notify_all();
      }
   }
   void AwaitIdle()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _idle.wait(lock, [&] { return _running == 0; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _idle;
   int _running = 0;
};

class ScriptedAdapter : public Orrery::StubAdapter, public Basalt::ObjectImpl {
public:
   ScriptedAdapter(Orrery::AdapterServer& server, Orrery::Session* session, CallThreads& threads)
      : _local(new Orrery::LocalStubAdapter(&server, session)), _threads(threads)
   {}

   Ref<Any> Invoke(MoRef* object, const Orrery::MethodInfo& method, Orrery::Arguments args) override
   {
      Admit(method.name);
      Ref<Any> result = _local->Invoke(object, method, std::move(args));
      std::lock_guard<std::mutex> lock(_mutex);
      if (_dropped) {
         throw Basalt::IOException("connection dropped: the answer was lost");
      }
      return result;
   }

   void InvokeAsync(MoRef* object, const Orrery::MethodInfo& method, Orrery::Arguments args, Completion done) override
   {
      auto call = std::make_shared<Pending>();
      call->done = std::move(done);
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _pending.push_back(call);
      }
      _threads.Started();
      std::thread([self = Ref<ScriptedAdapter>(this), ref = Ref<MoRef>(object), &method, args = std::move(args), call]() mutable {
         Ref<Any> result;
         std::exception_ptr error;
         try {
            result = self->Invoke(ref.Get(), method, std::move(args));
         } catch (...) {
            error = std::current_exception();
         }
         self->Complete(call, result, error);
         auto& threads = self->_threads;
         self.Reset();
         call.reset();
         threads.Ended();
      }).detach();
   }

   void Close() override { Drop(); }

   // Later calls of method wait until Release (or a drop).
   void Hold(const std::string& method)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _held[method] = true;
   }
   void Release(const std::string& method)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _held[method] = false;
      _changed.notify_all();
   }
   // Lets one held call of method go on (the next to arrive, if none waits).
   void ReleaseOne(const std::string& method)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_permits[method];
      _changed.notify_all();
   }
   // The next count calls of method fail with what make throws, before reaching the server.
   void Fail(const std::string& method, int count, std::function<void()> make)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _failures[method] = {count, std::move(make)};
   }
   // The link is gone: calls in flight fail at once, later ones at their start.
   void Drop()
   {
      std::vector<std::shared_ptr<Pending>> pending;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _dropped = true;
         pending.swap(_pending);
         _changed.notify_all();
      }
      for (const auto& call : pending) {
         Complete(call, nullptr, std::make_exception_ptr(Basalt::IOException("connection dropped")));
      }
   }

   // Calls of method that reached the adapter's door so far, and those waiting in a hold now.
   int Calls(const std::string& method)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls[method];
   }
   int Waiting(const std::string& method)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _waiting[method];
   }

private:
   struct Pending {
      std::atomic<bool> completed{false};
      Completion done;
   };
   struct Failure {
      int count = 0;
      std::function<void()> make;
   };

   void Admit(const std::string& method)
   {
      std::function<void()> fail;
      {
         std::unique_lock<std::mutex> lock(_mutex);
         ++_calls[method];
         ++_waiting[method];
         _changed.wait(lock, [&] { return _dropped || !_held[method] || _permits[method] > 0; });
         --_waiting[method];
         if (!_dropped && _held[method]) {
            --_permits[method];
         }
         if (_dropped) {
            throw Basalt::IOException("connection dropped");
         }
         Failure& failure = _failures[method];
         if (failure.count > 0) {
            --failure.count;
            fail = failure.make;
         }
      }
      if (fail) {
         fail();
      }
   }

   void Complete(const std::shared_ptr<Pending>& call, const Ref<Any>& result, std::exception_ptr error)
   {
      if (!call->completed.exchange(true)) {
         call->done(result, error);
      }
      std::lock_guard<std::mutex> lock(_mutex);
      std::erase(_pending, call);
   }

   const Ref<Orrery::LocalStubAdapter> _local;
   CallThreads& _threads;
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _dropped = false;
   std::map<std::string, bool> _held;
   std::map<std::string, int> _permits;
   std::map<std::string, int> _calls;
   std::map<std::string, int> _waiting;
   std::map<std::string, Failure> _failures;
   std::vector<std::shared_ptr<Pending>> _pending;
};

} // namespace MonitorTest
