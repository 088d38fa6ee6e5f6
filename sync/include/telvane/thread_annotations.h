// Clang's thread-safety attributes under short names, so that the compiler checks which lock
// guards what: the clang-tsa build (-Wthread-safety) fails on a guarded member used without its
// lock, or on a function called without the lock it requires. Other compilers see nothing.
//
// Not installed: only the libraries' and programs' own sources include it, never a header
// they install.
#pragma once

#if defined(__clang__)
#define TELVANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TELVANE_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks, and one whose objects hold a lock for their scope.
#define CAPABILITY(name) TELVANE_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY TELVANE_THREAD_ATTRIBUTE(scoped_lockable)

// A member or global that is read and written only with the lock held.
#define GUARDED_BY(lock) TELVANE_THREAD_ATTRIBUTE(guarded_by(lock))

// Lock order: this lock is taken before those (checked by -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) TELVANE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))

// A function called with the locks held, which holds them again when it returns.
#define REQUIRES(...) TELVANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that takes the locks itself: a caller that holds one would deadlock.
#define EXCLUDES(...) TELVANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// A function that takes, gives back, or tries to take the locks (TRY_ACQUIRE: when it returns
// the given value).
#define ACQUIRE(...) TELVANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TELVANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TELVANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))

// A function after which the analysis takes the lock as held, where it cannot see who took it.
#define ASSERT_CAPABILITY(lock) TELVANE_THREAD_ATTRIBUTE(assert_capability(lock))

// Turns the analysis off for one function. Each use says in a comment why it cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TELVANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
