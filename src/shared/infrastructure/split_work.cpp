/*
 * Counts the processors open to the process and spreads indexed work over threads, the calling
 * thread doing its share before joining the rest.
 */
#include "shared/infrastructure/split_work.hpp"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace qv::shared {

std::thread start_std_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_split(std::size_t count, const std::function<void(std::size_t)>& run, const ThreadStarter& start) {
  if (count == 0) return;
  std::vector<std::thread> workers;
  std::size_t started_up_to = 1;
  try {
    // Reserved up front so that push_back cannot throw while reallocating and lose a running
    // thread.
    workers.reserve(count - 1);
    for (; started_up_to < count; ++started_up_to) {
      // Copied per thread, because the loop goes on changing started_up_to.
      const std::size_t index = started_up_to;
      workers.push_back(start([&run, index] { run(index); }));
    }
  } catch (const std::exception&) {
    // A joinable thread destroyed unjoined ends the process; the runs left
    // over are done here instead.
  }
  run(0);
  // With count 4 and a failed start at index 2, runs 2 and 3 happen here.
  for (std::size_t index = started_up_to; index < count; ++index) run(index);
  for (std::thread& worker : workers) worker.join();
}

}  // namespace qv::shared
