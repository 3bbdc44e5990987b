#include "platform/ipc/setup_gate.hpp"

#include <fmt/format.h>

namespace qv::platform {

void SetupGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  settled_.notify_all();
}

shared::Result<void> SetupGate::wait(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  if (!settled_.wait_for(lock, bound, [this] { return open_; })) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("the program did not finish starting within {} ms", bound.count())));
  }
  return {};
}

bool SetupGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace qv::platform
