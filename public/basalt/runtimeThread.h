#pragma once
// The threads that run library code for the runtime's callers, and what each one works for.

#include <basalt/functor.h>
#include <basalt/object.h>

namespace Basalt::System {

// Whether the calling thread is one the runtime runs library code on for its callers: a pool
// thread, an event thread, or a thread that adopted itself (a server's call thread).
bool ThisThreadExists();
// Counts the calling thread among the runtime's for the rest of its life.
void AdoptThisThread();

// What the calling thread works for, or null: a server keeps here the activation of the call it
// serves, so lines logged on the thread can name the caller's session.
Object* GetThreadContext();
void SetThreadContext(Object* context);

// Makes context the thread's for the scope and restores the previous one however the scope ends.
class ThreadContextScope {
public:
   explicit ThreadContextScope(Object* context);
   ~ThreadContextScope();
   ThreadContextScope(const ThreadContextScope&) = delete;
   ThreadContextScope& operator=(const ThreadContextScope&) = delete;

private:
   const Ref<Object> _previous;
};

// work, to run later on another thread under the context of the thread that calls this.
Functor<void()> InThisThreadsContext(Functor<void()> work);

} // namespace Basalt::System
