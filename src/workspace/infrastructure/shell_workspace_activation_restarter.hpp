#pragma once

#include "platform/shell/app_handle.hpp"
#include "workspace/application/workspace_activation_restarter.hpp"

namespace qv::workspace {

// Asks the window shell to start the program anew once the current command
// has answered.
class ShellWorkspaceActivationRestarter final : public WorkspaceActivationRestarter {
 public:
  explicit ShellWorkspaceActivationRestarter(platform::AppHandle& app) : app_(app) {}
  shared::Result<void> request_restart() const override;

 private:
  platform::AppHandle& app_;
};

}  // namespace qv::workspace
