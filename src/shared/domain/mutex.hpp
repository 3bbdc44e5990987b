#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "shared/domain/thread_annotations.hpp"

namespace qv::shared {

// std::mutex and std::shared_mutex as capabilities the clang build checks
// (shared/domain/thread_annotations.hpp): the data a mutex guards is declared
// GUARDED_BY it, and every access of that data must hold it. Both meet the
// standard's lockable requirements, so std::unique_lock and std::shared_lock
// still hold them where a lock outlives a scope (a lock moved into an object);
// the analysis does not follow those, so data behind such a lock is not
// declared guarded.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { native_.lock(); }
  void unlock() RELEASE() { native_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

 private:
  friend class ConditionVariable;
  std::mutex native_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { native_.lock(); }
  void unlock() RELEASE() { native_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { native_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { native_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return native_.try_lock_shared(); }

 private:
  std::shared_mutex native_;
};

// Holds a Mutex from its construction to the end of its scope, like
// std::lock_guard; unlock and lock let a scope give it up for a while, like
// std::unique_lock. A ConditionVariable waits with it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mutex_->unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_->lock();
    held_ = true;
  }

 private:
  friend class ConditionVariable;
  Mutex* mutex_;
  bool held_ = true;
};

// The exclusive side of a SharedMutex for one scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex.lock(); }
  ~WriterLock() RELEASE() { mutex_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* mutex_;
};

// The shared side of a SharedMutex for one scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(&mutex) { mutex.lock_shared(); }
  ~ReaderLock() RELEASE() { mutex_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* mutex_;
};

// std::condition_variable over the std::mutex inside a MutexLock's Mutex. A
// wait gives the mutex up and has it again when it returns, so to the analysis
// the lock is held throughout. A predicate runs with the mutex held, but the
// analysis sees a lambda as a function of its own: one that reads guarded data
// says so, `[&]() REQUIRES(mutex_) { return done_; }`.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void notify_one() noexcept { native_.notify_one(); }
  void notify_all() noexcept { native_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted adopted(lock);
    native_.wait(adopted.lock);
  }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted adopted(lock);
    native_.wait(adopted.lock, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted adopted(lock);
    return native_.wait_until(adopted.lock, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted adopted(lock);
    return native_.wait_until(adopted.lock, deadline, std::move(ready));
  }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    Adopted adopted(lock);
    return native_.wait_for(adopted.lock, timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) NO_THREAD_SAFETY_ANALYSIS {
    Adopted adopted(lock);
    return native_.wait_for(adopted.lock, timeout, std::move(ready));
  }

 private:
  // The held std::mutex as the std::unique_lock a std::condition_variable
  // waits with. It gives the mutex back without unlocking it, also when a
  // predicate throws: a wait always returns, or throws, with the mutex held.
  struct Adopted {
    explicit Adopted(MutexLock& held) : lock(held.mutex_->native_, std::adopt_lock) {}
    ~Adopted() { static_cast<void>(lock.release()); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable native_;
};

}  // namespace qv::shared
