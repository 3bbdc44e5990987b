#pragma once

#include <filesystem>

#include "settings/domain/settings_runtime_state.hpp"
#include "sync/application/git_sync.hpp"
#include "sync/domain/git_sync_port.hpp"
#include "sync/infrastructure/git_command_repository.hpp"

namespace qv::lib::sync_wiring {

// The git section of the shared runtime copy of the settings, checked with the
// settings' own rules for a sync.
class RuntimeGitSyncSettingsSource final : public sync::GitSyncSettingsSource {
 public:
  explicit RuntimeGitSyncSettingsSource(settings::SettingsRuntimeState state) : state_(std::move(state)) {}
  shared::Result<sync::GitSyncSection> load() const override;
  shared::Result<sync::GitSyncSection> validate(sync::GitSyncSection section) const override;

 private:
  settings::SettingsRuntimeState state_;
};

// git is found like every command-line tool the program runs: through PATH and
// the usual install directories, with the child's PATH built from them.
sync::GitCommandPreparer git_command_preparer();

// The process's git sync state over the workspace root and the runtime settings.
sync::GitSyncRuntimeState make_git_sync_runtime_state(std::filesystem::path workspace_root,
                                                      const settings::SettingsRuntimeState& settings);

}  // namespace qv::lib::sync_wiring
