#pragma once

#include <string_view>

#include "workspace/domain/port.hpp"

namespace qv::workspace {

// The fixed .gitignore of a new workspace (359 bytes): editor noise, runtime
// logs and state, local models and the live database files stay out of git.
extern const std::string_view kWorkspaceGitignore;

// Creates notes, wiki, wiki/archive, .system and .system/logs, then writes
// .system/config.yaml, .gitignore and SCHEMA.md where they are missing, taking
// over the legacy schema.md of the root, and its legacy config.yaml when the
// check accepts it. A legacy settings file that is refused (or that cannot be
// checked, without a check) stays where it is, the default settings are
// written instead, and the report says so. All writes are atomic.
class StdWorkspaceBootstrapper final : public WorkspaceBootstrapper {
 public:
  StdWorkspaceBootstrapper() = default;
  explicit StdWorkspaceBootstrapper(const LegacySettingsCheck& legacy_settings) : legacy_settings_(&legacy_settings) {}

  shared::Result<BootstrapReport> bootstrap(const WorkspaceLayout& layout) const override;

 private:
  const LegacySettingsCheck* legacy_settings_ = nullptr;
};

}  // namespace qv::workspace
