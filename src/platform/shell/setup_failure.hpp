#pragma once

#include <string>

#include "shared/domain/domain_error.hpp"

namespace qv::platform {

// The status of a process that stopped on a fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;

// The line a shell prints before it stops with that status when the start-up hook
// fails: "Failed to setup app: " and the error's display text. The window shell
// and the headless driver both print it from here.
inline std::string setup_failure_message(const shared::DomainError& error) {
  return "Failed to setup app: " + error.display();
}

}  // namespace qv::platform
