#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dream/domain/schedule.hpp"
#include "platform/shell/app_handle.hpp"
#include "shared/domain/result.hpp"

namespace qv::lib {

// The start-up hook: resolves the user's directories, activates and bootstraps
// the workspace, brings its database into shape, starts the background workers
// and registers the shared state objects with the shell, in that order. A
// failure returns before anything is registered. The shell calls it once, on
// a thread of its own beside the window, through setup_app; no command runs
// before it has returned.
shared::Result<void> initialize_app_foundations(platform::AppHandle& app);

// The schedule the dream scheduler starts with.
struct StartupDreamSchedule {
  dream::DreamSchedule schedule;
  // Set when the stored text did not parse and the default schedule is used instead:
  // "invalid persisted dream_schedule `{}`; Dream fell back to default schedule: {}".
  std::optional<std::string> warning;
};

// The stored schedule when it parses; otherwise "0 3 * * *" and the warning.
StartupDreamSchedule load_startup_dream_schedule(std::string_view stored_schedule);

}  // namespace qv::lib
