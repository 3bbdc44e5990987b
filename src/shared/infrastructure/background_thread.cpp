#include "shared/infrastructure/background_thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <exception>
#include <set>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::shared {

namespace {
void name_current_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// The live detached threads. Never destroyed, so a thread that outlives the
// exit wait still finds it.
struct BackgroundThreads {
  Mutex mutex;
  ConditionVariable ended;
  std::size_t live GUARDED_BY(mutex) = 0;
  // The marks of the live counted threads, and the next one to give.
  std::set<std::uint64_t> live_marks GUARDED_BY(mutex);
  std::uint64_t next_mark GUARDED_BY(mutex) = 0;
  std::stop_source stop;
};

BackgroundThreads& background_threads() {
  static auto* threads = new BackgroundThreads();
  return *threads;
}
}  // namespace

std::stop_token background_stop_token() {
  return background_threads().stop.get_token();
}

bool wait_for_background_threads(std::chrono::milliseconds bound) {
  auto& threads = background_threads();
  MutexLock lock(threads.mutex);
  return threads.ended.wait_for(lock, bound, [&]() REQUIRES(threads.mutex) { return threads.live == 0; });
}

std::uint64_t background_thread_mark() {
  auto& threads = background_threads();
  MutexLock lock(threads.mutex);
  return threads.next_mark;
}

bool wait_for_background_threads_since(std::uint64_t mark, std::chrono::milliseconds bound) {
  auto& threads = background_threads();
  MutexLock lock(threads.mutex);
  return threads.ended.wait_for(lock, bound, [&]() REQUIRES(threads.mutex) {
    return threads.live_marks.lower_bound(mark) == threads.live_marks.end();
  });
}

bool stop_background_threads(std::chrono::milliseconds bound) {
  background_threads().stop.request_stop();
  return wait_for_background_threads(bound);
}

std::optional<std::string> lower_this_thread_priority() {
  // On Linux a thread's nice value is its own: the call names the thread.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNiceness) != 0) {
    return system_error_text(errno);
  }
  return std::nullopt;
}

bool run_guarded(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    shared::report("[{}] unexpected failure: {}", name, error.what());
  } catch (...) {
    shared::report("[{}] unexpected failure: unknown exception", name);
  }
  return false;
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_counted(std::move(name), std::move(body)).detach();
}

void spawn_detached_uncounted(std::string name, std::function<void()> body) {
  spawn_joinable(std::move(name), std::move(body)).detach();
}

std::thread spawn_counted(std::string name, std::function<void()> body) {
  auto& threads = background_threads();
  std::uint64_t mark = 0;
  {
    MutexLock lock(threads.mutex);
    ++threads.live;
    mark = threads.next_mark++;
    threads.live_marks.insert(mark);
  }
  const auto release = [&threads, mark] {
    MutexLock lock(threads.mutex);
    --threads.live;
    threads.live_marks.erase(mark);
    threads.ended.notify_all();
  };
  try {
    return spawn_joinable(std::move(name), [body = std::move(body), release]() mutable {
      struct Release {
        decltype(release) done;
        ~Release() { done(); }
      } guard{release};
      // The body, and whatever it holds, is destroyed before the count drops:
      // a waiter may free what the body's captures point to as soon as it does.
      auto run = std::move(body);
      run();
    });
  } catch (...) {
    release();
    throw;
  }
}

std::thread spawn_joinable(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    name_current_thread(name);
    run_guarded(name, body);
  });
}

}  // namespace qv::shared
