#pragma once

#include <chrono>
#include <optional>

#include "shared/domain/domain_error.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"

namespace qv::platform {

// Holds the page's calls back while the start-up sequence runs beside the
// window: a command either waits until every state object is registered or
// gets an error, so none ever sees the program half set up.
class SetupGate {
 public:
  // How long a call waits for the start-up before it is answered with an error.
  static constexpr std::chrono::seconds kDefaultWait{60};

  // The start-up finished: every waiting call and every later one goes on.
  void open();

  // The start-up failed: the gate stays shut for good, and every waiting call
  // and every later one gets this error at once.
  void fail(shared::DomainError error);

  // Blocks until the gate is open (ok), the start-up has failed (its error) or
  // the wait is over (an infrastructure error saying so). Callable from any thread.
  shared::Result<void> wait(std::chrono::milliseconds bound = kDefaultWait) const;

  bool is_open() const;
  // The start-up's error once it has failed; nothing while it runs or after it succeeded.
  std::optional<shared::DomainError> failure() const;

 private:
  mutable shared::Mutex mutex_;
  mutable shared::ConditionVariable settled_;
  bool open_ GUARDED_BY(mutex_) = false;
  std::optional<shared::DomainError> failure_ GUARDED_BY(mutex_);
};

}  // namespace qv::platform
