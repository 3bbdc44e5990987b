/*
 * Connects git sync to the rest of the program: its settings come from the runtime settings state,
 * its commands from the shared executable lookup and its file writes from the workspace's atomic
 * writer. The sync and settings types carry the same six values, so the two converters run in
 * opposite directions, and validation goes through both.
 */
#include "lib/sync_wiring.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "settings/domain/settings_model.hpp"
#include "shared/infrastructure/executable_resolver.hpp"
#include "sync/infrastructure/git_sync_adapters.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::lib::sync_wiring {

namespace {

// The initialiser is positional, so the values must follow the order in which the target declares
// its fields; swapping the two auto-push flags would still compile.
sync::GitSyncSection to_section(settings::GitSyncSettings s) {
  return {
      s.enabled,           std::move(s.remote_url), std::move(s.branch), s.auto_push_on_dream, s.auto_push_on_save_idle,
      s.idle_delay_minutes};
}

settings::GitSyncSettings to_settings(sync::GitSyncSection s) {
  return {
      s.enabled,           std::move(s.remote_url), std::move(s.branch), s.auto_push_on_dream, s.auto_push_on_save_idle,
      s.idle_delay_minutes};
}

}  // namespace

shared::Result<sync::GitSyncSection> RuntimeGitSyncSettingsSource::load() const {
  return to_section(QV_TRY(state_.load()).git_sync);
}

// The settings' rules return a section of their own, which is converted back; callers should go on
// with the returned section, not the one they passed in.
shared::Result<sync::GitSyncSection> RuntimeGitSyncSettingsSource::validate(sync::GitSyncSection section) const {
  return to_section(QV_TRY(settings::GitSyncSettings::validate_for_sync(to_settings(std::move(section)))));
}

sync::GitCommandPreparer git_command_preparer() {
  return [](std::vector<std::string> arguments) { return shared::command_for_executable("git", std::move(arguments)); };
}

sync::GitSyncRuntimeState make_git_sync_runtime_state(std::filesystem::path workspace_root,
                                                      const settings::SettingsRuntimeState& settings) {
  sync::GitSyncPorts ports;
  // The source keeps its own copy of the settings state, so the reference passed in need not
  // outlive this call.
  ports.settings = std::make_shared<RuntimeGitSyncSettingsSource>(settings);
  ports.prepare_git = git_command_preparer();
  ports.writer = std::make_shared<workspace::StdAtomicFileWriter>();
  return sync::git_sync_runtime_state(std::move(workspace_root), std::move(ports));
}

}  // namespace qv::lib::sync_wiring
