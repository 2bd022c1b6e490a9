// A mutex and a condition variable that clang's thread-safety analysis can follow: the standard
// ones carry no annotations, so fields guarded by them could not be checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

/// A mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Takes the mutex, waiting for it.
  void lock() ACQUIRE() { mutex_.lock(); }
  /// Releases the mutex.
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

/// Holds a mutex from its making to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  /// Takes the mutex.
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  /// Releases it.
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

/// A condition variable, waited on with the mutex that guards what is waited for.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  /// Releases the mutex, held by the caller, until woken (or woken spuriously), then takes it
  /// again. Every wait on one condition variable is made with the same mutex.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    changed_.wait(held);
    held.release();  // the caller still holds it
  }

  /// The same, but for `timeout_ms` at most.
  void wait_for(Mutex& mutex, int timeout_ms) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    changed_.wait_for(held, std::chrono::milliseconds(timeout_ms));
    held.release();
  }

  /// Wakes every waiter, to look again at what it waits for.
  void notify_all() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};
