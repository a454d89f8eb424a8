// Clang's thread-safety annotations as macros: which lock guards a member,
// which locks a function needs or takes. Under clang the compiler checks
// them (make thread-safety builds with -Wthread-safety); under GCC they
// expand to nothing. libstdc++'s mutexes carry no annotations, so annotated
// code locks base::Mutex / base::SharedMutex (base/mutex.hpp).
#pragma once

#if defined(__clang__)
#define LUMRAKE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMRAKE_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks (capabilities) named `x` in messages.
#define CAPABILITY(x) LUMRAKE_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY LUMRAKE_THREAD_ANNOTATION(scoped_lockable)
// On a data member: read and written only with the lock held (reads may
// hold it shared).
#define GUARDED_BY(x) LUMRAKE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: the pointee is guarded by the lock.
#define PT_GUARDED_BY(x) LUMRAKE_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock member: it is taken after the named locks, never before.
#define ACQUIRED_AFTER(...) LUMRAKE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) LUMRAKE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: the caller holds the locks (exclusively / at least shared).
#define REQUIRES(...) LUMRAKE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LUMRAKE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes / releases the locks and returns holding / without them.
#define ACQUIRE(...) LUMRAKE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LUMRAKE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) LUMRAKE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LUMRAKE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LUMRAKE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LUMRAKE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them).
#define EXCLUDES(...) LUMRAKE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: asserts at run time that the lock is held.
#define ASSERT_CAPABILITY(x) LUMRAKE_THREAD_ANNOTATION(assert_capability(x))
// On a function: returns a reference to the named lock.
#define RETURN_CAPABILITY(x) LUMRAKE_THREAD_ANNOTATION(lock_returned(x))
// On a function: not checked; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS LUMRAKE_THREAD_ANNOTATION(no_thread_safety_analysis)
