#pragma once

// The IPC commands of the local speech models: the catalogue with each model's
// state, and the download that verifies a model, records it and selects it in
// the workspace settings, reporting its progress through the event
// "local_whisper_model_download_progress".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/application/local_whisper_model_download.hpp"
#include "settings/domain/local_whisper_model_catalog.hpp"
#include "settings/domain/local_whisper_model_download.hpp"
#include "settings/domain/settings_config_repository.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings::commands {

inline constexpr std::string_view kLocalWhisperModelDownloadProgressEvent = "local_whisper_model_download_progress";

// One catalogue model as the interface sees it.
struct LocalWhisperModelDto {
  std::string model_id;
  std::string label;
  std::string file_name;
  std::string source_url;
  std::uint64_t download_size_bytes = 0;
  std::string size_label;
  std::string checksum_sha1;
  bool recommended = false;
  bool downloaded = false;
  std::optional<std::string> file_path;
  friend bool operator==(const LocalWhisperModelDto&, const LocalWhisperModelDto&) = default;
};

LocalWhisperModelDto to_local_whisper_model_dto(const LocalWhisperModelCatalogItem& item);
// Keys modelId, label, fileName, sourceUrl, downloadSizeBytes, sizeLabel,
// checksumSha1, recommended, downloaded, filePath (null when absent), in this order.
void to_json(nlohmann::ordered_json& json, const LocalWhisperModelDto& dto);

// The payload of one progress event.
struct LocalWhisperModelDownloadProgressDto {
  std::string model_id;
  LocalWhisperModelDownloadPhase phase = LocalWhisperModelDownloadPhase::Downloading;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};
// Keys modelId, phase, receivedBytes, totalBytes (null when absent), in this order.
void to_json(nlohmann::ordered_json& json, const LocalWhisperModelDownloadProgressDto& dto);

// The error code a failed download answers with.
std::string sanitize_local_whisper_model_download_error(const shared::DomainError& error);

// "list_local_whisper_models": the configured catalogue. Never fails.
shared::CommandResult<std::vector<LocalWhisperModelDto>> list_local_whisper_models(
    const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace);

// "download_local_whisper_model": a plain blocking function; the dispatcher runs
// it on its blocking pool. It downloads from the configured repository and
// writes the workspace settings through the writer.
shared::CommandResult<LocalWhisperModelDto> download_local_whisper_model(const std::string& model_id,
                                                                         const workspace::QuorvellinHomeLayout& home,
                                                                         const workspace::WorkspaceLayout& workspace,
                                                                         const workspace::AtomicWriter& writer,
                                                                         SettingsRuntimeState& settings_runtime_state,
                                                                         shared::EventSink& events);

// The same two commands against another model source, transfer and settings
// file (tests use a loopback repository with entries of their own).
shared::CommandResult<std::vector<LocalWhisperModelDto>> list_local_whisper_models_from(
    const LocalWhisperModelSource& source, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace);
shared::CommandResult<LocalWhisperModelDto> download_local_whisper_model_from(
    const LocalWhisperModelSource& source, LocalWhisperModelDownloader& downloader, const std::string& model_id,
    const SettingsConfigRepository& config_repository, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace, SettingsRuntimeState& settings_runtime_state,
    shared::EventSink& events);

}  // namespace qv::settings::commands
