/*
 * Turns the YAML settings of a workspace into a PersistedSettingsConfig and writes one back. A
 * load picks the canonical or the legacy file, parses it to a mapping, lays the keys it finds over
 * the defaults and validates the result. A save reads the same document again and sets the
 * config's values in it, so keys this code does not know stay in place. The two meet in load,
 * which calls save when the settings came from the legacy file or name another data root.
 * check_settings_text runs the same conversion on a text already in memory. Errors travel as
 * Result, and QV_TRY hands the first one to the caller.
 */
#include "settings/infrastructure/yaml_settings_config_repository.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <utility>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::settings {

namespace {

using shared::Result;
using shared::YamlValue;

using shared::broken;
using shared::invalid;

// A native path is bytes that need not be valid UTF-8, so bad sequences are replaced. The result
// serves messages; it may differ from the real path and must not be used to open the file.
std::string path_text(const std::filesystem::path& path) {
  return shared::to_valid_utf8_lossy(path.native());
}

std::string read_failure(const std::filesystem::path& path, const std::string& reason) {
  return fmt::format("failed to read settings config {}: {}", path_text(path), reason);
}

// Whether the file exists. Only "no such file" counts as missing: any other
// failure to look at the path is an error, so that an unreadable file is never
// taken for an absent one and overwritten.
Result<bool> file_exists(const std::filesystem::path& path) {
  const auto presence = shared::probe_file(path);
  if (!presence) return broken(read_failure(path, shared::system_error_text(presence.error())));
  return *presence == shared::FilePresence::Present;
}

// Checks the encoding before the text is handed on, so the YAML parser gets valid UTF-8 and a
// badly encoded file is reported with its path.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = shared::read_file_bytes(path);
  if (!text) return broken(read_failure(path, shared::system_error_text(text.error())));
  if (!shared::is_valid_utf8(*text)) return broken(read_failure(path, shared::kInvalidUtf8Text));
  return std::move(*text);
}

// The reading operations over one section (null when the section is missing).

Result<const YamlValue*> mapping_at(const YamlValue* parent, std::string_view key) {
  // A null parent gives null rather than an error, so lookups can be chained: with no
  // `dupe_filter` section, asking for its `weights` simply finds nothing.
  if (!parent) return nullptr;
  const YamlValue* value = parent->find(key);
  // A bare `scoring:` line holds a null value and counts as a missing section, so its keys take
  // their defaults.
  if (!value || value->is_null()) return nullptr;
  if (!value->is_mapping())
    return invalid(fmt::format("settings `{}` section must be a mapping, got {}", key, value->describe()));
  return value;
}

// Joins two cases for the typed readers below: no section and no such key both give null. Unlike
// mapping_at it does not filter out a null value, so a key written without a value reaches the
// type check of the reader.
const YamlValue* value_at(const YamlValue* section, std::string_view key) {
  return section ? section->find(key) : nullptr;
}

// Tells three outcomes apart: an error for a value of the wrong type, an empty optional for a
// missing key, and the text otherwise. The other optional readers follow the same pattern, which
// lets the caller add a default with value_or without hiding a type error.
Result<std::optional<std::string>> yaml_string(const YamlValue* section, std::string_view key) {
  const YamlValue* value = value_at(section, key);
  if (!value) return std::optional<std::string>{};
  if (!value->is_string())
    return invalid(fmt::format("settings `{}` must be a string, got {}", key, value->describe()));
  return std::optional<std::string>{value->text()};
}

Result<std::optional<double>> yaml_f64(const YamlValue* section, std::string_view key) {
  const YamlValue* value = value_at(section, key);
  if (!value) return std::optional<double>{};
  // This is the same test yaml_u32 applies before it asks for a whole number, so a weight written
  // as 1 is accepted as well as 1.0.
  if (!value->is_number()) return invalid(fmt::format("settings `{}` must be numeric, got {}", key, value->describe()));
  return std::optional<double>{value->as_double()};
}

Result<std::optional<std::uint32_t>> yaml_u32(const YamlValue* section, std::string_view key) {
  const YamlValue* value = value_at(section, key);
  if (!value) return std::optional<std::uint32_t>{};
  if (!value->is_number()) return invalid(fmt::format("settings `{}` must be numeric, got {}", key, value->describe()));
  const auto number = value->as_unsigned();
  // The range is checked before the cast, which would otherwise wrap: 4294967295 is accepted,
  // while 4294967296 is refused instead of becoming 0.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    return invalid(fmt::format("settings `{}` must fit within a positive u32", key));
  }
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*number)};
}

Result<std::optional<bool>> yaml_bool(const YamlValue* section, std::string_view key) {
  const YamlValue* value = value_at(section, key);
  if (!value) return std::optional<bool>{};
  if (!value->is_boolean())
    return invalid(fmt::format("settings `{}` must be boolean, got {}", key, value->describe()));
  return std::optional<bool>{value->as_boolean()};
}

// An unusable text reads as the provider default; the next save drops it.
template <class Id>
SettingsProfile<Id> yaml_profile(const YamlValue* section, std::string_view key) {
  const YamlValue* value = value_at(section, key);
  if (!value || !value->is_string()) return {};
  // A refused id is swallowed here, unlike the errors of the other readers, so one bad model or
  // effort text does not keep the rest of the settings from loading.
  auto id = Id::try_new(value->text());
  if (!id) return {};
  return SettingsProfile<Id>::custom(std::move(*id));
}

SettingsModelProfile yaml_model_profile(const YamlValue* section, std::string_view key) {
  return yaml_profile<SettingsModelId>(section, key);
}
SettingsEffortProfile yaml_effort_profile(const YamlValue* section, std::string_view key) {
  return yaml_profile<SettingsEffortLevel>(section, key);
}

// Takes the section out of the top level, keeping it when it is a mapping.
YamlValue take_section(YamlValue& parent, std::string_view key) {
  // The key leaves the parent even when its value is not a mapping; such a value is dropped and
  // the caller starts from an empty section. The caller has to set the section again, or it is
  // gone from the document.
  auto taken = parent.take(key);
  if (taken && taken->is_mapping()) return std::move(*taken);
  return YamlValue::mapping();
}

// Takes the section out, sets the entries and appends it again at the end.
void upsert_mapping(YamlValue& document, std::string_view section_key,
                    std::initializer_list<std::pair<std::string_view, YamlValue>> entries) {
  YamlValue section = take_section(document, section_key);
  // Keys of the section that are not among the entries stay as they were. The elements of an
  // initializer_list are const, so the values cannot be moved out of it.
  for (const auto& [key, value] : entries) section.set(key, value);
  document.set(section_key, std::move(section));
}

// Takes the key out and sets it again when there is a value.
void replace_optional(YamlValue& section, std::string_view key, const std::optional<std::string>& value) {
  // The key is removed first because a cleared setting must not linger: an old `remote_url` left
  // in the file would come back with the next load.
  section.take(key);
  if (value) section.set(key, YamlValue::string(*value));
}

// The provider default becomes an empty optional, which makes replace_optional drop the key.
// yaml_profile reads a missing key as the provider default again, so the choice survives a save
// and a load.
template <class Id>
std::optional<std::string> profile_text(const SettingsProfile<Id>& profile) {
  if (profile.is_provider_default()) return std::nullopt;
  return profile.custom_value()->value();
}

// The top-level mapping of a settings text: empty for a blank text or a null
// document; anything else than a mapping is an error naming the file.
Result<YamlValue> document_from_text(const std::string& text, const std::filesystem::path& path) {
  if (shared::trim_white_space(text).empty()) return YamlValue::mapping();
  auto parsed = shared::parse_yaml_document(text);
  if (!parsed) return broken(fmt::format("failed to parse settings config {}: {}", path_text(path), parsed.error()));
  // A text of just `null` is not blank, yet it parses to a null document and is treated like an
  // empty file.
  if (parsed->is_null()) return YamlValue::mapping();
  if (!parsed->is_mapping()) {
    return broken(fmt::format("settings config {} must contain a YAML mapping at the top level", path_text(path)));
  }
  return std::move(*parsed);
}

// The settings a document holds for the workspace whose root text is given:
// every missing key at its default, then validated. `stored_root_differs` tells
// whether the document names another data root.
Result<PersistedSettingsConfig> config_from_document(const YamlValue& document, const std::string& root_text,
                                                     bool& stored_root_differs) {
  // Starting from the defaults means that a key the document lacks needs no handling of its own:
  // its field keeps the value set here.
  PersistedSettingsConfig config = PersistedSettingsConfig::default_for(root_text);

  if (const YamlValue* version = document.find("version")) {
    if (!version->is_number())
      return invalid(fmt::format("settings version must be numeric, got {}", version->describe()));
    const auto number = version->as_unsigned();
    // The same bounds as in yaml_u32, checked before the narrowing cast, but with a message of its
    // own for the version.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("settings version must be a positive integer");
    }
    config.version = static_cast<std::uint32_t>(*number);
  }
  if (const YamlValue* provider = document.find("provider")) {
    if (!provider->is_string())
      return invalid(fmt::format("settings provider must be a string, got {}", provider->describe()));
    // A name the conversion refuses fails the whole load; falling back to the default would let
    // the next save overwrite what the user wrote.
    config.provider = QV_TRY(try_from_config_str<SettingsProvider>(provider->text()));
  }
  if (const YamlValue* locale = document.find("locale")) {
    if (!locale->is_string())
      return invalid(fmt::format("settings locale must be a string, got {}", locale->describe()));
    config.locale = QV_TRY(try_from_config_str<SettingsLocale>(locale->text()));
  }

  // The sections are looked up before their keys are read, so a section of the wrong shape is
  // reported ahead of a bad value inside another one. The pointers refer into `document`, which
  // has to stay alive and unchanged while they are used.
  const YamlValue* scoring = QV_TRY(mapping_at(&document, "scoring"));
  const YamlValue* dream = QV_TRY(mapping_at(&document, "dream"));
  const YamlValue* data = QV_TRY(mapping_at(&document, "data"));
  const YamlValue* dialogue = QV_TRY(mapping_at(&document, "dialogue"));
  const YamlValue* transcription = QV_TRY(mapping_at(&document, "transcription"));
  const YamlValue* llm = QV_TRY(mapping_at(&document, "llm"));
  const YamlValue* git_sync = QV_TRY(mapping_at(&document, "git_sync"));
  const YamlValue* dupe_filter = QV_TRY(mapping_at(&document, "dupe_filter"));
  const YamlValue* auto_merge = QV_TRY(mapping_at(&document, "auto_merge"));
  // Nested one level deeper, so it is looked up in `dupe_filter` and not in the document.
  const YamlValue* weights = QV_TRY(mapping_at(dupe_filter, "weights"));

  // The data root always follows the workspace; a stored root that names
  // another directory is corrected in the file.
  const auto stored_root = QV_TRY(yaml_string(data, "root"));
  // A missing root does not count as different. The comparison is on plain text: for the workspace
  // `/new`, a stored `/old` sets the flag, and so does `/new/`. The stored value is not copied
  // into the config.
  stored_root_differs = stored_root && *stored_root != root_text;

  // Settings without a default take the optional as it is, so a missing key leaves them empty.
  config.claude_code_cli_executable_path = QV_TRY(yaml_string(llm, "claude_code_cli_executable_path"));
  config.codex_cli_executable_path = QV_TRY(yaml_string(llm, "codex_cli_executable_path"));
  if (auto text = QV_TRY(yaml_string(transcription, "whisper_language"))) {
    config.whisper_language = QV_TRY(try_from_config_str<SettingsWhisperLanguage>(*text));
  }
  if (auto text = QV_TRY(yaml_string(transcription, "provider"))) {
    config.transcription_provider = QV_TRY(try_from_config_str<SettingsTranscriptionProvider>(*text));
  }
  config.local_whisper_model_path = QV_TRY(yaml_string(transcription, "local_whisper_model_path"));
  config.conversation_model = yaml_model_profile(llm, "conversation_model");
  config.background_model = yaml_model_profile(llm, "background_model");
  config.web_summary_model = yaml_model_profile(llm, "web_summary_model");
  config.conversation_effort = yaml_effort_profile(llm, "conversation_effort");
  config.background_effort = yaml_effort_profile(llm, "background_effort");
  config.web_summary_effort = yaml_effort_profile(llm, "web_summary_effort");
  // The fallback is the field's own current value, which still holds the default. QV_TRY comes
  // first, so a value of the wrong type is an error and is not replaced by that default.
  config.act_r_decay = QV_TRY(yaml_f64(scoring, "act_r_decay")).value_or(config.act_r_decay);
  config.importance_weight_retrieval =
      QV_TRY(yaml_f64(scoring, "importance_weight_retrieval")).value_or(config.importance_weight_retrieval);
  config.importance_weight_storage =
      QV_TRY(yaml_f64(scoring, "importance_weight_storage")).value_or(config.importance_weight_storage);
  config.dream_schedule = QV_TRY(yaml_string(dream, "schedule")).value_or(config.dream_schedule);
  config.incremental_ingest_threshold =
      QV_TRY(yaml_u32(dialogue, "incremental_ingest_threshold")).value_or(config.incremental_ingest_threshold);
  config.dupe_filter.top_k = QV_TRY(yaml_u32(dupe_filter, "top_k")).value_or(config.dupe_filter.top_k);
  config.dupe_filter.weights.name = QV_TRY(yaml_f64(weights, "name")).value_or(config.dupe_filter.weights.name);
  config.dupe_filter.weights.tags = QV_TRY(yaml_f64(weights, "tags")).value_or(config.dupe_filter.weights.tags);
  config.auto_merge.threshold = QV_TRY(yaml_f64(auto_merge, "threshold")).value_or(config.auto_merge.threshold);
  config.git_sync.enabled = QV_TRY(yaml_bool(git_sync, "enabled")).value_or(config.git_sync.enabled);
  config.git_sync.remote_url = QV_TRY(yaml_string(git_sync, "remote_url"));
  config.git_sync.branch = QV_TRY(yaml_string(git_sync, "branch")).value_or(config.git_sync.branch);
  config.git_sync.auto_push_on_dream =
      QV_TRY(yaml_bool(git_sync, "auto_push_on_dream")).value_or(config.git_sync.auto_push_on_dream);
  config.git_sync.auto_push_on_save_idle =
      QV_TRY(yaml_bool(git_sync, "auto_push_on_save_idle")).value_or(config.git_sync.auto_push_on_save_idle);
  config.git_sync.idle_delay_minutes =
      QV_TRY(yaml_u32(git_sync, "idle_delay_minutes")).value_or(config.git_sync.idle_delay_minutes);

  // The readers above judge types and the u32 range; what else the settings must satisfy is left
  // to validate, so it has to run after the last field is filled.
  return PersistedSettingsConfig::validate(std::move(config), root_text);
}

}  // namespace

Result<YamlValue> YamlSettingsConfigRepository::read_raw_document() const {
  const auto canonical = canonical_path();
  std::filesystem::path path = canonical;
  // The legacy file is looked at after the canonical one is known to be missing. A failed probe
  // returns an error here instead of moving on to the older file.
  if (!QV_TRY(file_exists(canonical))) {
    path = legacy_path();
    if (!QV_TRY(file_exists(path))) return YamlValue::mapping();
  }
  // The path goes along so that a parse error names the file that was really read.
  return document_from_text(QV_TRY(read_text(path)), path);
}

Result<PersistedSettingsConfig> YamlSettingsConfigRepository::load() const {
  // The legacy path is probed just when the canonical file is missing, so trouble with a leftover
  // old file cannot stop a load that does not need it.
  const bool legacy_case = !QV_TRY(file_exists(canonical_path())) && QV_TRY(file_exists(legacy_path()));
  const YamlValue document = QV_TRY(read_raw_document());
  const std::string root_text = workspace_root_text(layout_.root());
  bool stored_root_differs = false;
  // Conversion and validation come before the write below, so a document that fails them is
  // reported and the disk stays as it was.
  const PersistedSettingsConfig config = QV_TRY(config_from_document(document, root_text, stored_root_differs));

  // With neither file present both conditions are false: the defaults are returned and no file is
  // created.
  if (legacy_case || stored_root_differs) {
    shared::report("wrote canonical settings config for workspace {}", root_text);
    // While the canonical file is still missing, save reads the legacy document again, which
    // carries unknown keys of the old file over to the new one. A failed save fails the load too.
    QV_TRY(save(config));
  }
  return config;
}

Result<void> check_settings_text(std::string_view text, const std::filesystem::path& root) {
  // The path only names the file in messages; the text is what is judged.
  const YamlValue document = QV_TRY(document_from_text(std::string(text), root / "config.yaml"));
  // The conversion needs somewhere to put this flag, but it is not looked at: a text naming
  // another root is still accepted, as load would correct it.
  bool stored_root_differs = false;
  QV_TRY(config_from_document(document, workspace_root_text(root), stored_root_differs));
  return {};
}

Result<void> YamlLegacySettingsCheck::check(std::string_view text, const workspace::WorkspaceLayout& layout) const {
  // On a load read_text makes this check; here the text comes from the caller, so it is repeated,
  // with the legacy file named in the message.
  if (!shared::is_valid_utf8(text))
    return broken(read_failure(layout.legacy_settings_file(), shared::kInvalidUtf8Text));
  return check_settings_text(text, layout.root());
}

Result<void> YamlSettingsConfigRepository::save(const PersistedSettingsConfig& config) const {
  // Rereading the file keeps keys written by anyone else, and a file that
  // cannot be read or parsed is never replaced.
  YamlValue document = QV_TRY(read_raw_document());

  document.set("version", YamlValue::unsigned_integer(config.version));
  document.set("provider", YamlValue::string(std::string(config_str(config.provider))));
  document.set("locale", YamlValue::string(std::string(config_str(config.locale))));

  // Handled by hand because upsert_mapping can set keys but not remove them, and the model path
  // has to disappear when it is empty.
  YamlValue transcription = take_section(document, "transcription");
  transcription.set("whisper_language", YamlValue::string(std::string(config_str(config.whisper_language))));
  transcription.set("provider", YamlValue::string(std::string(config_str(config.transcription_provider))));
  replace_optional(transcription, "local_whisper_model_path", config.local_whisper_model_path);
  document.set("transcription", std::move(transcription));

  YamlValue llm = take_section(document, "llm");
  replace_optional(llm, "conversation_model", profile_text(config.conversation_model));
  replace_optional(llm, "background_model", profile_text(config.background_model));
  replace_optional(llm, "web_summary_model", profile_text(config.web_summary_model));
  replace_optional(llm, "conversation_effort", profile_text(config.conversation_effort));
  replace_optional(llm, "background_effort", profile_text(config.background_effort));
  replace_optional(llm, "web_summary_effort", profile_text(config.web_summary_effort));
  replace_optional(llm, "claude_code_cli_executable_path", config.claude_code_cli_executable_path);
  replace_optional(llm, "codex_cli_executable_path", config.codex_cli_executable_path);
  // take_section has already removed the section, so with nothing to store it stays out of the
  // file instead of being written as an empty mapping.
  if (!llm.entries().empty()) document.set("llm", std::move(llm));

  upsert_mapping(document, "scoring",
                 {{"act_r_decay", YamlValue::floating(config.act_r_decay)},
                  {"importance_weight_retrieval", YamlValue::floating(config.importance_weight_retrieval)},
                  {"importance_weight_storage", YamlValue::floating(config.importance_weight_storage)}});
  upsert_mapping(document, "dream", {{"schedule", YamlValue::string(config.dream_schedule)}});
  // A later load compares this entry with the workspace root to decide whether the file needs
  // correcting.
  upsert_mapping(document, "data", {{"root", YamlValue::string(config.data_root)}});
  upsert_mapping(document, "dialogue",
                 {{"incremental_ingest_threshold", YamlValue::unsigned_integer(config.incremental_ingest_threshold)}});

  YamlValue git_sync = take_section(document, "git_sync");
  git_sync.set("enabled", YamlValue::boolean(config.git_sync.enabled));
  git_sync.set("branch", YamlValue::string(config.git_sync.branch));
  git_sync.set("auto_push_on_dream", YamlValue::boolean(config.git_sync.auto_push_on_dream));
  git_sync.set("auto_push_on_save_idle", YamlValue::boolean(config.git_sync.auto_push_on_save_idle));
  git_sync.set("idle_delay_minutes", YamlValue::unsigned_integer(config.git_sync.idle_delay_minutes));
  replace_optional(git_sync, "remote_url", config.git_sync.remote_url);
  document.set("git_sync", std::move(git_sync));

  YamlValue dupe_filter = take_section(document, "dupe_filter");
  // The inner section is taken out of the outer one first and put back before the outer one is
  // moved into the document; setting it after that move would lose the weights.
  YamlValue weights = take_section(dupe_filter, "weights");
  weights.set("name", YamlValue::floating(config.dupe_filter.weights.name));
  weights.set("tags", YamlValue::floating(config.dupe_filter.weights.tags));
  dupe_filter.set("top_k", YamlValue::unsigned_integer(config.dupe_filter.top_k));
  dupe_filter.set("weights", std::move(weights));
  document.set("dupe_filter", std::move(dupe_filter));

  upsert_mapping(document, "auto_merge", {{"threshold", YamlValue::floating(config.auto_merge.threshold)}});

  auto text = shared::emit_yaml_document(document);
  if (!text) return broken(fmt::format("failed to serialize settings config: {}", text.error()));
  // The start reads this file back; keys of the user's own count as well.
  QV_TRY(shared::check_byte_limit("settings config", *text, shared::kSettingsFileByteLimit));
  // The target is the canonical file even when the document came from the legacy one. Writing is
  // the last step, so a failure to serialize or a text over the limit leaves the existing file
  // untouched.
  return writer_.write_bytes(canonical_path(), *text);
}

}  // namespace qv::settings
