#pragma once

#include <string>

#include "platform/shell/app_handle.hpp"
#include "shared/domain/result.hpp"

namespace qv::lib {

// The start-up hook: resolves the user's directories, activates and bootstraps
// the workspace, brings its database into shape, starts the background workers
// and registers the shared state objects with the shell, in that order. A
// failure returns before anything is registered. The shell calls it once, on
// its main thread, through setup_app.
shared::Result<void> initialize_app_foundations(platform::AppHandle& app);

// "Failed to setup app: {}" with the error's display text: what the process
// reports before it stops when the start-up hook fails.
std::string setup_failure_message(const shared::DomainError& error);

}  // namespace qv::lib
