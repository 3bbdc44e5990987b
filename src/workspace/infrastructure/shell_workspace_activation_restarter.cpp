#include "filesystem/infrastructure/shell_workspace_activation_restarter.hpp"

namespace qv::filesystem {

shared::Result<void> ShellWorkspaceActivationRestarter::request_restart() const {
  return app_.process().request_restart();
}

}  // namespace qv::filesystem
