#include <basalt/runtimeThread.h>

#include <utility>

namespace Basalt::System {

namespace {
thread_local bool isRuntimeThread = false;
thread_local Ref<Object> threadContext;
} // namespace

bool ThisThreadExists()
{
   return isRuntimeThread;
}

void AdoptThisThread()
{
   isRuntimeThread = true;
}

Object* GetThreadContext()
{
   return threadContext.Get();
}

void SetThreadContext(Object* context)
{
   threadContext = context;
}

ThreadContextScope::ThreadContextScope(Object* context) : _previous(GetThreadContext())
{
   SetThreadContext(context);
}

ThreadContextScope::~ThreadContextScope()
{
   SetThreadContext(_previous.Get());
}

Functor<void()> InThisThreadsContext(Functor<void()> work)
{
   // Runtime threads run posted work without a context of their own: most posts need no wrapper.
   if (GetThreadContext() == nullptr) {
      return work;
   }
   return [work = std::move(work), context = Ref<Object>(GetThreadContext())] {
      ThreadContextScope scope(context.Get());
      work();
   };
}

} // namespace Basalt::System
