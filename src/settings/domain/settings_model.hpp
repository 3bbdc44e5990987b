#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::settings {

// The closed enumerations of the settings. Each variant has one config text,
// written to the settings file and matched exactly (case and blanks count) when
// read. The first variant of each is its default.
enum class SettingsProvider { ClaudeCli, DirectApi, CodexCli, OpenAiApi };
enum class SettingsLocale { En, Ja, Es, Zh };
enum class SettingsWhisperLanguage { Auto, En, Ja, Es, Zh };
enum class SettingsTranscriptionProvider { OpenAiWhisperApi, LocalWhisper };

// Each variant's config text, one entry per variant in declaration order: the
// one table that the settings file and the IPC records both read and write.
template <class Enum>
struct SettingsEnumText {
  std::string_view text;
  Enum value;
};
template <class Enum>
std::span<const SettingsEnumText<Enum>> config_texts();
template <>
std::span<const SettingsEnumText<SettingsProvider>> config_texts<SettingsProvider>();
template <>
std::span<const SettingsEnumText<SettingsLocale>> config_texts<SettingsLocale>();
template <>
std::span<const SettingsEnumText<SettingsWhisperLanguage>> config_texts<SettingsWhisperLanguage>();
template <>
std::span<const SettingsEnumText<SettingsTranscriptionProvider>> config_texts<SettingsTranscriptionProvider>();

// The older texts of variants that earlier front ends sent, which the
// interface's records still read and nothing writes: "open-ai-api" for
// OpenAiApi and "open-ai-whisper-api" for OpenAiWhisperApi; none of the other
// enumerations has one.
template <class Enum>
std::span<const SettingsEnumText<Enum>> older_interface_texts() {
  return {};
}
template <>
std::span<const SettingsEnumText<SettingsProvider>> older_interface_texts<SettingsProvider>();
template <>
std::span<const SettingsEnumText<SettingsTranscriptionProvider>> older_interface_texts<SettingsTranscriptionProvider>();

std::string_view config_str(SettingsProvider value);
std::string_view config_str(SettingsLocale value);
std::string_view config_str(SettingsWhisperLanguage value);
std::string_view config_str(SettingsTranscriptionProvider value);

// Reads a config text: try_from_config_str<SettingsProvider>("claude-cli").
// SettingsProvider also reads the older "claude-api" as DirectApi.
template <class Enum>
shared::Result<Enum> try_from_config_str(std::string_view text);
template <>
shared::Result<SettingsProvider> try_from_config_str<SettingsProvider>(std::string_view text);
template <>
shared::Result<SettingsLocale> try_from_config_str<SettingsLocale>(std::string_view text);
template <>
shared::Result<SettingsWhisperLanguage> try_from_config_str<SettingsWhisperLanguage>(std::string_view text);
template <>
shared::Result<SettingsTranscriptionProvider> try_from_config_str<SettingsTranscriptionProvider>(std::string_view text);

// The variant's own name ("Auto", "LocalWhisper"), for diagnostic lines.
std::string_view variant_name(SettingsWhisperLanguage value);
std::string_view variant_name(SettingsTranscriptionProvider value);

// A model id: not empty, no surrounding white space, no control characters, at
// most 128 characters.
class SettingsModelId {
 public:
  static shared::Result<SettingsModelId> try_new(std::string text);
  const std::string& value() const noexcept { return value_; }
  friend bool operator==(const SettingsModelId&, const SettingsModelId&) = default;

 private:
  explicit SettingsModelId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A reasoning effort level, under the same rules as a model id.
class SettingsEffortLevel {
 public:
  static shared::Result<SettingsEffortLevel> try_new(std::string text);
  const std::string& value() const noexcept { return value_; }
  friend bool operator==(const SettingsEffortLevel&, const SettingsEffortLevel&) = default;

 private:
  explicit SettingsEffortLevel(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Either the provider's default or a chosen value.
template <class Value>
class SettingsProfile {
 public:
  SettingsProfile() = default;  // the provider default
  static SettingsProfile provider_default() { return SettingsProfile(); }
  static SettingsProfile custom(Value value) { return SettingsProfile(std::move(value)); }

  bool is_provider_default() const noexcept { return !custom_.has_value(); }
  const std::optional<Value>& custom_value() const noexcept { return custom_; }
  friend bool operator==(const SettingsProfile&, const SettingsProfile&) = default;

 private:
  explicit SettingsProfile(Value value) : custom_(std::move(value)) {}
  std::optional<Value> custom_;
};
using SettingsModelProfile = SettingsProfile<SettingsModelId>;
using SettingsEffortProfile = SettingsProfile<SettingsEffortLevel>;

struct GitSyncSettings {
  bool enabled = false;
  std::optional<std::string> remote_url;
  std::string branch = "main";
  bool auto_push_on_dream = true;
  bool auto_push_on_save_idle = true;
  std::uint32_t idle_delay_minutes = 10;

  // Trims the remote (a blank one becomes absent) and the branch, then checks
  // the section. A stored remote that carries credentials still loads, so that
  // the user can open the settings and correct it; a save refuses it (see
  // SaveSettingsRequest::validate) and so does a sync (validate_for_sync).
  static shared::Result<GitSyncSettings> validate(GitSyncSettings section);
  // The section a sync may run with: validate, a remote without credentials
  // (shared::url_carries_credentials) and
  // a branch git accepts (is_valid_git_branch_name).
  // Credentials belong to git's own helpers or SSH, never to the settings file.
  // A save may keep the remote already in the file as it stands
  // (StoredRemote::Kept): the user wrote it there, and only a sync refuses it.
  enum class StoredRemote : std::uint8_t { New, Kept };
  static shared::Result<GitSyncSettings> validate_for_sync(GitSyncSettings section,
                                                           StoredRemote remote = StoredRemote::New);
  friend bool operator==(const GitSyncSettings&, const GitSyncSettings&) = default;
};

struct DupeFilterWeightSettings {
  double name = 0.7;
  double tags = 0.3;

  static shared::Result<void> validate(const DupeFilterWeightSettings& weights);
  friend bool operator==(const DupeFilterWeightSettings&, const DupeFilterWeightSettings&) = default;
};

struct DupeFilterSettings {
  DupeFilterWeightSettings weights;
  std::uint32_t top_k = 200;

  static shared::Result<DupeFilterSettings> validate(const DupeFilterSettings& section);
  friend bool operator==(const DupeFilterSettings&, const DupeFilterSettings&) = default;
};

struct AutoMergeSettings {
  double threshold = 0.75;

  static shared::Result<AutoMergeSettings> validate(double threshold);
  friend bool operator==(const AutoMergeSettings&, const AutoMergeSettings&) = default;
};

inline constexpr std::string_view kDefaultDreamSchedule = "0 3 * * *";

// The settings fields shared by the stored record, a save request and the
// snapshot shown to the interface.
struct SettingsValues {
  SettingsProvider provider = SettingsProvider::ClaudeCli;
  SettingsLocale locale = SettingsLocale::En;
  std::optional<std::string> claude_code_cli_executable_path;
  std::optional<std::string> codex_cli_executable_path;
  SettingsWhisperLanguage whisper_language = SettingsWhisperLanguage::Auto;
  SettingsTranscriptionProvider transcription_provider = SettingsTranscriptionProvider::OpenAiWhisperApi;
  std::optional<std::string> local_whisper_model_path;
  SettingsModelProfile conversation_model;
  SettingsModelProfile background_model;
  SettingsModelProfile web_summary_model;
  SettingsEffortProfile conversation_effort;
  SettingsEffortProfile background_effort;
  SettingsEffortProfile web_summary_effort;
  double act_r_decay = 0.5;
  double importance_weight_retrieval = 0.6;
  double importance_weight_storage = 0.3;
  std::string dream_schedule = std::string(kDefaultDreamSchedule);
  std::string data_root;
  std::uint32_t incremental_ingest_threshold = 10;
  GitSyncSettings git_sync;
  DupeFilterSettings dupe_filter;
  AutoMergeSettings auto_merge;

  friend bool operator==(const SettingsValues&, const SettingsValues&) = default;
};

// The text of a workspace root as the settings hold it in data_root.
std::string workspace_root_text(const std::filesystem::path& root);

// What the workspace settings file holds.
struct PersistedSettingsConfig : SettingsValues {
  std::uint32_t version = 1;

  static PersistedSettingsConfig default_for(std::string data_root);
  // Checks every rule in a fixed order and returns the record with its git sync
  // section normalised; the first broken rule is the error. data_root must equal
  // the current workspace root byte for byte.
  static shared::Result<PersistedSettingsConfig> validate(PersistedSettingsConfig config,
                                                          std::string_view current_root);
  friend bool operator==(const PersistedSettingsConfig&, const PersistedSettingsConfig&) = default;
};

// What a save asks for one API key.
struct SettingsSecretUpdate {
  enum class Kind { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  std::string value;  // only for Set

  static SettingsSecretUpdate keep() { return {}; }
  static SettingsSecretUpdate clear() { return {Kind::Clear, {}}; }
  static SettingsSecretUpdate set(std::string value) { return {Kind::Set, std::move(value)}; }
  friend bool operator==(const SettingsSecretUpdate&, const SettingsSecretUpdate&) = default;
};

// New settings as the interface asks for them, with the three API keys and the
// core budget, which live outside the settings file.
struct SaveSettingsRequest : SettingsValues {
  std::optional<std::string> claude_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> whisper_api_key;
  std::uint32_t core_budget_tokens = 0;
  // The remote the settings file holds now. The page shows a remote that
  // carries a credential masked ("https://***@host/…") and sends that text back
  // with every save: it stands for this remote, unchanged, which is kept.
  std::optional<std::string> stored_remote_url;

  // Normalises the paths and the git sync section and validates the resulting
  // settings; the key fields and the core budget are not part of the result.
  static shared::Result<PersistedSettingsConfig> validate(SaveSettingsRequest request, std::string_view current_root);

  // Absent: keep; blank after trimming: clear; otherwise set, untrimmed.
  SettingsSecretUpdate claude_api_key_update() const;
  SettingsSecretUpdate openai_api_key_update() const;
  SettingsSecretUpdate whisper_api_key_update() const;
};

// "{field} must not be empty" when the trimmed text is empty.
shared::Result<void> validate_non_empty(std::string_view field_name, std::string_view value);
// Absent stays absent; otherwise the trimmed text, absent when nothing remains.
std::optional<std::string> normalize_optional_non_empty(std::optional<std::string> value);
// Blank, longer than 4096 characters, or holding a control character fails;
// the text itself is accepted unchanged.
shared::Result<void> validate_optional_cli_executable_path(const std::optional<std::string>& value,
                                                           std::string_view field_name);

// False for a value that begins with "-" (a tool would read it as an option)
// or holds a quote (Codex writes the effort into a TOML string).
bool is_safe_tool_option_value(std::string_view value);

// U+0000..U+001F and U+007F..U+009F.
bool contains_control_character(std::string_view text);

// Whether git accepts the text as a branch name (its ref-name rules): no
// leading "-", no control characters, space, "~", "^", ":", "?", "*", "[" or
// "\\", no "..", "@{" or "//", no component that begins with "." or ends with
// ".lock", no leading or trailing "/", no trailing ".", and neither "@" nor
// "HEAD". The branch reaches git's command line, where "-" would start an
// option: a save and a sync refuse any other (GitSyncSettings::validate_for_sync).
bool is_valid_git_branch_name(std::string_view name);

}  // namespace qv::settings
