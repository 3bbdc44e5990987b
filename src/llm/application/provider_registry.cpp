#include "llm/application/provider_registry.hpp"

#include <fmt/format.h>

namespace qv::llm {

using shared::DomainError;

namespace {

std::string_view secret_name(LlmProviderRequiredSecret secret) {
  return secret == LlmProviderRequiredSecret::OpenAiApiKey ? "OpenAI API key" : "Claude API key";
}

}  // namespace

shared::Result<std::string> load_required_secret(LlmProviderKind kind, const settings::SettingsSecretStore& store) {
  const auto& descriptor = provider_descriptor(kind);
  const auto key = descriptor.required_secret == LlmProviderRequiredSecret::OpenAiApiKey
                       ? settings::SettingsSecretKey::OpenAiApiKey
                       : settings::SettingsSecretKey::ClaudeApiKey;
  auto stored = QV_TRY(store.load(key));
  if (!stored) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("{} is not configured", secret_name(descriptor.required_secret))));
  }
  return std::move(*stored);
}

shared::Result<LlmProviderProbeResult> probe_secret_backed_provider(const LlmProviderDescriptor& descriptor,
                                                                    const settings::SettingsSecretStore& store,
                                                                    const LlmProviderCliExecutableOverrides&) {
  const auto key = descriptor.required_secret == LlmProviderRequiredSecret::OpenAiApiKey
                       ? settings::SettingsSecretKey::OpenAiApiKey
                       : settings::SettingsSecretKey::ClaudeApiKey;
  const bool stored = QV_TRY(store.load(key)).has_value();
  const auto name = secret_name(descriptor.required_secret);
  if (!stored) {
    return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::NeedsCredentials,
                                  fmt::format("{} is not configured in secure storage.", name)};
  }
  return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::Ready,
                                fmt::format("{} is configured in secure storage.", name)};
}

LlmLocale llm_locale(settings::SettingsLocale locale) {
  switch (locale) {
    case settings::SettingsLocale::En:
      return LlmLocale::En;
    case settings::SettingsLocale::Ja:
      return LlmLocale::Ja;
    case settings::SettingsLocale::Es:
      return LlmLocale::Es;
    case settings::SettingsLocale::Zh:
      return LlmLocale::Zh;
  }
  return LlmLocale::En;
}

}  // namespace qv::llm
