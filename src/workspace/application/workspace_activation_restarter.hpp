#pragma once

#include "shared/domain/result.hpp"

namespace qv::workspace {

// Restarts the application so that it opens the newly activated workspace. The
// restart itself happens after the current command has answered.
class WorkspaceActivationRestarter {
 public:
  virtual ~WorkspaceActivationRestarter() = default;
  virtual shared::Result<void> request_restart() const = 0;
};

}  // namespace qv::workspace
