// Clang's thread-safety annotations: they let the compiler check that every field shared between
// threads is touched only under the mutex that guards it (-Wthread-safety). Other compilers see
// nothing.
#pragma once

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

/// A class whose objects are locks.
#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
/// A class that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
/// A field read and written only with the given mutex held.
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
/// A pointer whose target is read and written only with the given mutex held.
#define PT_GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(x))
/// A mutex always taken after the given ones, never before.
#define ACQUIRED_AFTER(...) TAVRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
/// A function called only with the given mutexes held.
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// A function called only without the given mutexes held.
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// A function that takes the given mutexes (its object, when none is named).
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// A function that releases the given mutexes (its object, when none is named).
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// A function that checks, for the analysis, that the mutex is held.
#define ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
