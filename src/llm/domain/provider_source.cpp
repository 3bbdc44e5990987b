/*
 * Maps the locale of the settings to the models' locale case by case; a value outside the four
 * listed comes out as English.
 */
#include "llm/domain/provider_source.hpp"

namespace qv::llm {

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
