/*
 * Serves calls in process: Invoke dispatches straight to the server by object id under the
 * adapter's session, and InvokeAsync runs that same Invoke on a pool thread and hands the result
 * or exception to the completion.
 */
#include <orrery/stubAdapter.h>

#include <basalt/threadPool.h>

namespace Orrery {

Basalt::Ref<Any> LocalStubAdapter::Invoke(MoRef* object, const MethodInfo& method, Arguments args)
{
   return Dispatch(*_server, _session.Get(), object->GetId(), method, args);
}

void LocalStubAdapter::InvokeAsync(MoRef* object, const MethodInfo& method, Arguments args, Completion done)
{
   Basalt::Ref<LocalStubAdapter> self(this);
   Basalt::Ref<MoRef> ref(object);
   auto call = std::make_shared<Arguments>(std::move(args));
   // The adapter and object references keep both alive until the queued call has run.
   Basalt::System::GetThreadPool()->QueueWork([self, ref, &method, call, done = std::move(done)]() {
      Basalt::Ref<Any> result;
      std::exception_ptr error;
      try {
         result = self->Invoke(ref.Get(), method, std::move(*call));
      } catch (...) {
         error = std::current_exception();
      }
      done(std::move(result), error);
   });
}

} // namespace Orrery
