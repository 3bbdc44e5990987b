#pragma once

// The static table of language-model providers: how to build each one (plain
// and streaming), how to probe whether it is ready, which models and efforts
// the settings screen offers and which API key it needs. Every piece of work
// builds its own provider through a descriptor, uses it and drops it. The table
// itself, which builds the concrete providers and clients, is defined with them
// (llm/infrastructure/provider_table.cpp).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "llm/domain/port/llm_port.hpp"
#include "llm/domain/provider_source.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/domain/result.hpp"

namespace qv::llm {

// Where the HTTP providers send their requests: the build's configured
// addresses unless start-up registered others (the headless driver does, so
// that black-box checks can point them at a local server).
struct LlmApiEndpoints {
  std::string claude_api_base_url;
  std::string openai_api_base_url;
  static LlmApiEndpoints configured();
};

struct LlmProviderLoadRequest {
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> claude_code_cli_executable_path{};
  std::optional<std::string> codex_cli_executable_path{};
  LlmApiEndpoints endpoints = LlmApiEndpoints::configured();
};

struct LlmProviderCliExecutableOverrides {
  std::optional<std::string> claude_code_cli_executable_path{};
  std::optional<std::string> codex_cli_executable_path{};
};

enum class LlmProviderProbeState { Ready, NeedsCredentials, NotInstalled, AuthRequired, Error };
enum class LlmProviderRequiredSecret { None, ClaudeApiKey, OpenAiApiKey };

struct LlmProviderProbeResult {
  LlmProviderKind provider;
  LlmProviderProbeState state;
  std::string detail;
  friend bool operator==(const LlmProviderProbeResult&, const LlmProviderProbeResult&) = default;
};

struct LlmEffortOption {
  std::string_view value;
  std::string_view label;
};

struct LlmProviderDescriptor;

using LlmProviderLoader = shared::Result<std::unique_ptr<LlmProvider>> (*)(const settings::SettingsSecretStore& store,
                                                                           const LlmProviderLoadRequest& request);
using LlmStreamingLoader = shared::Result<std::unique_ptr<LlmStreamingResponder>> (*)(
    const settings::SettingsSecretStore& store, const LlmProviderLoadRequest& request);
using LlmProviderProber = shared::Result<LlmProviderProbeResult> (*)(
    const LlmProviderDescriptor& descriptor, const settings::SettingsSecretStore& store,
    const LlmProviderCliExecutableOverrides& overrides);

struct LlmProviderDescriptor {
  LlmProviderLoader load;
  LlmStreamingLoader load_streaming;
  LlmProviderProber probe;
  std::optional<std::string_view> default_model;
  std::optional<std::string_view> default_effort;
  std::optional<std::string_view> effort_documentation_link;
  std::span<const std::string_view> models;
  std::span<const LlmEffortOption> efforts;
  std::string_view model_documentation_link;
  bool supports_custom_model;
  bool supports_effort_override;
  // The settings value of this kind, 0 to 3; 4 for Mock.
  int settings_provider;
  bool keeps_native_session;
  bool respond_text_is_json;
  LlmProviderRequiredSecret required_secret;
  LlmProviderKind kind;
};

// Kinds 0 to 3 from the table; any other value gives the Mock descriptor.
const LlmProviderDescriptor& provider_descriptor(LlmProviderKind kind);
// The descriptor at the position of the settings value, so the settings can never select Mock.
const LlmProviderDescriptor& provider_descriptor(settings::SettingsProvider provider);

// The provider's API key, or "Claude API key is not configured" / "OpenAI API key is not configured".
shared::Result<std::string> load_required_secret(LlmProviderKind kind, const settings::SettingsSecretStore& store);
// The effort the OpenAI provider may use: only with its default model "gpt-5.4"
// and only one of "none", "low", "medium", "high", "xhigh".
std::optional<std::string> selected_effort_override(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& effort);
// The effort a command-line tool may be given, compared exactly: Claude Code
// takes "low", "medium", "high", "xhigh" and "max"; Codex the same without "max".
std::optional<std::string> claude_code_cli_effort(const std::optional<std::string>& effort);
std::optional<std::string> codex_cli_effort(const std::optional<std::string>& effort);
// Ready or NeedsCredentials by whether the descriptor's key is stored; the key is dropped at once.
shared::Result<LlmProviderProbeResult> probe_secret_backed_provider(const LlmProviderDescriptor& descriptor,
                                                                    const settings::SettingsSecretStore& store,
                                                                    const LlmProviderCliExecutableOverrides& overrides);

// The load request of the settings' model and effort for the role, with their
// executable paths and the endpoints.
LlmProviderLoadRequest provider_load_request(const settings::PersistedSettingsConfig& settings, LlmModelRole role,
                                             const LlmApiEndpoints& endpoints);

// The provider source over the table: the settings' provider, loaded with the
// keys of the store and the endpoints given here.
class RegistryLlmProviderSource final : public LlmProviderSource {
 public:
  RegistryLlmProviderSource(const settings::SettingsSecretStore& secrets, LlmApiEndpoints endpoints)
      : secrets_(secrets), endpoints_(std::move(endpoints)) {}

  LlmProviderTraits traits(const settings::PersistedSettingsConfig& settings) const override;
  shared::Result<std::unique_ptr<LlmProvider>> load(const settings::PersistedSettingsConfig& settings,
                                                    LlmModelRole role) const override;
  shared::Result<std::unique_ptr<LlmStreamingResponder>> load_streaming(
      const settings::PersistedSettingsConfig& settings, LlmModelRole role) const override;

 private:
  const settings::SettingsSecretStore& secrets_;
  LlmApiEndpoints endpoints_;
};

}  // namespace qv::llm
