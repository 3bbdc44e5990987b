#pragma once

#include <string_view>

#include "filesystem/domain/port.hpp"

namespace qv::filesystem {

// The fixed .gitignore of a new workspace (359 bytes): editor noise, runtime
// logs and state, local models and the live database files stay out of git.
extern const std::string_view kWorkspaceGitignore;

// Creates notes, wiki, wiki/archive, .system and .system/logs, then writes
// .system/config.yaml, .gitignore and SCHEMA.md where they are missing, taking
// over the legacy config.yaml and schema.md of the root. All writes are atomic.
class StdWorkspaceBootstrapper final : public WorkspaceBootstrapper {
 public:
  shared::Result<void> bootstrap(const WorkspaceLayout& layout) const override;
};

}  // namespace qv::filesystem
