#pragma once

// "evaluate_resurface" over the registered database, settings and keychain store.

#include "platform/shell/app_handle.hpp"
#include "resurfacing/commands/resurface_commands.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::lib {

// The command's work on a blocking worker: the stores are built on the
// registered database for this call.
shared::CommandResult<resurfacing::ResurfaceResult> evaluate_resurface_on_blocking_thread(
    const resurfacing::ResurfaceContextDto& context, platform::AppHandle& app);

}  // namespace qv::lib
