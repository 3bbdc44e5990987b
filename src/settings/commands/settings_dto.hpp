#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/application/settings_use_cases.hpp"
#include "settings/domain/settings_model.hpp"

namespace qv::settings::commands {

// A model or effort profile as the interface sends it: {"kind": "providerDefault"}
// or {"kind": "custom", "modelId" | "effort": text}. The text is checked only
// when the request is built.
struct SettingsProfileDto {
  bool custom = false;
  std::string value;
  friend bool operator==(const SettingsProfileDto&, const SettingsProfileDto&) = default;
};

struct GitSyncSettingsDto {
  bool enabled = false;
  std::optional<std::string> remote_url;
  std::string branch = "main";
  bool auto_push_on_dream = true;
  bool auto_push_on_save_idle = true;
  std::uint32_t idle_delay_minutes = 10;
  friend bool operator==(const GitSyncSettingsDto&, const GitSyncSettingsDto&) = default;
};

struct DupeFilterWeightSettingsDto {
  double name = 0.7;
  double tags = 0.3;
  friend bool operator==(const DupeFilterWeightSettingsDto&, const DupeFilterWeightSettingsDto&) = default;
};

struct DupeFilterSettingsDto {
  std::uint32_t top_k = 200;
  DupeFilterWeightSettingsDto weights;
  friend bool operator==(const DupeFilterSettingsDto&, const DupeFilterSettingsDto&) = default;
};

struct AutoMergeSettingsDto {
  double threshold = 0.75;
  friend bool operator==(const AutoMergeSettingsDto&, const AutoMergeSettingsDto&) = default;
};

// The settings as the interface edits them. The three key fields only ever
// travel from the interface to the backend; replies carry the configured flags.
struct SettingsDto {
  SettingsProvider llm_mode = SettingsProvider::ClaudeCli;
  SettingsLocale locale = SettingsLocale::En;
  std::optional<std::string> claude_code_cli_executable_path;
  std::optional<std::string> codex_cli_executable_path;
  SettingsWhisperLanguage whisper_transcription_language = SettingsWhisperLanguage::Auto;
  SettingsTranscriptionProvider transcription_provider = SettingsTranscriptionProvider::OpenAiWhisperApi;
  std::optional<std::string> local_whisper_model_path;
  SettingsProfileDto conversation_model;
  SettingsProfileDto background_model;
  SettingsProfileDto web_summary_model;
  SettingsProfileDto conversation_effort;
  SettingsProfileDto background_effort;
  SettingsProfileDto web_summary_effort;
  std::optional<std::string> claude_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> whisper_api_key;
  bool claude_api_key_configured = false;
  bool openai_api_key_configured = false;
  bool whisper_api_key_configured = false;
  std::uint32_t core_budget_tokens = 0;
  double actr_decay = 0.5;
  double retrieval_weight = 0.6;
  double storage_weight = 0.3;
  std::string dream_schedule;
  std::string data_root;
  std::uint32_t incremental_ingest_threshold = 10;
  GitSyncSettingsDto git_sync;
  std::optional<DupeFilterSettingsDto> dupe_filter;
  std::optional<AutoMergeSettingsDto> auto_merge;

  // Validates the profiles and takes the stored duplicate filter and merge
  // threshold where the record has none; range checks are left to
  // SaveSettingsRequest::validate.
  shared::Result<SaveSettingsRequest> try_into_save_settings_request(const DupeFilterSettings& stored_dupe_filter,
                                                                     double stored_auto_merge_threshold) &&;

  friend bool operator==(const SettingsDto&, const SettingsDto&) = default;
};

struct SettingsSecretStatusDto {
  bool claude_api_key_configured = false;
  bool openai_api_key_configured = false;
  bool whisper_api_key_configured = false;
};

// The snapshot as the interface is shown it; the key fields stay empty.
SettingsDto settings_dto_from_snapshot(SettingsSnapshot snapshot);

// The interface texts of the enumerations ("openai-api"; "open-ai-api" is read too).
std::string_view dto_text(SettingsProvider value);
std::string_view dto_text(SettingsTranscriptionProvider value);

// Reads a record from IPC arguments: an object (camelCase keys, with the snake
// case and older spellings accepted) or an array of the field values in order.
// The error is a decoding message for the dispatcher's argument error.
std::expected<SettingsDto, std::string> read_settings_dto(const nlohmann::json& json);

// nlohmann hooks; from_json throws shared::ArgumentError with read_settings_dto's message.
void from_json(const nlohmann::json& json, SettingsDto& dto);

nlohmann::ordered_json settings_dto_json(const SettingsDto& dto);
nlohmann::ordered_json settings_secret_status_dto_json(const SettingsSecretStatusDto& dto);

template <class Json>
void to_json(Json& json, const SettingsDto& dto) {
  json = Json(settings_dto_json(dto));
}
template <class Json>
void to_json(Json& json, const SettingsSecretStatusDto& dto) {
  json = Json(settings_secret_status_dto_json(dto));
}

}  // namespace qv::settings::commands
