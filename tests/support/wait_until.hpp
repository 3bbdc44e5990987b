#pragma once

// Waiting for a condition another thread or process brings about.

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv::test {

// Asks the condition again until it holds or the limit has passed; answers
// whether it held. The limit is only a safety net for a condition that never
// comes: a test never decides anything by how long it waited. The pauses
// between looks grow from a millisecond to a tenth of a second, so a quick
// condition is seen at once and a slow one (a window, a child process) is not
// asked a thousand times a second.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace qv::test
