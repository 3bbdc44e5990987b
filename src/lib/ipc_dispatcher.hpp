#pragma once

#include "lib/ipc_command_table.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"

namespace qv::lib::ipc {

// Serves one call of a known command on the calling thread: a command without a
// handler answers that it is not available yet; a handler that throws still
// answers, with the command's failure text.
void serve_command(platform::AppHandle& app, const CommandEntry& entry, platform::IpcCall call);

}  // namespace qv::lib::ipc
