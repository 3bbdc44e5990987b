#pragma once

#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"
#include "shared/domain/result.hpp"

namespace qv::lib {

// The start-up hook: opens the active workspace, starts the background workers
// and registers the shared state objects. A failure aborts the start.
shared::Result<void> setup_app(platform::AppHandle& app);

// The shell's one command handler. Returns false for an unknown command name
// without answering; otherwise the call is answered now or by a task.
bool dispatch_ipc_command(platform::AppHandle& app, platform::IpcCall call);

}  // namespace qv::lib
