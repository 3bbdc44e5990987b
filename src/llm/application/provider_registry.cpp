/*
 * Turns the settings into a loaded language-model provider, and tells whether a provider that
 * works with an API key has that key stored. The source picks a descriptor by the settings'
 * provider, packs model, effort, executable paths and endpoints into a load request and hands it
 * to the descriptor's loader together with the secret store. The source keeps no loaded provider,
 * so each load follows the settings passed to it.
 */
#include "llm/application/provider_registry.hpp"

#include <fmt/format.h>

namespace qv::llm {

using shared::DomainError;

namespace {

// Makes the same two-way choice as the key lookups below, so a message names the key that was
// looked up.
std::string_view secret_name(LlmProviderRequiredSecret secret) {
  return secret == LlmProviderRequiredSecret::OpenAiApiKey ? "OpenAI API key" : "Claude API key";
}

}  // namespace

shared::Result<std::string> load_required_secret(LlmProviderKind kind, const settings::SettingsSecretStore& store) {
  const auto& descriptor = provider_descriptor(kind);
  // Whatever is not the OpenAI key counts as the Claude key, None included, so call this only for
  // kinds that need a key.
  const auto key = descriptor.required_secret == LlmProviderRequiredSecret::OpenAiApiKey
                       ? settings::SettingsSecretKey::OpenAiApiKey
                       : settings::SettingsSecretKey::ClaudeApiKey;
  // A store that fails returns its own error here; only a key that is absent gets the "is not
  // configured" error below.
  auto stored = QV_TRY(store.load(key));
  if (!stored) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("{} is not configured", secret_name(descriptor.required_secret))));
  }
  return std::move(*stored);
}

// The overrides are unnamed because a stored key needs no executable; the parameter keeps the
// signature that LlmProviderProber demands.
shared::Result<LlmProviderProbeResult> probe_secret_backed_provider(const LlmProviderDescriptor& descriptor,
                                                                    const settings::SettingsSecretStore& store,
                                                                    const LlmProviderCliExecutableOverrides&) {
  const auto key = descriptor.required_secret == LlmProviderRequiredSecret::OpenAiApiKey
                       ? settings::SettingsSecretKey::OpenAiApiKey
                       : settings::SettingsSecretKey::ClaudeApiKey;
  // Only presence is checked and no request is sent, so a key the service would refuse still gives
  // Ready. A failing store is an error, not NeedsCredentials.
  const bool stored = QV_TRY(store.load(key)).has_value();
  const auto name = secret_name(descriptor.required_secret);
  if (!stored) {
    return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::NeedsCredentials,
                                  fmt::format("{} is not configured in secure storage.", name)};
  }
  return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::Ready,
                                fmt::format("{} is configured in secure storage.", name)};
}

LlmProviderLoadRequest provider_load_request(const settings::PersistedSettingsConfig& settings, LlmModelRole role,
                                             const LlmApiEndpoints& endpoints) {
  // A role other than Conversation takes the background model and effort.
  const bool conversation = role == LlmModelRole::Conversation;
  const auto& model = conversation ? settings.conversation_model : settings.background_model;
  const auto& effort = conversation ? settings.conversation_effort : settings.background_effort;
  LlmProviderLoadRequest request;
  // Model and effort stay unset unless the settings hold a custom value, so the loader can tell
  // "no choice made" from a chosen one.
  if (const auto& value = model.custom_value()) request.model = value->value();
  if (const auto& value = effort.custom_value()) request.effort = value->value();
  request.claude_code_cli_executable_path = settings.claude_code_cli_executable_path;
  request.codex_cli_executable_path = settings.codex_cli_executable_path;
  request.endpoints = endpoints;
  return request;
}

// Needs only the descriptor, so callers can ask for the traits without loading a provider or
// reading a key.
LlmProviderTraits RegistryLlmProviderSource::traits(const settings::PersistedSettingsConfig& settings) const {
  const auto& descriptor = provider_descriptor(settings.provider);
  return {descriptor.kind, descriptor.keeps_native_session};
}

shared::Result<std::unique_ptr<LlmProvider>> RegistryLlmProviderSource::load(
    const settings::PersistedSettingsConfig& settings, LlmModelRole role) const {
  // The store is held by reference, so it must outlive this source.
  return provider_descriptor(settings.provider).load(secrets_, provider_load_request(settings, role, endpoints_));
}

shared::Result<std::unique_ptr<LlmStreamingResponder>> RegistryLlmProviderSource::load_streaming(
    const settings::PersistedSettingsConfig& settings, LlmModelRole role) const {
  return provider_descriptor(settings.provider)
      .load_streaming(secrets_, provider_load_request(settings, role, endpoints_));
}

}  // namespace qv::llm
