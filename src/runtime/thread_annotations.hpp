// Locking the compiler checks: a mutex type and guards that clang's thread-safety analysis
// understands, and the macros that state which mutex guards a member and which a function needs.
// Under any other compiler the macros are empty and the types are plain std::mutex wrappers, so
// the annotations cost nothing. libstdc++'s std::mutex carries no annotations, hence the types.
//
//   runtime::Mutex mutex_;
//   int count_ ZORAL_GUARDED_BY(mutex_);
//   void bump() ZORAL_REQUIRES(mutex_);       // the caller holds mutex_
//   { runtime::MutexLock lock(mutex_); ++count_; }
//
// A condition variable waits with std::condition_variable_any on a runtime::UniqueLock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZORAL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZORAL_THREAD_ATTRIBUTE(x)
#endif

#define ZORAL_CAPABILITY(name) ZORAL_THREAD_ATTRIBUTE(capability(name))
#define ZORAL_SCOPED_CAPABILITY ZORAL_THREAD_ATTRIBUTE(scoped_lockable)
// The member is read and written only with the mutex held.
#define ZORAL_GUARDED_BY(mutex) ZORAL_THREAD_ATTRIBUTE(guarded_by(mutex))
// What the pointer points to is read and written only with the mutex held.
#define ZORAL_PT_GUARDED_BY(mutex) ZORAL_THREAD_ATTRIBUTE(pt_guarded_by(mutex))
// The caller holds the mutex(es).
#define ZORAL_REQUIRES(...) ZORAL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller does not hold the mutex(es): the function takes them itself.
#define ZORAL_EXCLUDES(...) ZORAL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The first mutex is always taken before the second.
#define ZORAL_ACQUIRED_BEFORE(...) ZORAL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ZORAL_ACQUIRE(...) ZORAL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZORAL_RELEASE(...) ZORAL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZORAL_TRY_ACQUIRE(...) ZORAL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function returns the mutex named (for accessors that hand a member's mutex out).
#define ZORAL_RETURN_CAPABILITY(mutex) ZORAL_THREAD_ATTRIBUTE(lock_returned(mutex))
// For code the analysis cannot follow; say why beside each use.
#define ZORAL_NO_THREAD_SAFETY_ANALYSIS ZORAL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace zoral::runtime {

// std::mutex, visible to the analysis. Not recursive.
class ZORAL_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZORAL_ACQUIRE() { mutex_.lock(); }
  void unlock() ZORAL_RELEASE() { mutex_.unlock(); }
  bool try_lock() ZORAL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds the mutex from construction to the end of the scope.
class ZORAL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZORAL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ZORAL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A guard that may be released and taken again inside its scope: what
// std::condition_variable_any waits on, and what code that unlocks around a call uses.
// Held at construction; released at the end of the scope if held then.
class ZORAL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ZORAL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~UniqueLock() ZORAL_RELEASE() {
    if (held_) mutex_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ZORAL_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() ZORAL_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace zoral::runtime
