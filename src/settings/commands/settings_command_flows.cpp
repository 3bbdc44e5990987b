/*
 * Runs the settings commands against collaborators passed in by reference and turns a failed
 * result into a command error. A load asks the use case for a snapshot, converts it to the wire
 * record and logs the time taken. A save first puts the record through conversion, validation and
 * schedule parsing, and writes only when all of them succeed. The runtime copy and the scheduler
 * follow after the write, so input refused by those checks leaves the stored settings and both
 * live states as they were.
 */
#include "settings/commands/settings_command_flows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "dream/domain/schedule.hpp"
#include "settings/application/settings_use_cases.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::settings::commands {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the figure from going negative when the system time is changed. The cast
// truncates, so 1.9 ms is logged as 1.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void diagnostic(const std::string& line) {
  shared::report(line);
}

}  // namespace

shared::CommandResult<SettingsDto> run_load_settings(const workspace::WorkspaceLayout& layout,
                                                     const SettingsConfigRepository& config_repository,
                                                     const SettingsSecretStore& secret_store,
                                                     const scoring::CoreRegistryRepository& core_registry,
                                                     std::string_view line_name) {
  const auto start = Clock::now();
  auto snapshot = load_settings(workspace_root_text(layout.root()), config_repository, secret_store, core_registry);
  // The error is folded into the reply before the log line is written, so a failed load is timed
  // and logged as completed too.
  shared::CommandResult<SettingsDto> reply =
      snapshot ? shared::CommandResult<SettingsDto>(settings_dto_from_snapshot(std::move(*snapshot)))
               : shared::command_error(snapshot.error());
  diagnostic(fmt::format("[settings] {} completed elapsed_ms={}", line_name, elapsed_ms(start)));
  return reply;
}

shared::CommandResult<SettingsSecretStatusDto> run_load_settings_secret_status(
    const SettingsSecretStore& secret_store) {
  const auto start = Clock::now();
  // The order here fixes the meaning of configured[0] to configured[2] and so the order of the
  // flags in the reply. Another key needs the array size, the loop bound and the return statement
  // extended as well.
  const std::pair<SettingsSecretKey, const char*> keys[] = {
      {SettingsSecretKey::ClaudeApiKey, "claude_api_key"},
      {SettingsSecretKey::OpenAiApiKey, "openai_api_key"},
      {SettingsSecretKey::WhisperApiKey, "whisper_api_key"},
  };
  bool configured[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    const auto key_start = Clock::now();
    auto value = secret_store.load(keys[i].first);
    if (!value && is_secret_service_unreachable(value.error())) {
      // No keychain at all: every key reads as not configured, as in a full load.
      diagnostic(fmt::format("[settings] API keys reported as not configured: {}", value.error().message()));
      // Clears what earlier rounds found: if the first key was read and the second meets no
      // service, the reply is false for all three, not true, false, false.
      std::fill(std::begin(configured), std::end(configured), false);
      break;
    }
    // Another kind of failure ends the command with its error; flags already read are dropped and
    // the total time is not logged.
    if (!value) return shared::command_error(value.error());
    // The outer level of value tells whether the read worked, the inner one whether a key is
    // stored. Only that presence goes into the reply.
    configured[i] = value->has_value();
    diagnostic(fmt::format("[settings] secret_status {} elapsed_ms={}", keys[i].second, elapsed_ms(key_start)));
  }
  diagnostic(fmt::format("[settings] load_settings_secret_status completed elapsed_ms={}", elapsed_ms(start)));
  return SettingsSecretStatusDto{configured[0], configured[1], configured[2]};
}

shared::CommandResult<void> run_save_settings(SettingsDto settings, const workspace::WorkspaceLayout& layout,
                                              const SettingsConfigRepository& config_repository,
                                              const SettingsSecretStore& secret_store,
                                              const scoring::CoreRegistryRepository& core_registry,
                                              dream::DreamScheduleTarget& scheduler_state,
                                              SettingsRuntimeState& runtime_state) {
  // The steps sit in a lambda returning shared::Result so that QV_TRY can leave at the first
  // failure, and a single place below turns the error into a command error.
  auto run = [&]() -> shared::Result<void> {
    const PersistedSettingsConfig stored = QV_TRY(config_repository.load());
    const std::string root_text = workspace_root_text(layout.root());
    SaveSettingsRequest request =
        QV_TRY(std::move(settings).try_into_save_settings_request(stored.dupe_filter, stored.auto_merge.threshold));
    request.stored_remote_url = stored.git_sync.remote_url;
    PersistedSettingsConfig config = QV_TRY(SaveSettingsRequest::validate(request, root_text));
    // Parsed ahead of the write, so a schedule that is refused stops the command while nothing has
    // been saved yet.
    dream::DreamSchedule schedule = QV_TRY(dream::DreamSchedule::try_from_config(config.dream_schedule));
    QV_TRY(save_settings(std::move(request), root_text, config_repository, secret_store, core_registry));
    // If this step fails, the scheduler is not reached and keeps its previous schedule.
    QV_TRY(runtime_state.replace(std::move(config)));
    QV_TRY(scheduler_state.replace_schedule(std::move(schedule)));
    return {};
  };
  if (auto done = run(); !done) return shared::command_error(done.error());
  return {};
}

shared::CommandResult<void> run_update_core_budget(std::uint32_t tokens,
                                                   const scoring::CoreRegistryRepository& core_registry) {
  if (auto updated = update_core_budget(tokens, core_registry); !updated) return shared::command_error(updated.error());
  return {};
}

}  // namespace qv::settings::commands
