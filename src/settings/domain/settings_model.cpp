#include "settings/domain/settings_model.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

#include "shared/domain/decimal_text.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::settings {

namespace {

using shared::DomainError;
using shared::format_decimal;
using shared::Result;

constexpr std::uint32_t kMaxCliExecutablePathCharacters = 4096;
constexpr std::int64_t kMaxProfileTextCharacters = 128;
constexpr std::uint32_t kMaxDupeFilterTopK = 10000;
constexpr double kDupeFilterWeightTolerance = 0.01;

std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::validation(std::move(message)));
}

template <class Enum, size_t N>
Result<Enum> lookup(const std::array<std::pair<std::string_view, Enum>, N>& table, std::string_view text,
                    std::string_view message_format) {
  for (const auto& [config, value] : table) {
    if (config == text) return value;
  }
  return invalid(fmt::format(fmt::runtime(message_format), text));
}

constexpr std::array<std::pair<std::string_view, SettingsProvider>, 5> kProviders{{
    {"claude-cli", SettingsProvider::ClaudeCli},
    {"direct-api", SettingsProvider::DirectApi},
    {"codex-cli", SettingsProvider::CodexCli},
    {"openai-api", SettingsProvider::OpenAiApi},
    {"claude-api", SettingsProvider::DirectApi},
}};
constexpr std::array<std::pair<std::string_view, SettingsLocale>, 4> kLocales{{
    {"en", SettingsLocale::En},
    {"ja", SettingsLocale::Ja},
    {"es", SettingsLocale::Es},
    {"zh", SettingsLocale::Zh},
}};
constexpr std::array<std::pair<std::string_view, SettingsWhisperLanguage>, 5> kWhisperLanguages{{
    {"auto", SettingsWhisperLanguage::Auto},
    {"en", SettingsWhisperLanguage::En},
    {"ja", SettingsWhisperLanguage::Ja},
    {"es", SettingsWhisperLanguage::Es},
    {"zh", SettingsWhisperLanguage::Zh},
}};
constexpr std::array<std::pair<std::string_view, SettingsTranscriptionProvider>, 2> kTranscriptionProviders{{
    {"openai-whisper-api", SettingsTranscriptionProvider::OpenAiWhisperApi},
    {"local-whisper", SettingsTranscriptionProvider::LocalWhisper},
}};

template <class Enum, size_t N>
std::string_view config_text_of(const std::array<std::pair<std::string_view, Enum>, N>& table, Enum value) {
  // The first entry of a variant is its written form.
  for (const auto& [config, entry] : table) {
    if (entry == value) return config;
  }
  return {};
}

// The shared rules of model ids and effort levels; `subject` is "model id" or "effort".
Result<void> validate_profile_text(std::string_view subject, const std::string& text) {
  if (text.empty()) return invalid(fmt::format("{} must not be empty", subject));
  if (shared::trim_white_space(text).size() != text.size()) {
    return invalid(fmt::format("{} must not have leading or trailing whitespace", subject));
  }
  if (contains_control_character(text)) return invalid(fmt::format("{} must not contain control characters", subject));
  if (shared::count_scalar_values(text) > kMaxProfileTextCharacters) {
    return invalid(fmt::format("{} must be at most {} characters", subject, kMaxProfileTextCharacters));
  }
  return {};
}

bool within(double value, double lower, double upper) { return lower <= value && value <= upper; }

Result<void> validate_unit_interval(std::string_view field_name, double value) {
  if (!within(value, 0.0, 1.0)) {
    return invalid(fmt::format("{} must be within 0.0..=1.0, got {}", field_name, format_decimal(value)));
  }
  return {};
}

// Where the password of an address lies: [begin, end) between the first ':'
// of the user-info and its last '@'. Nothing for an address without one.
std::optional<std::pair<size_t, size_t>> remote_url_password_span(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t authority_begin = scheme_end + 3;
  std::string_view authority = url.substr(authority_begin);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{authority_begin + colon + 1, authority_begin + at};
}

constexpr std::string_view kRemotePasswordRefused = "git_sync.remote_url must not contain a password";

SettingsSecretUpdate key_update(const std::optional<std::string>& value) {
  if (!value) return SettingsSecretUpdate::keep();
  if (shared::trim_white_space(*value).empty()) return SettingsSecretUpdate::clear();
  return SettingsSecretUpdate::set(*value);
}

}  // namespace

std::string_view config_str(SettingsProvider value) { return config_text_of(kProviders, value); }
std::string_view config_str(SettingsLocale value) { return config_text_of(kLocales, value); }
std::string_view config_str(SettingsWhisperLanguage value) { return config_text_of(kWhisperLanguages, value); }
std::string_view config_str(SettingsTranscriptionProvider value) {
  return config_text_of(kTranscriptionProviders, value);
}

template <>
Result<SettingsProvider> try_from_config_str<SettingsProvider>(std::string_view text) {
  return lookup(kProviders, text, "unsupported settings provider `{}`");
}
template <>
Result<SettingsLocale> try_from_config_str<SettingsLocale>(std::string_view text) {
  return lookup(kLocales, text, "unsupported settings locale `{}`");
}
template <>
Result<SettingsWhisperLanguage> try_from_config_str<SettingsWhisperLanguage>(std::string_view text) {
  return lookup(kWhisperLanguages, text, "unsupported whisper language `{}`");
}
template <>
Result<SettingsTranscriptionProvider> try_from_config_str<SettingsTranscriptionProvider>(std::string_view text) {
  return lookup(kTranscriptionProviders, text, "unsupported transcription provider `{}`");
}

std::string_view variant_name(SettingsWhisperLanguage value) {
  switch (value) {
    case SettingsWhisperLanguage::Auto: return "Auto";
    case SettingsWhisperLanguage::En: return "En";
    case SettingsWhisperLanguage::Ja: return "Ja";
    case SettingsWhisperLanguage::Es: return "Es";
    case SettingsWhisperLanguage::Zh: return "Zh";
  }
  return "Auto";
}

std::string_view variant_name(SettingsTranscriptionProvider value) {
  return value == SettingsTranscriptionProvider::LocalWhisper ? "LocalWhisper" : "OpenAiWhisperApi";
}

bool contains_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<SettingsModelId> SettingsModelId::try_new(std::string text) {
  QV_TRY(validate_profile_text("model id", text));
  return SettingsModelId(std::move(text));
}

Result<SettingsEffortLevel> SettingsEffortLevel::try_new(std::string text) {
  QV_TRY(validate_profile_text("effort", text));
  return SettingsEffortLevel(std::move(text));
}

Result<void> validate_non_empty(std::string_view field_name, std::string_view value) {
  if (shared::trim_white_space(value).empty()) return invalid(fmt::format("{} must not be empty", field_name));
  return {};
}

std::optional<std::string> normalize_optional_non_empty(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = shared::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> validate_optional_cli_executable_path(const std::optional<std::string>& value,
                                                   std::string_view field_name) {
  if (!value) return {};
  QV_TRY(validate_non_empty(field_name, *value));
  if (shared::count_scalar_values(*value) > kMaxCliExecutablePathCharacters) {
    return invalid(fmt::format("{} must be at most {} characters", field_name, kMaxCliExecutablePathCharacters));
  }
  if (contains_control_character(*value)) {
    return invalid(fmt::format("{} must not contain control characters", field_name));
  }
  return {};
}

Result<GitSyncSettings> GitSyncSettings::validate(GitSyncSettings section) {
  section.remote_url = normalize_optional_non_empty(std::move(section.remote_url));
  section.branch = std::string(shared::trim_white_space(section.branch));
  if (section.branch.empty()) return invalid("git_sync.branch must not be empty");
  if (section.idle_delay_minutes < 1 || section.idle_delay_minutes > 500) {
    return invalid("git_sync.idle_delay_minutes must be between 1 and 500");
  }
  if (section.enabled && !section.remote_url) {
    return invalid("git_sync.remote_url is required when git sync is enabled");
  }
  return section;
}

Result<GitSyncSettings> GitSyncSettings::validate_for_sync(GitSyncSettings section) {
  section = QV_TRY(validate(std::move(section)));
  if (section.remote_url && remote_url_carries_password(*section.remote_url)) {
    return invalid(std::string(kRemotePasswordRefused));
  }
  return section;
}

bool remote_url_carries_password(std::string_view url) { return remote_url_password_span(url).has_value(); }

std::string mask_remote_url_password(std::string_view url) {
  const auto span = remote_url_password_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) + "***" + std::string(url.substr(span->second));
}

Result<void> DupeFilterWeightSettings::validate(const DupeFilterWeightSettings& weights) {
  QV_TRY(validate_unit_interval("dupe_filter.weights.name", weights.name));
  QV_TRY(validate_unit_interval("dupe_filter.weights.tags", weights.tags));
  const double sum = weights.name + weights.tags;
  if (!(std::abs(sum + -1.0) <= kDupeFilterWeightTolerance)) {
    return invalid(fmt::format("dupe_filter weights must sum to 1.0 +/- {}, got {}",
                               format_decimal(kDupeFilterWeightTolerance), format_decimal(sum)));
  }
  return {};
}

Result<DupeFilterSettings> DupeFilterSettings::validate(const DupeFilterSettings& section) {
  if (section.top_k < 1 || section.top_k > kMaxDupeFilterTopK) {
    return invalid(fmt::format("dupe_filter.top_k must be between 1 and {}", kMaxDupeFilterTopK));
  }
  QV_TRY(DupeFilterWeightSettings::validate(section.weights));
  return section;
}

Result<AutoMergeSettings> AutoMergeSettings::validate(double threshold) {
  QV_TRY(validate_unit_interval("auto_merge.threshold", threshold));
  return AutoMergeSettings{threshold};
}

PersistedSettingsConfig PersistedSettingsConfig::default_for(std::string data_root) {
  PersistedSettingsConfig config;
  config.data_root = std::move(data_root);
  return config;
}

Result<PersistedSettingsConfig> PersistedSettingsConfig::validate(PersistedSettingsConfig config,
                                                                  std::string_view current_root) {
  if (config.version != 1) return invalid(fmt::format("unsupported settings config version `{}`", config.version));
  if (!within(config.act_r_decay, 0.01, 1.0)) {
    return invalid(fmt::format("act_r_decay must be within 0.01..=1.0, got {}", format_decimal(config.act_r_decay)));
  }
  QV_TRY(validate_unit_interval("importance_weight_retrieval", config.importance_weight_retrieval));
  QV_TRY(validate_unit_interval("importance_weight_storage", config.importance_weight_storage));
  QV_TRY(validate_non_empty("dream_schedule", config.dream_schedule));
  QV_TRY(validate_non_empty("data_root", config.data_root));
  QV_TRY(validate_optional_cli_executable_path(config.claude_code_cli_executable_path,
                                               "claude_code_cli_executable_path"));
  QV_TRY(validate_optional_cli_executable_path(config.codex_cli_executable_path, "codex_cli_executable_path"));
  if (config.local_whisper_model_path) {
    QV_TRY(validate_non_empty("local_whisper_model_path", *config.local_whisper_model_path));
  }
  if (config.incremental_ingest_threshold == 0) return invalid("incremental_ingest_threshold must be greater than 0");
  QV_TRY(DupeFilterSettings::validate(config.dupe_filter));
  QV_TRY(AutoMergeSettings::validate(config.auto_merge.threshold));
  config.git_sync = QV_TRY(GitSyncSettings::validate(std::move(config.git_sync)));
  if (config.data_root != current_root) {
    return invalid(fmt::format("changing data_root via save_settings is not supported yet: requested `{}`, current `{}`",
                               config.data_root, current_root));
  }
  return config;
}

Result<PersistedSettingsConfig> SaveSettingsRequest::validate(SaveSettingsRequest request,
                                                              std::string_view current_root) {
  if (request.core_budget_tokens == 0) return invalid("core_budget_tokens must be greater than 0");
  PersistedSettingsConfig config;
  static_cast<SettingsValues&>(config) = std::move(static_cast<SettingsValues&>(request));
  config.version = 1;
  config.claude_code_cli_executable_path = normalize_optional_non_empty(std::move(config.claude_code_cli_executable_path));
  config.codex_cli_executable_path = normalize_optional_non_empty(std::move(config.codex_cli_executable_path));
  config.local_whisper_model_path = normalize_optional_non_empty(std::move(config.local_whisper_model_path));
  // A request is the one place a new remote enters the file, so it is held to
  // the rule a sync needs.
  config.git_sync = QV_TRY(GitSyncSettings::validate_for_sync(std::move(config.git_sync)));
  return PersistedSettingsConfig::validate(std::move(config), current_root);
}

SettingsSecretUpdate SaveSettingsRequest::claude_api_key_update() const { return key_update(claude_api_key); }
SettingsSecretUpdate SaveSettingsRequest::openai_api_key_update() const { return key_update(openai_api_key); }
SettingsSecretUpdate SaveSettingsRequest::whisper_api_key_update() const { return key_update(whisper_api_key); }

}  // namespace qv::settings
