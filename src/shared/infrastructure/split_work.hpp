#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace qv::shared {

// Starts a thread for one run of work; like std::thread it throws
// std::system_error when no thread can be created.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

std::thread start_std_thread(std::function<void()> body);

// The processors this process may run on (its affinity mask; the machine's
// count when the mask cannot be read), at least 1. More threads than these
// only take turns.
std::size_t usable_processors();

// Calls run(0) … run(count - 1), each exactly once: runs 1 and later on threads
// from `start`, run 0 on the calling thread. When a thread cannot be started
// (the process is out of threads), its run and every later one are done on the
// calling thread instead, so the work completes on the threads that did start.
// Every started thread is joined before this returns. `run` must not throw.
void run_split(std::size_t count, const std::function<void(std::size_t)>& run,
               const ThreadStarter& start = start_std_thread);

}  // namespace qv::shared
