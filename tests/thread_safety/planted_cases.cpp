// Compiled, never linked, by the ThreadSafety.* tests (tests/thread_safety/CMakeLists.txt) with the flags the
// kernel's library is built with. Without a case defined it is correct use of the kernel's mutex types and must
// compile; each QV_PLANTED_* case adds one fault the build must refuse.

#include <chrono>
#include <string>

#include "shared/domain/mutex.hpp"

namespace {

using qv::shared::ConditionVariable;
using qv::shared::Mutex;
using qv::shared::MutexLock;
using qv::shared::ReaderLock;
using qv::shared::SharedMutex;
using qv::shared::WriterLock;

class Counter {
 public:
  void add() {
    const MutexLock lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  int read() const {
    const MutexLock lock(mutex_);
    return count_;
  }

  // Waits for a count, giving the lock up for a moment in between as a worker does.
  bool wait_for_count(int wanted) {
    MutexLock lock(mutex_);
    const bool reached =
        changed_.wait_for(lock, std::chrono::milliseconds(1), [&]() REQUIRES(mutex_) { return count_ >= wanted; });
    lock.unlock();
    lock.lock();
    add_locked();
    return reached;
  }

#if defined(QV_PLANTED_READ_WITHOUT_LOCK)
  int unlocked_read() const { return count_; }
#endif
#if defined(QV_PLANTED_WRITE_AFTER_UNLOCK)
  void write_after_unlock() {
    MutexLock lock(mutex_);
    lock.unlock();
    count_ = 0;
  }
#endif
#if defined(QV_PLANTED_CALL_WITHOUT_REQUIRED_LOCK)
  void call_without_lock() { add_locked(); }
#endif
#if defined(QV_PLANTED_PREDICATE_WITHOUT_REQUIRES)
  void wait_unannotated() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [&] { return count_ > 0; });
  }
#endif

 private:
  void add_locked() REQUIRES(mutex_) { ++count_; }

  mutable Mutex mutex_;
  ConditionVariable changed_;
  int count_ GUARDED_BY(mutex_) = 0;
};

class Setting {
 public:
  std::string get() const {
    const ReaderLock lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    const WriterLock lock(mutex_);
    value_ = std::move(value);
  }
#if defined(QV_PLANTED_WRITE_UNDER_READER_LOCK)
  void set_shared(std::string value) {
    const ReaderLock lock(mutex_);
    value_ = std::move(value);
  }
#endif

 private:
  mutable SharedMutex mutex_;
  std::string value_ GUARDED_BY(mutex_);
};

}  // namespace

// Used, so that no case is dropped as unused.
int planted_cases_use() {
  Counter counter;
  counter.add();
  Setting setting;
  setting.set("a");
  return counter.read() + static_cast<int>(counter.wait_for_count(1)) + static_cast<int>(setting.get().size());
}
