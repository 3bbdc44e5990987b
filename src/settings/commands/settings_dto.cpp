/*
 * Translates the settings record between its JSON form, the domain snapshot and the save request.
 * Incoming JSON is read through tables of accepted key spellings, and reading errors become a
 * text. On the way out, a snapshot is turned into a record with any credentials in the git address
 * masked, and the record is then written as JSON in a fixed key order. On the way back, the record
 * is consumed to build a save request, where groups the sender left out are filled from the stored
 * settings passed in.
 */
#include "settings/commands/settings_dto.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "shared/commands/argument_fields.hpp"
#include "shared/domain/url_credentials.hpp"

namespace qv::settings::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using shared::ArgumentFields;
using shared::FieldSpellings;

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The bounds handed to integer() are exactly the range of the target type, 0 to 4294967295, so a
// value within them survives the cast unchanged.
std::uint32_t read_u32(const ArgumentFields& fields, std::string_view key) {
  return static_cast<std::uint32_t>(fields.integer(key, 0, kU32Max));
}

// The config texts of the variants and, on the wire only, the older spellings
// that earlier front ends sent.
template <class Enum>
Enum read_variant(const json& value) {
  return ArgumentFields::choose_entry(value, config_texts<Enum>(), older_interface_texts<Enum>());
}

// The caller names the key that holds the value, "modelId" or "effort". With kind
// "providerDefault" that key is not looked at and an empty profile comes back; {"kind": "custom",
// "effort": "high"} becomes {true, "high"}.
SettingsProfileDto read_profile(const json& value, std::string_view value_key) {
  const ArgumentFields fields(value, "an internally tagged profile object");
  if (!fields.choice<bool>("kind", {{"providerDefault", false}, {"custom", true}})) return {};
  return {true, fields.text(value_key)};
}

// One row for each key with its accepted spellings. The reader below asks by the first spelling of
// a row, so renaming that entry means changing the lookup too.
const std::array<FieldSpellings, 6> kGitSyncFields{{
    {"enabled"},
    {"remoteUrl", "remote_url"},
    {"branch"},
    {"autoPushOnDream", "auto_push_on_dream"},
    {"autoPushOnSaveIdle", "auto_push_on_save_idle"},
    {"idleDelayMinutes", "idle_delay_minutes"},
}};

GitSyncSettingsDto read_git_sync(const json& value) {
  const ArgumentFields fields(value, "struct GitSyncSettingsDto", kGitSyncFields);
  GitSyncSettingsDto dto;
  dto.enabled = fields.flag("enabled");
  // The one key of this group read as optional, so the address may end up without a value.
  dto.remote_url = fields.optional_text("remoteUrl");
  dto.branch = fields.text("branch");
  dto.auto_push_on_dream = fields.flag("autoPushOnDream");
  dto.auto_push_on_save_idle = fields.flag("autoPushOnSaveIdle");
  dto.idle_delay_minutes = read_u32(fields, "idleDelayMinutes");
  return dto;
}

const std::array<FieldSpellings, 2> kWeightFields{{{"name"}, {"tags"}}};
const std::array<FieldSpellings, 2> kDupeFilterFields{{{"topK", "top_k"}, {"weights"}}};
const std::array<FieldSpellings, 1> kAutoMergeFields{{{"threshold"}}};

DupeFilterSettingsDto read_dupe_filter(const json& value) {
  const ArgumentFields fields(value, "struct DupeFilterSettingsDto", kDupeFilterFields);
  DupeFilterSettingsDto dto;
  dto.top_k = read_u32(fields, "topK");
  // The nested object gets a reader and a field table of its own, because the outer table covers
  // only topK and weights.
  const ArgumentFields weights(fields.required("weights"), "struct DupeFilterWeightSettingsDto", kWeightFields);
  dto.weights.name = weights.number("name");
  dto.weights.tags = weights.number("tags");
  return dto;
}

AutoMergeSettingsDto read_auto_merge(const json& value) {
  return {ArgumentFields(value, "struct AutoMergeSettingsDto", kAutoMergeFields).number("threshold")};
}

// Some rows map a different word onto the same field: "provider" for llmMode,
// "importanceWeightRetrieval" for retrievalWeight, "hasClaudeApiKey" for claudeApiKeyConfigured.
// The array size has to grow with the rows, as a smaller count than the rows given does not
// compile.
const std::array<FieldSpellings, 29> kSettingsFields{{
    {"llmMode", "provider"},
    {"locale"},
    {"claudeCodeCliExecutablePath", "claude_code_cli_executable_path"},
    {"codexCliExecutablePath", "codex_cli_executable_path"},
    {"whisperTranscriptionLanguage", "whisper_transcription_language"},
    {"transcriptionProvider", "transcription_provider"},
    {"localWhisperModelPath", "local_whisper_model_path"},
    {"conversationModel", "conversation_model"},
    {"backgroundModel", "background_model"},
    {"webSummaryModel", "web_summary_model"},
    {"conversationEffort", "conversation_effort"},
    {"backgroundEffort", "background_effort"},
    {"webSummaryEffort", "web_summary_effort"},
    {"claudeApiKey", "claude_api_key"},
    {"openaiApiKey", "openai_api_key"},
    {"whisperApiKey", "whisper_api_key"},
    {"claudeApiKeyConfigured", "claude_api_key_configured", "hasClaudeApiKey", "has_claude_api_key"},
    {"openaiApiKeyConfigured", "openai_api_key_configured", "hasOpenAiApiKey", "has_openai_api_key"},
    {"whisperApiKeyConfigured", "whisper_api_key_configured", "hasWhisperApiKey", "has_whisper_api_key"},
    {"coreBudgetTokens", "core_budget_tokens"},
    {"actrDecay", "actRDecay", "act_r_decay"},
    {"retrievalWeight", "importanceWeightRetrieval", "importance_weight_retrieval"},
    {"storageWeight", "importanceWeightStorage", "importance_weight_storage"},
    {"dreamSchedule", "dream_schedule"},
    {"dataRoot", "data_root"},
    {"incrementalIngestThreshold", "incremental_ingest_threshold"},
    {"gitSync", "git_sync"},
    {"dupeFilter", "dupe_filter"},
    {"autoMerge", "auto_merge"},
}};

SettingsDto read_settings(const json& value) {
  const ArgumentFields fields(value, "struct SettingsDto", kSettingsFields);
  SettingsDto dto;
  dto.llm_mode = read_variant<SettingsProvider>(fields.required("llmMode"));
  dto.locale = read_variant<SettingsLocale>(fields.required("locale"));
  dto.claude_code_cli_executable_path = fields.optional_text("claudeCodeCliExecutablePath");
  dto.codex_cli_executable_path = fields.optional_text("codexCliExecutablePath");
  // A defaulted field keeps its default when missing; null is not a value for it.
  if (const json* v = fields.given("whisperTranscriptionLanguage")) {
    dto.whisper_transcription_language = read_variant<SettingsWhisperLanguage>(*v);
  }
  if (const json* v = fields.given("transcriptionProvider")) {
    dto.transcription_provider = read_variant<SettingsTranscriptionProvider>(*v);
  }
  dto.local_whisper_model_path = fields.optional_text("localWhisperModelPath");
  // Pointers into dto let one loop fill six fields. The order matters: the three models come
  // first, then the three efforts.
  const std::pair<std::string_view, SettingsProfileDto*> profiles[] = {
      {"conversationModel", &dto.conversation_model}, {"backgroundModel", &dto.background_model},
      {"webSummaryModel", &dto.web_summary_model},    {"conversationEffort", &dto.conversation_effort},
      {"backgroundEffort", &dto.background_effort},   {"webSummaryEffort", &dto.web_summary_effort},
  };
  for (std::size_t i = 0; i < std::size(profiles); ++i) {
    const auto& [key, profile] = profiles[i];
    // The index picks the value key: 2 (webSummaryModel) still reads "modelId", 3
    // (conversationEffort) reads "effort". A new model row moves that boundary, so the 3 must move
    // with it.
    if (const json* v = fields.given(key)) *profile = read_profile(*v, i < 3 ? "modelId" : "effort");
  }
  dto.claude_api_key = fields.optional_text("claudeApiKey");
  dto.openai_api_key = fields.optional_text("openaiApiKey");
  dto.whisper_api_key = fields.optional_text("whisperApiKey");
  // A loaded record that is sent back contains these flags, so they are read here, but the save
  // request built from the record does not carry them.
  if (const json* v = fields.given("claudeApiKeyConfigured")) dto.claude_api_key_configured = shared::argument_flag(*v);
  if (const json* v = fields.given("openaiApiKeyConfigured")) dto.openai_api_key_configured = shared::argument_flag(*v);
  if (const json* v = fields.given("whisperApiKeyConfigured"))
    dto.whisper_api_key_configured = shared::argument_flag(*v);
  dto.core_budget_tokens = read_u32(fields, "coreBudgetTokens");
  dto.actr_decay = fields.number("actrDecay");
  dto.retrieval_weight = fields.number("retrievalWeight");
  dto.storage_weight = fields.number("storageWeight");
  dto.dream_schedule = fields.text("dreamSchedule");
  dto.data_root = fields.text("dataRoot");
  dto.incremental_ingest_threshold = read_u32(fields, "incrementalIngestThreshold");
  if (const json* v = fields.given("gitSync")) dto.git_sync = read_git_sync(*v);
  // A missing group stays empty in the record, and the save request then takes the stored values.
  // This differs from gitSync above, where a missing group leaves the record's own default. Null
  // is accepted here too, which matches what settings_dto_json writes for an absent group.
  if (const json* v = fields.optional("dupeFilter")) dto.dupe_filter = read_dupe_filter(*v);
  if (const json* v = fields.optional("autoMerge")) dto.auto_merge = read_auto_merge(*v);
  return dto;
}

std::string_view dto_text(SettingsLocale value) {
  return config_str(value);
}
std::string_view dto_text(SettingsWhisperLanguage value) {
  return config_str(value);
}

// A default-made JSON value is null, so an absent text still appears under its key instead of
// being left out.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json();
}

// The counterpart of read_profile: the value key is written only for a custom profile, so a
// provider default is just {"kind": "providerDefault"}.
ordered_json profile_json(const SettingsProfileDto& profile, std::string_view value_key) {
  ordered_json out;
  out["kind"] = profile.custom ? "custom" : "providerDefault";
  if (profile.custom) out[std::string(value_key)] = profile.value;
  return out;
}

// The provider default is handled first because custom_value() is dereferenced below without a
// test of its own.
template <class Id>
SettingsProfileDto profile_dto(const SettingsProfile<Id>& profile) {
  if (profile.is_provider_default()) return {};
  return {true, profile.custom_value()->value()};
}

// The text must pass Id::try_new, so a model or effort the domain type refuses fails the whole
// conversion. A value that arrives beside custom == false is dropped.
template <class Id>
shared::Result<SettingsProfile<Id>> profile_from_dto(SettingsProfileDto dto) {
  if (!dto.custom) return SettingsProfile<Id>::provider_default();
  return SettingsProfile<Id>::custom(QV_TRY(Id::try_new(std::move(dto.value))));
}

}  // namespace

// This overload and the next stand outside the unnamed namespace, so other files can call them;
// those for the locale and the whisper language are usable only here.
std::string_view dto_text(SettingsProvider value) {
  return config_str(value);
}
std::string_view dto_text(SettingsTranscriptionProvider value) {
  return config_str(value);
}

// Two kinds of exception become the error text: those of the argument readers and those of the
// JSON library. Others, such as running out of memory, pass through to the caller.
std::expected<SettingsDto, std::string> read_settings_dto(const json& value) {
  try {
    return read_settings(value);
  } catch (const shared::ArgumentError& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The JSON library finds this function by its name and argument types when a SettingsDto is
// requested from a value. dto is assigned only after a complete read, so refused input leaves it
// unchanged. refuse_argument must not return, because the result is dereferenced right after it.
void from_json(const json& value, SettingsDto& dto) {
  auto read = read_settings_dto(value);
  if (!read) shared::refuse_argument(std::move(read).error());
  dto = std::move(*read);
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output.
ordered_json settings_dto_json(const SettingsDto& dto) {
  ordered_json out;
  out["llmMode"] = dto_text(dto.llm_mode);
  out["locale"] = dto_text(dto.locale);
  out["claudeCodeCliExecutablePath"] = optional_text(dto.claude_code_cli_executable_path);
  out["codexCliExecutablePath"] = optional_text(dto.codex_cli_executable_path);
  out["whisperTranscriptionLanguage"] = dto_text(dto.whisper_transcription_language);
  out["transcriptionProvider"] = dto_text(dto.transcription_provider);
  out["localWhisperModelPath"] = optional_text(dto.local_whisper_model_path);
  out["conversationModel"] = profile_json(dto.conversation_model, "modelId");
  out["backgroundModel"] = profile_json(dto.background_model, "modelId");
  out["webSummaryModel"] = profile_json(dto.web_summary_model, "modelId");
  out["conversationEffort"] = profile_json(dto.conversation_effort, "effort");
  out["backgroundEffort"] = profile_json(dto.background_effort, "effort");
  out["webSummaryEffort"] = profile_json(dto.web_summary_effort, "effort");
  // Key values are written only when the record holds one; replies never do.
  if (dto.claude_api_key) out["claudeApiKey"] = *dto.claude_api_key;
  if (dto.openai_api_key) out["openaiApiKey"] = *dto.openai_api_key;
  if (dto.whisper_api_key) out["whisperApiKey"] = *dto.whisper_api_key;
  out["claudeApiKeyConfigured"] = dto.claude_api_key_configured;
  out["openaiApiKeyConfigured"] = dto.openai_api_key_configured;
  out["whisperApiKeyConfigured"] = dto.whisper_api_key_configured;
  out["coreBudgetTokens"] = dto.core_budget_tokens;
  out["actrDecay"] = dto.actr_decay;
  out["retrievalWeight"] = dto.retrieval_weight;
  out["storageWeight"] = dto.storage_weight;
  out["dreamSchedule"] = dto.dream_schedule;
  out["dataRoot"] = dto.data_root;
  out["incrementalIngestThreshold"] = dto.incremental_ingest_threshold;
  ordered_json git_sync;
  git_sync["enabled"] = dto.git_sync.enabled;
  git_sync["remoteUrl"] = optional_text(dto.git_sync.remote_url);
  git_sync["branch"] = dto.git_sync.branch;
  git_sync["autoPushOnDream"] = dto.git_sync.auto_push_on_dream;
  git_sync["autoPushOnSaveIdle"] = dto.git_sync.auto_push_on_save_idle;
  git_sync["idleDelayMinutes"] = dto.git_sync.idle_delay_minutes;
  out["gitSync"] = std::move(git_sync);
  if (dto.dupe_filter) {
    ordered_json weights;
    weights["name"] = dto.dupe_filter->weights.name;
    weights["tags"] = dto.dupe_filter->weights.tags;
    ordered_json dupe_filter;
    dupe_filter["topK"] = dto.dupe_filter->top_k;
    dupe_filter["weights"] = std::move(weights);
    out["dupeFilter"] = std::move(dupe_filter);
  } else {
    // The key is present even without a group, and read_settings takes the null back as an absent
    // group.
    out["dupeFilter"] = nullptr;
  }
  // A list of pairs that each start with a string becomes an object in this library, so a
  // threshold of 0.9 gives {"threshold": 0.9}. Without a group the value is null.
  out["autoMerge"] = dto.auto_merge ? ordered_json{{"threshold", dto.auto_merge->threshold}} : ordered_json();
  return out;
}

// The key names are the same as in settings_dto_json, so a rename has to be made in both places.
ordered_json settings_secret_status_dto_json(const SettingsSecretStatusDto& dto) {
  ordered_json out;
  out["claudeApiKeyConfigured"] = dto.claude_api_key_configured;
  out["openaiApiKeyConfigured"] = dto.openai_api_key_configured;
  out["whisperApiKeyConfigured"] = dto.whisper_api_key_configured;
  return out;
}

// Taken by value so that the texts can be moved out. The three key texts of the record are left
// unset and only the configured flags are filled, which is what keeps key values out of a reply.
SettingsDto settings_dto_from_snapshot(SettingsSnapshot s) {
  SettingsDto dto;
  dto.llm_mode = s.provider;
  dto.locale = s.locale;
  dto.claude_code_cli_executable_path = std::move(s.claude_code_cli_executable_path);
  dto.codex_cli_executable_path = std::move(s.codex_cli_executable_path);
  dto.whisper_transcription_language = s.whisper_language;
  dto.transcription_provider = s.transcription_provider;
  dto.local_whisper_model_path = std::move(s.local_whisper_model_path);
  dto.conversation_model = profile_dto(s.conversation_model);
  dto.background_model = profile_dto(s.background_model);
  dto.web_summary_model = profile_dto(s.web_summary_model);
  dto.conversation_effort = profile_dto(s.conversation_effort);
  dto.background_effort = profile_dto(s.background_effort);
  dto.web_summary_effort = profile_dto(s.web_summary_effort);
  dto.claude_api_key_configured = s.claude_api_key_configured;
  dto.openai_api_key_configured = s.openai_api_key_configured;
  dto.whisper_api_key_configured = s.whisper_api_key_configured;
  dto.core_budget_tokens = s.core_budget_tokens;
  // The names differ between the layers here: act_r_decay becomes actr_decay, and the two
  // importance weights become retrieval_weight and storage_weight. try_into_save_settings_request
  // maps the same pairs back, so both must change together.
  dto.actr_decay = s.act_r_decay;
  dto.retrieval_weight = s.importance_weight_retrieval;
  dto.storage_weight = s.importance_weight_storage;
  dto.dream_schedule = std::move(s.dream_schedule);
  dto.data_root = std::move(s.data_root);
  dto.incremental_ingest_threshold = s.incremental_ingest_threshold;
  // A stored credential never leaves the backend: the reply shows "***" in its
  // place, and saving that address back is refused, so the user replaces it.
  if (s.git_sync.remote_url) s.git_sync.remote_url = shared::mask_url_credentials(*s.git_sync.remote_url);
  // Filled by position, so the order must follow the fields of the record's group. The two
  // auto-push flags are neighbours of the same type, and swapping them would compile without a
  // complaint. The masking has to come before this move, which hands the address over.
  dto.git_sync = {s.git_sync.enabled,
                  std::move(s.git_sync.remote_url),
                  std::move(s.git_sync.branch),
                  s.git_sync.auto_push_on_dream,
                  s.git_sync.auto_push_on_save_idle,
                  s.git_sync.idle_delay_minutes};
  // A record made from a snapshot has both optional groups set. The field order differs by layer:
  // top_k comes first here, while DupeFilterSettings in the save request starts with the weights.
  dto.dupe_filter =
      DupeFilterSettingsDto{s.dupe_filter.top_k, {s.dupe_filter.weights.name, s.dupe_filter.weights.tags}};
  dto.auto_merge = AutoMergeSettingsDto{s.auto_merge.threshold};
  return dto;
}

// Callable only on a record given up with std::move, as its texts are moved into the request. The
// record must not be used again afterwards, even when the call fails, since some fields may
// already have been moved out.
shared::Result<SaveSettingsRequest> SettingsDto::try_into_save_settings_request(
    const DupeFilterSettings& stored_dupe_filter, double stored_auto_merge_threshold) && {
  SaveSettingsRequest r;
  // The six profiles are the only steps here that can fail, and the first refused one ends the
  // conversion. Ranges and other rules are not checked in this function; run_save_settings passes
  // the finished request to SaveSettingsRequest::validate.
  r.conversation_model = QV_TRY(profile_from_dto<SettingsModelId>(std::move(conversation_model)));
  r.background_model = QV_TRY(profile_from_dto<SettingsModelId>(std::move(background_model)));
  r.web_summary_model = QV_TRY(profile_from_dto<SettingsModelId>(std::move(web_summary_model)));
  r.conversation_effort = QV_TRY(profile_from_dto<SettingsEffortLevel>(std::move(conversation_effort)));
  r.background_effort = QV_TRY(profile_from_dto<SettingsEffortLevel>(std::move(background_effort)));
  r.web_summary_effort = QV_TRY(profile_from_dto<SettingsEffortLevel>(std::move(web_summary_effort)));
  // A group that was sent replaces the stored one as a whole, weights and top_k together; the two
  // are not merged field by field.
  r.dupe_filter = dupe_filter
                      ? DupeFilterSettings{{dupe_filter->weights.name, dupe_filter->weights.tags}, dupe_filter->top_k}
                      : stored_dupe_filter;
  // With a stored threshold of 0.9, a record without autoMerge gives 0.9, and one that sends 0.8
  // gives 0.8.
  r.auto_merge = AutoMergeSettings{auto_merge ? auto_merge->threshold : stored_auto_merge_threshold};
  // An absent key text stays absent in the request rather than turning into an empty string.
  r.claude_api_key = std::move(claude_api_key);
  r.openai_api_key = std::move(openai_api_key);
  r.whisper_api_key = std::move(whisper_api_key);
  r.provider = llm_mode;
  r.locale = locale;
  r.claude_code_cli_executable_path = std::move(claude_code_cli_executable_path);
  r.codex_cli_executable_path = std::move(codex_cli_executable_path);
  r.whisper_language = whisper_transcription_language;
  r.transcription_provider = transcription_provider;
  r.local_whisper_model_path = std::move(local_whisper_model_path);
  r.core_budget_tokens = core_budget_tokens;
  r.act_r_decay = actr_decay;
  r.importance_weight_retrieval = retrieval_weight;
  r.importance_weight_storage = storage_weight;
  r.dream_schedule = std::move(dream_schedule);
  r.data_root = std::move(data_root);
  r.incremental_ingest_threshold = incremental_ingest_threshold;
  // The address goes on as received, even if it still holds the "***" of a masked reply.
  // run_save_settings adds the stored address to the request before validating it.
  r.git_sync = {git_sync.enabled,
                std::move(git_sync.remote_url),
                std::move(git_sync.branch),
                git_sync.auto_push_on_dream,
                git_sync.auto_push_on_save_idle,
                git_sync.idle_delay_minutes};
  return r;
}

}  // namespace qv::settings::commands
