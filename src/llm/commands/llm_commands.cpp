/*
 * Answers the page's questions about language-model providers: which models and efforts one
 * offers, whether it is ready, and a streamed answer to one prompt. The handlers at the end are
 * thin: where needed they read the clock or wrap the page's channel, then pass on to the run_
 * functions, which take these as arguments. Options and status come back as plain records that
 * separate functions here turn into JSON, while failures are returned as command errors.
 */
#include "llm/commands/llm_commands.hpp"

#include <stdexcept>

#include "llm/application/stream_foundation.hpp"
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"
#include "shared/commands/argument_fields.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::llm::commands {

using nlohmann::ordered_json;

namespace {

// An absent text becomes an explicit null, so the page finds the key in the object either way.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Copies the text, since the descriptor holds views and the DTO owns its strings.
std::optional<std::string> optional_string(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace

// The JSON library finds this function by argument-dependent lookup when it converts an argument
// to the DTO. Both the config texts and the older interface texts are passed as choices.
void from_json(const nlohmann::json& json, LlmModeDto& dto) {
  dto.value = shared::ArgumentFields::choose_entry(json, settings::config_texts<settings::SettingsProvider>(),
                                                   settings::older_interface_texts<settings::SettingsProvider>());
}

// Error leaves the switch instead of returning, so it and a value outside the enum both end in
// "error". Without a default label the compiler can warn when a new state is not handled.
std::string_view dto_text(LlmProviderProbeState state) {
  switch (state) {
    case LlmProviderProbeState::Ready:
      return "ready";
    case LlmProviderProbeState::NeedsCredentials:
      return "needs-credentials";
    case LlmProviderProbeState::NotInstalled:
      return "not-installed";
    case LlmProviderProbeState::AuthRequired:
      return "auth-required";
    case LlmProviderProbeState::Error:
      break;
  }
  return "error";
}

ordered_json llm_model_options_dto_json(const LlmModelOptionsDto& dto) {
  ordered_json models = ordered_json::array();
  for (const auto& model : dto.models)
    models.push_back(ordered_json{{"modelId", model.model_id}, {"label", model.label}});
  ordered_json efforts = ordered_json::array();
  for (const auto& effort : dto.effort_options) {
    efforts.push_back(ordered_json{{"effort", effort.effort}, {"label", effort.label}});
  }
  // ordered_json keeps insertion order, so the keys are written out in the order of these
  // assignments.
  ordered_json out;
  out["provider"] = settings::config_str(dto.provider);
  out["defaultModel"] = optional_text(dto.default_model);
  out["supportsCustom"] = dto.supports_custom;
  out["models"] = std::move(models);
  out["defaultEffort"] = optional_text(dto.default_effort);
  out["supportsEffortOverride"] = dto.supports_effort_override;
  out["effortOptions"] = std::move(efforts);
  out["officialModelDocsUrl"] = dto.official_model_docs_url;
  out["officialEffortDocsUrl"] = optional_text(dto.official_effort_docs_url);
  return out;
}

ordered_json llm_provider_status_dto_json(const LlmProviderStatusDto& dto) {
  ordered_json out;
  out["provider"] = settings::config_str(dto.provider);
  out["state"] = dto_text(dto.state);
  out["detail"] = dto.detail;
  out["checkedAt"] = dto.checked_at.to_string();
  return out;
}

// " /opt/codex " becomes "/opt/codex" and a text of blanks becomes no value, so a field left blank
// does not count as an executable path.
std::optional<std::string> normalize_command_optional_non_empty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const auto trimmed = shared::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads nothing but the provider's descriptor, so it needs neither secrets nor settings and has no
// error to return.
LlmModelOptionsDto run_list_llm_model_options(settings::SettingsProvider mode) {
  const auto& descriptor = provider_descriptor(mode);
  LlmModelOptionsDto dto;
  dto.provider = mode;
  dto.default_model = optional_string(descriptor.default_model);
  dto.supports_custom = descriptor.supports_custom_model;
  // The descriptor lists models without labels, so the id serves as both; efforts below bring a
  // label of their own.
  for (auto model : descriptor.models) dto.models.push_back({std::string(model), std::string(model)});
  dto.default_effort = optional_string(descriptor.default_effort);
  dto.supports_effort_override = descriptor.supports_effort_override;
  for (const auto& effort : descriptor.efforts) {
    dto.effort_options.push_back({std::string(effort.value), std::string(effort.label)});
  }
  dto.official_model_docs_url = std::string(descriptor.model_documentation_link);
  dto.official_effort_docs_url = optional_string(descriptor.effort_documentation_link);
  return dto;
}

// The paths come from the arguments and not from the saved settings, so a path can be tried before
// it is stored.
shared::CommandResult<LlmProviderStatusDto> run_probe_llm_provider_status(
    settings::SettingsProvider mode, std::optional<std::string> claude_code_cli_executable_path,
    std::optional<std::string> codex_cli_executable_path, const settings::SettingsSecretStore& store,
    shared::Timestamp checked_at) {
  const auto& descriptor = provider_descriptor(mode);
  const LlmProviderCliExecutableOverrides overrides{
      normalize_command_optional_non_empty(std::move(claude_code_cli_executable_path)),
      normalize_command_optional_non_empty(std::move(codex_cli_executable_path))};
  // A provider that is not ready is still a successful result, with the reason in state and
  // detail. Only an error from the probe itself becomes a command error.
  auto probed = descriptor.probe(descriptor, store, overrides);
  if (!probed) return shared::command_error(probed.error());
  // The mode that belongs to the reported kind; Mock is shown as the first mode.
  const int settings_index = provider_descriptor(probed->provider).settings_provider;
  // A descriptor with the value 2 gives the mode with the value 2. Mock has 4, which is not a
  // settings value, so the range check keeps it out of the cast.
  const auto provider = settings_index >= 0 && settings_index <= 3
                            ? static_cast<settings::SettingsProvider>(settings_index)
                            : settings::SettingsProvider::ClaudeCli;
  return LlmProviderStatusDto{provider, probed->state, std::move(probed->detail), checked_at};
}

shared::CommandResult<void> run_llm_streaming_foundation(std::string_view prompt,
                                                         const settings::SettingsRuntimeState& runtime_state,
                                                         const settings::SettingsSecretStore& store,
                                                         const LlmApiEndpoints& endpoints, LlmStreamEventSink& sink) {
  // Loaded once, so the provider, its model and effort and the locale come from the same snapshot,
  // even if the settings change while the answer streams.
  auto settings = runtime_state.load();
  if (!settings) return shared::command_error(settings.error());
  // Goes from the settings value to its kind and from the kind to the descriptor; that kind is
  // also the one the loaded provider is checked against below.
  const auto& descriptor = provider_descriptor(provider_descriptor(settings->provider).kind);
  LlmProviderLoadRequest load_request;
  // Fills the same fields as provider_load_request does for the Conversation role, so a change to
  // what a load request carries has to be made in both places.
  if (const auto& model = settings->conversation_model.custom_value()) load_request.model = model->value();
  if (const auto& effort = settings->conversation_effort.custom_value()) load_request.effort = effort->value();
  load_request.claude_code_cli_executable_path = settings->claude_code_cli_executable_path;
  load_request.codex_cli_executable_path = settings->codex_cli_executable_path;
  load_request.endpoints = endpoints;
  auto provider = descriptor.load_streaming(store, load_request);
  if (!provider) return shared::command_error(provider.error());
  // Borrows the prompt as a view, so its text must last until the streaming call returns.
  const StreamFoundationRequest request{prompt, llm_locale(settings->locale), descriptor.kind};
  if (auto streamed = stream_foundation_response_with_provider(**provider, request, sink); !streamed) {
    // The page gets an error code, as from every command, never the provider's text.
    const auto& error = streamed.error();
    // A blank prompt stays a validation error with its plain message; other kinds, such as an
    // unavailable provider, become infrastructure errors built from the display text.
    return shared::command_error(error.kind() == LlmProviderError::Kind::Validation
                                     ? shared::DomainError::validation(error.message())
                                     : shared::DomainError::infrastructure(error.display()));
  }
  // Success carries no text, because the answer has already gone out through the sink.
  return {};
}

LlmModelOptionsDto list_llm_model_options(LlmModeDto mode) {
  return run_list_llm_model_options(mode.value);
}

shared::CommandResult<LlmProviderStatusDto> probe_llm_provider_status(
    LlmModeDto mode, std::optional<std::string> claude_code_cli_executable_path,
    std::optional<std::string> codex_cli_executable_path, const settings::SettingsSecretStore& store) {
  // Read before the probe starts, so checkedAt tells when the check began, not when a slow
  // provider answered.
  const auto checked_at = shared::system_clock().now();
  return run_probe_llm_provider_status(mode.value, std::move(claude_code_cli_executable_path),
                                       std::move(codex_cli_executable_path), store, checked_at);
}

shared::CommandResult<void> llm_streaming_foundation(std::string prompt, settings::SettingsRuntimeState& runtime_state,
                                                     LlmApiEndpoints& endpoints,
                                                     const settings::SettingsSecretStore& store,
                                                     std::shared_ptr<platform::IpcChannel>& on_event) {
  // Lives in this stack frame, so the sink may be used only until the call below returns.
  IpcLlmStreamChannel channel(on_event);
  return run_llm_streaming_foundation(prompt, runtime_state, store, endpoints, channel);
}

}  // namespace qv::llm::commands
