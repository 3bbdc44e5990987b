#include "lib/app_entry.hpp"

namespace qv::lib {

bool dispatch_ipc_command(platform::AppHandle&, platform::IpcCall) { return false; }

}  // namespace qv::lib
