/*
 * Converts settings between file texts and typed values, and decides which records may be stored.
 * A save enters through SaveSettingsRequest::validate, which checks the keys, normalizes optional
 * texts, applies the stricter rules for newly entered values and then passes the record to
 * PersistedSettingsConfig::validate for the common rules. Several validators trim what they accept
 * and return it, so a caller must go on with the returned value, not its own copy. The first
 * broken rule ends the validation with its message.
 */
#include "settings/domain/settings_model.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "shared/domain/decimal_text.hpp"
#include "shared/domain/git_remote_address.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::settings {

namespace {

using shared::DomainError;
using shared::format_decimal;
using shared::Result;

constexpr std::uint32_t kMaxCliExecutablePathCharacters = 4096;
// Counted in Unicode scalar values, not bytes: 128 three-byte characters, 384 bytes in all, still
// fit.
constexpr std::int64_t kMaxProfileTextCharacters = 128;
constexpr std::uint32_t kMaxDupeFilterTopK = 10000;
constexpr double kDupeFilterWeightTolerance = 0.01;

using shared::invalid;

template <class Enum>
using Texts = std::span<const SettingsEnumText<Enum>>;

// Each table serves both directions, lookup from text to value and config_text_of from value to
// text. An enumerator without an entry here could not be read and would be written as empty text.
constexpr SettingsEnumText<SettingsProvider> kProviders[] = {
    {"claude-cli", SettingsProvider::ClaudeCli},
    {"direct-api", SettingsProvider::DirectApi},
    {"codex-cli", SettingsProvider::CodexCli},
    {"openai-api", SettingsProvider::OpenAiApi},
};
// Settings files of earlier versions wrote the direct API as "claude-api".
constexpr SettingsEnumText<SettingsProvider> kProviderConfigAliases[] = {{"claude-api", SettingsProvider::DirectApi}};
constexpr SettingsEnumText<SettingsLocale> kLocales[] = {
    {"en", SettingsLocale::En},
    {"ja", SettingsLocale::Ja},
    {"es", SettingsLocale::Es},
    {"zh", SettingsLocale::Zh},
};
constexpr SettingsEnumText<SettingsWhisperLanguage> kWhisperLanguages[] = {
    {"auto", SettingsWhisperLanguage::Auto}, {"en", SettingsWhisperLanguage::En}, {"ja", SettingsWhisperLanguage::Ja},
    {"es", SettingsWhisperLanguage::Es},     {"zh", SettingsWhisperLanguage::Zh},
};
constexpr SettingsEnumText<SettingsTranscriptionProvider> kTranscriptionProviders[] = {
    {"openai-whisper-api", SettingsTranscriptionProvider::OpenAiWhisperApi},
    {"local-whisper", SettingsTranscriptionProvider::LocalWhisper},
};

// Compares exactly, case included, and tries the current texts before the aliases. The message
// format arrives as a parameter, so fmt cannot check it at compile time and needs fmt::runtime; it
// must hold one placeholder, for the refused text.
template <class Enum>
Result<Enum> lookup(Texts<Enum> texts, Texts<Enum> aliases, std::string_view text, std::string_view message_format) {
  for (const auto table : {texts, aliases}) {
    for (const auto& entry : table) {
      if (entry.text == text) return entry.value;
    }
  }
  return invalid(fmt::format(fmt::runtime(message_format), text));
}

// Consults only the current texts, so a value read through an alias is written back in its current
// spelling: "claude-api" comes in as DirectApi and goes out as "direct-api".
template <class Enum>
std::string_view config_text_of(Texts<Enum> texts, Enum value) {
  for (const auto& entry : texts) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

// The shared rules of model ids and effort levels; `subject` is "model id" or "effort".
Result<void> validate_profile_text(std::string_view subject, const std::string& text) {
  if (text.empty()) return invalid(fmt::format("{} must not be empty", subject));
  // Outer whitespace is refused here rather than trimmed, unlike in the optional paths; equal
  // lengths mean that trimming removed nothing.
  if (shared::trim_white_space(text).size() != text.size()) {
    return invalid(fmt::format("{} must not have leading or trailing whitespace", subject));
  }
  if (contains_control_character(text)) return invalid(fmt::format("{} must not contain control characters", subject));
  if (shared::count_scalar_values(text) > kMaxProfileTextCharacters) {
    return invalid(fmt::format("{} must be at most {} characters", subject, kMaxProfileTextCharacters));
  }
  return {};
}

// Absent for a profile that has no custom value, which lets the caller skip its check. The text is
// returned as a copy, independent of the profile.
template <class Value>
std::optional<std::string> custom_text(const SettingsProfile<Value>& profile) {
  if (const auto& value = profile.custom_value()) return value->value();
  return std::nullopt;
}

// Both bounds are included. A NaN compares false with either bound and so counts as outside.
bool within(double value, double lower, double upper) {
  return lower <= value && value <= upper;
}

Result<void> validate_unit_interval(std::string_view field_name, double value) {
  if (!within(value, 0.0, 1.0)) {
    return invalid(fmt::format("{} must be within 0.0..=1.0, got {}", field_name, format_decimal(value)));
  }
  return {};
}

constexpr std::string_view kRemoteCredentialsRefused = "git_sync.remote_url must not contain credentials";

// Three cases come out of one optional: absent keeps the stored key, blank text clears it, and
// other text replaces it.
SettingsSecretUpdate key_update(const std::optional<std::string>& value) {
  if (!value) return SettingsSecretUpdate::keep();
  if (shared::trim_white_space(*value).empty()) return SettingsSecretUpdate::clear();
  // The text is set untrimmed; trimming above only tells blank from non-blank. A key pasted with a
  // trailing newline therefore still has it when SaveSettingsRequest::validate looks for control
  // characters, and is refused.
  return SettingsSecretUpdate::set(*value);
}

}  // namespace

// The spans returned by these specializations view constants with static storage, so callers may
// keep them.
template <>
std::span<const SettingsEnumText<SettingsProvider>> config_texts<SettingsProvider>() {
  return kProviders;
}
template <>
std::span<const SettingsEnumText<SettingsLocale>> config_texts<SettingsLocale>() {
  return kLocales;
}
template <>
std::span<const SettingsEnumText<SettingsWhisperLanguage>> config_texts<SettingsWhisperLanguage>() {
  return kWhisperLanguages;
}
template <>
std::span<const SettingsEnumText<SettingsTranscriptionProvider>> config_texts<SettingsTranscriptionProvider>() {
  return kTranscriptionProviders;
}

// These spellings are separate from the config aliases: try_from_config_str does not consult them,
// so "open-ai-api" in a settings file is refused.
template <>
std::span<const SettingsEnumText<SettingsProvider>> older_interface_texts<SettingsProvider>() {
  static constexpr SettingsEnumText<SettingsProvider> kOlder[] = {{"open-ai-api", SettingsProvider::OpenAiApi}};
  return kOlder;
}
template <>
std::span<const SettingsEnumText<SettingsTranscriptionProvider>>
older_interface_texts<SettingsTranscriptionProvider>() {
  static constexpr SettingsEnumText<SettingsTranscriptionProvider> kOlder[] = {
      {"open-ai-whisper-api", SettingsTranscriptionProvider::OpenAiWhisperApi}};
  return kOlder;
}

std::string_view config_str(SettingsProvider value) {
  return config_text_of<SettingsProvider>(kProviders, value);
}
std::string_view config_str(SettingsLocale value) {
  return config_text_of<SettingsLocale>(kLocales, value);
}
std::string_view config_str(SettingsWhisperLanguage value) {
  return config_text_of<SettingsWhisperLanguage>(kWhisperLanguages, value);
}
std::string_view config_str(SettingsTranscriptionProvider value) {
  return config_text_of<SettingsTranscriptionProvider>(kTranscriptionProviders, value);
}

// The only specialization of the four that passes aliases; the others hand lookup an empty table,
// so just their current texts are read.
template <>
Result<SettingsProvider> try_from_config_str<SettingsProvider>(std::string_view text) {
  return lookup<SettingsProvider>(kProviders, kProviderConfigAliases, text, "unsupported settings provider `{}`");
}
template <>
Result<SettingsLocale> try_from_config_str<SettingsLocale>(std::string_view text) {
  return lookup<SettingsLocale>(kLocales, {}, text, "unsupported settings locale `{}`");
}
template <>
Result<SettingsWhisperLanguage> try_from_config_str<SettingsWhisperLanguage>(std::string_view text) {
  return lookup<SettingsWhisperLanguage>(kWhisperLanguages, {}, text, "unsupported whisper language `{}`");
}
template <>
Result<SettingsTranscriptionProvider> try_from_config_str<SettingsTranscriptionProvider>(std::string_view text) {
  return lookup<SettingsTranscriptionProvider>(kTranscriptionProviders, {}, text,
                                               "unsupported transcription provider `{}`");
}

std::string_view variant_name(SettingsWhisperLanguage value) {
  switch (value) {
    case SettingsWhisperLanguage::Auto:
      return "Auto";
    case SettingsWhisperLanguage::En:
      return "En";
    case SettingsWhisperLanguage::Ja:
      return "Ja";
    case SettingsWhisperLanguage::Es:
      return "Es";
    case SettingsWhisperLanguage::Zh:
      return "Zh";
  }
  // The switch covers each enumerator; this is left for a value cast from outside the enumeration.
  return "Auto";
}

std::string_view variant_name(SettingsTranscriptionProvider value) {
  return value == SettingsTranscriptionProvider::LocalWhisper ? "LocalWhisper" : "OpenAiWhisperApi";
}

// Works on bytes: below 0x20 and 0x7F are the ASCII controls, and the two-byte check finds the
// range above them. In valid UTF-8 the byte C2 only ever starts a character, so the pair cannot
// match in the middle of another one. For example, C2 85 is refused while C2 A0, the no-break
// space, passes.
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

// Follows git's rules for reference names, and also refuses "HEAD" and a leading "-". The name
// must already be trimmed, since a space anywhere refuses it.
bool is_valid_git_branch_name(std::string_view name) {
  if (name.empty() || name == "@" || name == "HEAD" || name.front() == '-') return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  // Git reads ".." as a revision range and "@{" as the start of a reflog suffix, while "//" would
  // leave an empty component.
  for (const std::string_view forbidden : {"..", "@{", "//"}) {
    if (name.find(forbidden) != std::string_view::npos) return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    // Git uses "~", "^" and ":" in revision syntax and "?", "*" and "[" in patterns.
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  size_t start = 0;
  // Visits each part between slashes. For "a/b" the parts start at 0 and 2, and the next start, 4,
  // is past the length 3 and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    // Checked per component, so "topic/.x" and "a.lock/b" are refused although the whole name
    // neither starts with a dot nor ends in ".lock".
    if (component.starts_with('.') || component.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

// Only a leading dash matters: "a-b" passes and "-a" does not. Either kind of quote is refused at
// any position. Empty text passes, as emptiness is judged in validate_profile_text.
bool is_safe_tool_option_value(std::string_view value) {
  return !value.starts_with('-') && value.find_first_of("\"'") == std::string_view::npos;
}

// The text is stored exactly as given once it passes; the rules are those effort levels share,
// with only the subject of the message differing.
Result<SettingsModelId> SettingsModelId::try_new(std::string text) {
  QV_TRY(validate_profile_text("model id", text));
  return SettingsModelId(std::move(text));
}

Result<SettingsEffortLevel> SettingsEffortLevel::try_new(std::string text) {
  QV_TRY(validate_profile_text("effort", text));
  return SettingsEffortLevel(std::move(text));
}

// Whitespace alone counts as empty, but the value itself is not trimmed for the caller.
Result<void> validate_non_empty(std::string_view field_name, std::string_view value) {
  if (shared::trim_white_space(value).empty()) return invalid(fmt::format("{} must not be empty", field_name));
  return {};
}

std::optional<std::string> normalize_optional_non_empty(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = shared::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local value, so it has to be copied before that value is
  // destroyed.
  return std::string(trimmed);
}

// Absent is valid, but present and blank is an error. A caller that wants blank to mean absent
// runs normalize_optional_non_empty first, as a save does.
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

// Trims first and judges afterwards, so the rules see the text that will be stored: " main "
// becomes "main". The delay and branch rules apply even while sync is disabled.
Result<GitSyncSettings> GitSyncSettings::validate(GitSyncSettings section) {
  section.remote_url = normalize_optional_non_empty(std::move(section.remote_url));
  section.branch = std::string(shared::trim_white_space(section.branch));
  if (section.branch.empty()) return invalid("git_sync.branch must not be empty");
  if (section.idle_delay_minutes < 1 || section.idle_delay_minutes > 500) {
    return invalid("git_sync.idle_delay_minutes must be between 1 and 500");
  }
  // A blank address has already become absent above, so it cannot satisfy this requirement.
  if (section.enabled && !section.remote_url) {
    return invalid("git_sync.remote_url is required when git sync is enabled");
  }
  return section;
}

// Adds to validate what running git needs. StoredRemote::Kept lifts only the refusal of
// credentials; the limits, the branch rules and the address check apply to a kept remote as well.
Result<GitSyncSettings> GitSyncSettings::validate_for_sync(GitSyncSettings section, StoredRemote remote) {
  section = QV_TRY(validate(std::move(section)));
  // Measured after validate has trimmed, so outer whitespace does not count towards the limit.
  QV_TRY(shared::check_byte_limit("git_sync.branch", section.branch, shared::kBranchByteLimit));
  if (section.remote_url)
    QV_TRY(shared::check_byte_limit("git_sync.remote_url", *section.remote_url, shared::kUrlByteLimit));
  if (remote == StoredRemote::New && section.remote_url && shared::url_carries_credentials(*section.remote_url)) {
    return invalid(std::string(kRemoteCredentialsRefused));
  }
  // The branch reaches git's command line, where "-" starts an option.
  if (!is_valid_git_branch_name(section.branch)) return invalid("git_sync.branch must be a valid git branch name");
  // The address reaches git's command line and ssh's.
  if (section.remote_url) {
    if (auto refusal = shared::git_remote_address_refusal(*section.remote_url)) {
      return invalid("git_sync.remote_url " + *refusal);
    }
  }
  return section;
}

Result<void> DupeFilterWeightSettings::validate(const DupeFilterWeightSettings& weights) {
  QV_TRY(validate_unit_interval("dupe_filter.weights.name", weights.name));
  QV_TRY(validate_unit_interval("dupe_filter.weights.tags", weights.tags));
  const double sum = weights.name + weights.tags;
  // The tolerance absorbs rounding in decimal input: 0.7 and 0.305 sum to about 1.005 and pass,
  // while 0.7 and 0.32 give 1.02 and fail.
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

// Takes the bare number and builds the section from it, so a caller with only a threshold needs no
// section of its own.
Result<AutoMergeSettings> AutoMergeSettings::validate(double threshold) {
  QV_TRY(validate_unit_interval("auto_merge.threshold", threshold));
  return AutoMergeSettings{threshold};
}

// Sets the root alone and leaves the other members at their declared defaults. Nothing is
// validated here, so an empty root is noticed only by validate.
PersistedSettingsConfig PersistedSettingsConfig::default_for(std::string data_root) {
  PersistedSettingsConfig config;
  config.data_root = std::move(data_root);
  return config;
}

// Holds the rules for any record, whichever way it was made. It calls GitSyncSettings::validate
// rather than validate_for_sync, so a branch name that git would refuse does not fail here.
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
  // These paths are checked as they stand, not normalized: a blank path is an error here, while a
  // save has already turned it into an absent one.
  QV_TRY(
      validate_optional_cli_executable_path(config.claude_code_cli_executable_path, "claude_code_cli_executable_path"));
  QV_TRY(validate_optional_cli_executable_path(config.codex_cli_executable_path, "codex_cli_executable_path"));
  if (config.local_whisper_model_path) {
    QV_TRY(validate_non_empty("local_whisper_model_path", *config.local_whisper_model_path));
  }
  if (config.incremental_ingest_threshold == 0) return invalid("incremental_ingest_threshold must be greater than 0");
  QV_TRY(DupeFilterSettings::validate(config.dupe_filter));
  QV_TRY(AutoMergeSettings::validate(config.auto_merge.threshold));
  // The section is replaced by its trimmed form; apart from this the record is returned as it
  // came.
  config.git_sync = QV_TRY(GitSyncSettings::validate(std::move(config.git_sync)));
  // An exact text comparison, so the same directory with an extra trailing slash already counts as
  // a change.
  if (config.data_root != current_root) {
    return invalid(
        fmt::format("changing data_root via save_settings is not supported yet: requested `{}`, current `{}`",
                    config.data_root, current_root));
  }
  return config;
}

// The order of steps matters: keys are checked on the request, shared values are moved into a
// fresh record, optional texts are normalized, and only then do the checks for tools, git and
// paths run on what will be stored.
Result<PersistedSettingsConfig> SaveSettingsRequest::validate(SaveSettingsRequest request,
                                                              std::string_view current_root) {
  if (request.core_budget_tokens == 0) return invalid("core_budget_tokens must be greater than 0");
  // A key goes into HTTP headers as it stands; a newline there would start a header of its own.
  const std::pair<std::string_view, const std::optional<std::string>*> keys[] = {
      {"claude_api_key", &request.claude_api_key},
      {"openai_api_key", &request.openai_api_key},
      {"whisper_api_key", &request.whisper_api_key},
  };
  for (const auto& [name, key] : keys) {
    // Only a key that will be set is checked. A lone newline is blank, so it clears the stored key
    // instead of causing an error. Set also implies that the optional holds a value, which makes
    // the double dereference valid.
    if (key_update(*key).kind == SettingsSecretUpdate::Kind::Set && contains_control_character(**key)) {
      return invalid(fmt::format("{} must not contain control characters", name));
    }
  }
  PersistedSettingsConfig config;
  // Moves just the common base part. From here on the settings must be read from config, because
  // the request's copies are moved from.
  static_cast<SettingsValues&>(config) = std::move(static_cast<SettingsValues&>(request));
  config.version = 1;
  config.claude_code_cli_executable_path =
      normalize_optional_non_empty(std::move(config.claude_code_cli_executable_path));
  config.codex_cli_executable_path = normalize_optional_non_empty(std::move(config.codex_cli_executable_path));
  config.local_whisper_model_path = normalize_optional_non_empty(std::move(config.local_whisper_model_path));
  // Model and effort values reach the tools' command lines (and Codex writes
  // the effort into TOML): a leading "-" would read as an option, a quote
  // would end the TOML string.
  const std::pair<std::string_view, std::optional<std::string>> tool_values[] = {
      {"conversation_model", custom_text(config.conversation_model)},
      {"background_model", custom_text(config.background_model)},
      {"web_summary_model", custom_text(config.web_summary_model)},
      {"conversation_effort", custom_text(config.conversation_effort)},
      {"background_effort", custom_text(config.background_effort)},
      {"web_summary_effort", custom_text(config.web_summary_effort)},
  };
  // A profile without a custom value has nothing to pass to a tool and is skipped.
  for (const auto& [name, value] : tool_values) {
    if (value && !is_safe_tool_option_value(*value)) {
      return invalid(fmt::format("{} must not start with \"-\" or contain a quote", name));
    }
  }
  // A request is the one place a new remote or branch enters the file, so it
  // is held to the rules a sync needs; the stored remote sent back as it was
  // shown (masked) is no new remote.
  auto remote = GitSyncSettings::StoredRemote::New;
  // Entered only when the stored address carries credentials; otherwise there is nothing to mask,
  // and the sent address is judged as new.
  if (const auto& stored = request.stored_remote_url;
      stored && config.git_sync.remote_url && shared::url_carries_credentials(*stored)) {
    const std::string_view sent = shared::trim_white_space(*config.git_sync.remote_url);
    // Either the masked or the full form counts as unchanged. An edit to any other part of the
    // address matches neither, so it stays new, and credentials in it are refused.
    if (sent == shared::mask_url_credentials(*stored) || sent == shared::trim_white_space(*stored)) {
      // Puts the real address back; without this the masked text would be saved and the
      // credentials lost.
      config.git_sync.remote_url = *stored;
      remote = GitSyncSettings::StoredRemote::Kept;
    }
  }
  config.git_sync = QV_TRY(GitSyncSettings::validate_for_sync(std::move(config.git_sync), remote));
  // Only a save applies this rule: a file that already breaks it still loads,
  // so the program starts and the user can correct the value on screen. A
  // relative path would be resolved against whatever the working directory is.
  if (config.local_whisper_model_path) {
    QV_TRY(
        shared::check_byte_limit("local_whisper_model_path", *config.local_whisper_model_path, shared::kPathByteLimit));
  }
  // The path was trimmed above, so leading spaces do not fail this test. A path starting with "~"
  // does, as nothing here expands it.
  if (config.local_whisper_model_path && !config.local_whisper_model_path->starts_with('/')) {
    return invalid("local_whisper_model_path must be an absolute path");
  }
  // Validates git_sync a second time, which changes nothing because its texts are already trimmed.
  return PersistedSettingsConfig::validate(std::move(config), current_root);
}

// Reads the key from the request, as validate does not copy it into the record it builds; take the
// three updates before the request is moved away.
SettingsSecretUpdate SaveSettingsRequest::claude_api_key_update() const {
  return key_update(claude_api_key);
}
SettingsSecretUpdate SaveSettingsRequest::openai_api_key_update() const {
  return key_update(openai_api_key);
}
SettingsSecretUpdate SaveSettingsRequest::whisper_api_key_update() const {
  return key_update(whisper_api_key);
}

// A path may hold bytes that are not valid UTF-8; the text is then lossy and may not lead back to
// the same directory.
std::string workspace_root_text(const std::filesystem::path& root) {
  return shared::to_valid_utf8_lossy(root.native());
}

}  // namespace qv::settings
