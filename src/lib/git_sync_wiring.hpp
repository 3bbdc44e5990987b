#pragma once

#include <filesystem>

#include "filesystem/application/git_sync.hpp"
#include "filesystem/domain/git_sync_port.hpp"
#include "settings/application/settings_runtime_state.hpp"

namespace qv::lib::git_sync_wiring {

// The git section of the shared runtime copy of the settings, checked with the
// settings' own rules for a sync.
class RuntimeGitSyncSettingsSource final : public filesystem::GitSyncSettingsSource {
 public:
  explicit RuntimeGitSyncSettingsSource(settings::SettingsRuntimeState state) : state_(std::move(state)) {}
  shared::Result<filesystem::GitSyncSection> load() const override;
  shared::Result<filesystem::GitSyncSection> validate(filesystem::GitSyncSection section) const override;

 private:
  settings::SettingsRuntimeState state_;
};

// git is found like every command-line tool the program runs: through PATH and
// the usual install directories, with the child's PATH built from them.
filesystem::GitCommandPreparer git_command_preparer();

// The process's git sync state over the workspace root and the runtime settings.
filesystem::GitSyncRuntimeState make_git_sync_runtime_state(std::filesystem::path workspace_root,
                                                            const settings::SettingsRuntimeState& settings);

}  // namespace qv::lib::git_sync_wiring
