#pragma once
// Client side: an adapter carries calls to one server; stubs bind a managed object reference to an
// adapter.

#include <orrery/method.h>
#include <orrery/moRef.h>

#include <exception>
#include <functional>

namespace Orrery {

class StubAdapter : public virtual Basalt::Object {
public:
   // result: null for a method that returns nothing, else the value; error: null on success, else
   // the fault's exception (or the transport's) as thrown by Invoke.
   using Completion = std::function<void(Basalt::Ref<Any> result, std::exception_ptr error)>;

   // Blocks until the call is answered; faults are thrown as their own exception types.
   virtual Basalt::Ref<Any> Invoke(MoRef* object, const MethodInfo& method, Arguments args) = 0;
   // Returns at once; done runs exactly once, on a runtime thread, never inside this call.
   virtual void InvokeAsync(MoRef* object, const MethodInfo& method, Arguments args, Completion done) = 0;
   // Ends the adapter's connections; later calls fail.
   virtual void Close() = 0;
};

// Calls served objects of this process directly, under a given session. Used by tests and by
// components that talk to objects in the same process.
class LocalStubAdapter : public StubAdapter, public Basalt::ObjectImpl {
public:
   LocalStubAdapter(AdapterServer* server, Session* session) : _server(server), _session(session) {}

   Basalt::Ref<Any> Invoke(MoRef* object, const MethodInfo& method, Arguments args) override;
   void InvokeAsync(MoRef* object, const MethodInfo& method, Arguments args, Completion done) override;
   void Close() override {}

private:
   AdapterServer* const _server;
   const Basalt::Ref<Session> _session;
};

// The base of typed client stubs: one managed object on one adapter.
class Stub : public Basalt::ObjectImpl {
public:
   Stub(StubAdapter* adapter, MoRef* ref) : _adapter(adapter), _ref(ref) {}
   StubAdapter* GetAdapter() const { return _adapter.Get(); }
   MoRef* GetRef() const { return _ref.Get(); }

protected:
   Basalt::Ref<Any> _Call(const MethodInfo& method, Arguments args = Arguments())
   {
      return _adapter->Invoke(_ref.Get(), method, std::move(args));
   }

private:
   const Basalt::Ref<StubAdapter> _adapter;
   const Basalt::Ref<MoRef> _ref;
};

} // namespace Orrery
