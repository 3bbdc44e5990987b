/*
 * Passes a restart request on to the process object behind the app handle.
 */
#include "workspace/infrastructure/shell_workspace_activation_restarter.hpp"

namespace qv::workspace {

shared::Result<void> ShellWorkspaceActivationRestarter::request_restart() const {
  return app_.process().request_restart();
}

}  // namespace qv::workspace
