/*
 * Declares the commands through which the interface lists a provider's model choices, probes its
 * status and streams an answer to a prompt. Each command has a run_ flow, which takes what it
 * needs as arguments, and a handler for IPC. The probe flow is handed the time of the check, and
 * the streaming flow takes an event sink where its handler takes an IPC channel. Results travel
 * outwards in the DTOs, which the functions and templates below turn into JSON.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/application/provider_registry.hpp"
#include "platform/shell/ipc.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::llm::commands {

// The "llmMode" argument: a settings provider in its interface spelling.
struct LlmModeDto {
  // nlohmann::json can read a value by default-constructing the type and then calling from_json on
  // it, so the DTO needs a state to start from.
  settings::SettingsProvider value = settings::SettingsProvider::ClaudeCli;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of LlmModeDto.
void from_json(const nlohmann::json& json, LlmModeDto& dto);

struct LlmModelOptionDto {
  std::string model_id;
  std::string label;
};
struct LlmEffortOptionDto {
  std::string effort;
  std::string label;
};

struct LlmModelOptionsDto {
  settings::SettingsProvider provider = settings::SettingsProvider::ClaudeCli;
  std::optional<std::string> default_model;
  bool supports_custom = false;
  std::vector<LlmModelOptionDto> models;
  std::optional<std::string> default_effort;
  // Nothing in this type ties the flag to effort_options, so whoever fills the DTO has to keep the
  // two in step.
  bool supports_effort_override = false;
  std::vector<LlmEffortOptionDto> effort_options;
  std::string official_model_docs_url;
  std::optional<std::string> official_effort_docs_url;
};

struct LlmProviderStatusDto {
  settings::SettingsProvider provider = settings::SettingsProvider::ClaudeCli;
  // Starts as Error, so a status whose state was left unset does not read as ready.
  LlmProviderProbeState state = LlmProviderProbeState::Error;
  std::string detail;
  shared::Timestamp checked_at;
};

// "ready", "needs-credentials", "not-installed", "auth-required", "error".
std::string_view dto_text(LlmProviderProbeState state);

// ordered_json keeps keys in insertion order, while plain nlohmann::json sorts them.
nlohmann::ordered_json llm_model_options_dto_json(const LlmModelOptionsDto& dto);
nlohmann::ordered_json llm_provider_status_dto_json(const LlmProviderStatusDto& dto);
// A template so that it serves both plain and ordered JSON; converting to the plain kind gives up
// the insertion order.
template <class Json>
void to_json(Json& json, const LlmModelOptionsDto& dto) {
  json = Json(llm_model_options_dto_json(dto));
}
template <class Json>
void to_json(Json& json, const LlmProviderStatusDto& dto) {
  json = Json(llm_provider_status_dto_json(dto));
}

// Absent stays absent; text is trimmed and becomes absent when nothing is left.
std::optional<std::string> normalize_command_optional_non_empty(std::optional<std::string> text);

// The flows over their collaborators; the handlers below build the keychain store.
LlmModelOptionsDto run_list_llm_model_options(settings::SettingsProvider mode);
// The two paths share a type and stand side by side, so swapped arguments would still compile:
// Claude first, Codex second.
shared::CommandResult<LlmProviderStatusDto> run_probe_llm_provider_status(
    settings::SettingsProvider mode, std::optional<std::string> claude_code_cli_executable_path,
    std::optional<std::string> codex_cli_executable_path, const settings::SettingsSecretStore& store,
    shared::Timestamp checked_at);
// Replies with display texts, not error codes: the streaming page shows them as they are.
shared::CommandResult<void> run_llm_streaming_foundation(std::string_view prompt,
                                                         const settings::SettingsRuntimeState& runtime_state,
                                                         const settings::SettingsSecretStore& store,
                                                         const LlmApiEndpoints& endpoints, LlmStreamEventSink& sink);

// The IPC handlers.
LlmModelOptionsDto list_llm_model_options(LlmModeDto mode);
shared::CommandResult<LlmProviderStatusDto> probe_llm_provider_status(
    LlmModeDto mode, std::optional<std::string> claude_code_cli_executable_path,
    std::optional<std::string> codex_cli_executable_path, const settings::SettingsSecretStore& store);
shared::CommandResult<void> llm_streaming_foundation(std::string prompt, settings::SettingsRuntimeState& runtime_state,
                                                     LlmApiEndpoints& endpoints,
                                                     const settings::SettingsSecretStore& store,
                                                     std::shared_ptr<platform::IpcChannel>& on_event);

}  // namespace qv::llm::commands
