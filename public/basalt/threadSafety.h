#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards which
// field, and which functions take, give back or need a lock. Other compilers see nothing.
//
// The analysis follows each function on its own. Locks whose holding the code decides at run
// time (a guard that takes nothing when its thread already holds the lock, locks taken in a loop)
// are beyond it: such places say so with BASALT_NO_THREAD_SAFETY_ANALYSIS and a reason, and keep
// their run-time assertions.

#if defined(__clang__)
#define BASALT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BASALT_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define BASALT_CAPABILITY(name) BASALT_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their scope.
#define BASALT_SCOPED_CAPABILITY BASALT_THREAD_ANNOTATION(scoped_lockable)

#define BASALT_GUARDED_BY(lock) BASALT_THREAD_ANNOTATION(guarded_by(lock))
#define BASALT_PT_GUARDED_BY(lock) BASALT_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the lock (for writing; or at least for reading).
#define BASALT_REQUIRES(...) BASALT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BASALT_REQUIRES_SHARED(...) BASALT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

#define BASALT_ACQUIRE(...) BASALT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BASALT_ACQUIRE_SHARED(...) BASALT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BASALT_RELEASE(...) BASALT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BASALT_RELEASE_SHARED(...) BASALT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases the lock however it is held.
#define BASALT_RELEASE_GENERIC(...) BASALT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define BASALT_TRY_ACQUIRE(...) BASALT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function is called with the lock free.
#define BASALT_EXCLUDES(...) BASALT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A run-time check: once the function returns, the lock is held.
#define BASALT_ASSERT_CAPABILITY(lock) BASALT_THREAD_ANNOTATION(assert_capability(lock))
#define BASALT_ASSERT_SHARED_CAPABILITY(lock) BASALT_THREAD_ANNOTATION(assert_shared_capability(lock))
// The function returns (a reference to) this lock.
#define BASALT_RETURN_CAPABILITY(lock) BASALT_THREAD_ANNOTATION(lock_returned(lock))

#define BASALT_NO_THREAD_SAFETY_ANALYSIS BASALT_THREAD_ANNOTATION(no_thread_safety_analysis)
