#pragma once

// The providers the settings select, as the areas that run model work reach
// them: a piece of work names the settings it read and which of their model
// choices it runs on, and gets a provider built for it alone.

#include <memory>

#include "llm/domain/port/llm_port.hpp"
#include "settings/domain/settings_model.hpp"
#include "shared/domain/result.hpp"

namespace qv::llm {

// Which model and effort choice of the settings a piece of work runs on: the
// dialogue's own answers, or the work in the background (extraction,
// summaries, relevance).
enum class LlmModelRole { Conversation, Background };

// What a piece of work needs to know of the provider the settings select
// before it asks it anything.
struct LlmProviderTraits {
  LlmProviderKind kind;
  // The provider keeps the conversation of a dialogue session itself.
  bool keeps_native_session;
  friend bool operator==(const LlmProviderTraits&, const LlmProviderTraits&) = default;
};

// Builds the provider of the settings, with the keys and the service addresses
// the program holds; every call builds a new one, which the caller owns.
class LlmProviderSource {
 public:
  virtual ~LlmProviderSource() = default;
  virtual LlmProviderTraits traits(const settings::PersistedSettingsConfig& settings) const = 0;
  // Fails when the provider cannot be built (a key that is not stored, say).
  virtual shared::Result<std::unique_ptr<LlmProvider>> load(const settings::PersistedSettingsConfig& settings,
                                                            LlmModelRole role) const = 0;
  virtual shared::Result<std::unique_ptr<LlmStreamingResponder>> load_streaming(
      const settings::PersistedSettingsConfig& settings, LlmModelRole role) const = 0;
};

// The language the models answer in, as the settings' locale names it.
LlmLocale llm_locale(settings::SettingsLocale locale);

}  // namespace qv::llm
