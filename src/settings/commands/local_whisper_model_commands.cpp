/*
 * Serves the list and download commands for local speech models, turning application results into
 * DTOs with fixed JSON keys and errors into texts fit for the caller. Each command has a variant
 * ending in _from that takes the model source, and for downloads also the downloader and settings
 * repository, from outside; the plain command fills these in and forwards. During a download,
 * progress reports pass through a coalescing sink to emit_progress and out as events. Once the
 * file is in place, its path is stored as the selected model before the DTO is returned.
 */
#include "settings/commands/local_whisper_model_commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "settings/application/local_whisper_models.hpp"
#include "settings/infrastructure/local_whisper_model_downloader.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::settings::commands {
namespace {

// A failed emit is only reported, never returned, so a listener that cannot be reached does not
// stop the download.
void emit_progress(shared::EventSink& events, const std::string& model_id,
                   const LocalWhisperModelDownloadProgress& progress) {
  nlohmann::ordered_json payload =
      LocalWhisperModelDownloadProgressDto{model_id, progress.phase, progress.received_bytes, progress.total_bytes};
  auto sent = events.emit(kLocalWhisperModelDownloadProgressEvent, payload.dump());
  if (!sent) {
    shared::report("[settings] failed to emit local whisper model download progress: {}", sent.error().message());
  }
}

}  // namespace

// The values are matched by position, and many neighbours are strings, so a changed field order in
// the DTO could swap two of them without a compile error.
LocalWhisperModelDto to_local_whisper_model_dto(const LocalWhisperModelCatalogItem& item) {
  return LocalWhisperModelDto{
      item.model_id,   item.label,         item.file_name,   item.source_url, item.download_size_bytes,
      item.size_label, item.checksum_sha1, item.recommended, item.downloaded, item.file_path};
}

// The ordered JSON type keeps the keys in the order they are assigned here. filePath is always
// written, as null when there is no path, so readers need not test for a missing key.
void to_json(nlohmann::ordered_json& json, const LocalWhisperModelDto& dto) {
  json = nlohmann::ordered_json::object();
  json["modelId"] = dto.model_id;
  json["label"] = dto.label;
  json["fileName"] = dto.file_name;
  json["sourceUrl"] = dto.source_url;
  json["downloadSizeBytes"] = dto.download_size_bytes;
  json["sizeLabel"] = dto.size_label;
  json["checksumSha1"] = dto.checksum_sha1;
  json["recommended"] = dto.recommended;
  json["downloaded"] = dto.downloaded;
  json["filePath"] = dto.file_path ? nlohmann::ordered_json(*dto.file_path) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& json, const LocalWhisperModelDownloadProgressDto& dto) {
  json = nlohmann::ordered_json::object();
  json["modelId"] = dto.model_id;
  json["phase"] = local_whisper_model_download_phase_text(dto.phase);
  json["receivedBytes"] = dto.received_bytes;
  // An unknown total becomes null, which keeps it apart from a total of 0 bytes.
  json["totalBytes"] = dto.total_bytes ? nlohmann::ordered_json(*dto.total_bytes) : nlohmann::ordered_json(nullptr);
}

// Maps known failures to fixed codes and leaves the rest to the shared sanitizers, chosen by error
// kind. Validation errors return inside the first branch, so the checksum and download codes can
// come only from other kinds.
std::string sanitize_local_whisper_model_download_error(const shared::DomainError& error) {
  const std::string& message = error.message();
  if (error.is_validation()) {
    if (message == kLocalWhisperModelIdUnsupported) return "local_whisper.model_download.invalid_model";
    return shared::sanitize_validation_message(message);
  }
  // The checksum text must match in full, while the download text needs only its prefix, so
  // whatever detail follows that prefix is left out of the answer.
  if (message == kLocalWhisperModelChecksumMismatch) return "local_whisper.model_download.checksum_mismatch";
  if (message.starts_with(kLocalWhisperModelDownloadFailedPrefix)) return "local_whisper.model_download.failed";
  return shared::sanitize_infrastructure_message(message);
}

shared::CommandResult<std::vector<LocalWhisperModelDto>> list_local_whisper_models(
    const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace) {
  return list_local_whisper_models_from(LocalWhisperModelSource::configured(), home, workspace);
}

shared::CommandResult<std::vector<LocalWhisperModelDto>> list_local_whisper_models_from(
    const LocalWhisperModelSource& source, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace) {
  // A steady clock, so that a change of the system time cannot distort the measured duration.
  const auto started = std::chrono::steady_clock::now();
  std::vector<LocalWhisperModelDto> models;
  // The settings:: qualifier names the application function, not the command of the same name in
  // this namespace. It returns a plain vector, so this command has no error path of its own.
  for (const auto& item : settings::list_local_whisper_models(home, workspace, source)) {
    models.push_back(to_local_whisper_model_dto(item));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  shared::report("[settings] list_local_whisper_models completed elapsed_ms={}", elapsed.count());
  return models;
}

shared::CommandResult<LocalWhisperModelDto> download_local_whisper_model(const std::string& model_id,
                                                                         const workspace::QuorvellinHomeLayout& home,
                                                                         const workspace::WorkspaceLayout& workspace,
                                                                         const workspace::AtomicWriter& writer,
                                                                         SettingsRuntimeState& settings_runtime_state,
                                                                         shared::EventSink& events) {
  // Both objects are handed on by reference and live until the forwarded call has returned.
  HttpLocalWhisperModelDownloader downloader;
  const YamlSettingsConfigRepository config_repository(workspace, writer);
  return download_local_whisper_model_from(LocalWhisperModelSource::configured(), downloader, model_id,
                                           config_repository, home, workspace, settings_runtime_state, events);
}

shared::CommandResult<LocalWhisperModelDto> download_local_whisper_model_from(
    const LocalWhisperModelSource& source, LocalWhisperModelDownloader& downloader, const std::string& model_id,
    const SettingsConfigRepository& config_repository, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace, SettingsRuntimeState& settings_runtime_state,
    shared::EventSink& events) {
  // The callback holds events and model_id by reference, so the sink must not be used after this
  // function returns.
  CoalescingProgressSink progress(
      [&](const LocalWhisperModelDownloadProgress& report) { emit_progress(events, model_id, report); });
  auto item = settings::download_local_whisper_model(model_id, home, workspace, source, downloader, progress.sink());
  // Flushed before the result is examined, so this happens after a failed download as well as a
  // successful one.
  progress.flush();
  if (!item) return std::unexpected(sanitize_local_whisper_model_download_error(item.error()));

  if (item->file_path) {
    auto persisted = persist_local_whisper_model_selection(workspace_root_text(workspace.root()), config_repository,
                                                           settings_runtime_state, *item->file_path);
    // The full error goes to the diagnostics and the caller gets the command_error form. The
    // command then fails even though the download succeeded, and the model file is not deleted
    // here.
    if (!persisted) {
      shared::report("[settings] local whisper model selection persist failed model_id={} model_path={} raw_error={}",
                     model_id, *item->file_path, persisted.error().display());
      return shared::command_error(persisted.error());
    }
  }
  return to_local_whisper_model_dto(*item);
}

}  // namespace qv::settings::commands
