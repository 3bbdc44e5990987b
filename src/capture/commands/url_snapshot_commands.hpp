#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/application/save_url_snapshot.hpp"
#include "capture/application/url_snapshot_preview.hpp"
#include "capture/domain/web_page.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/commands/argument_fields.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::capture {

// The argument `request` of "save_url_snapshot": four strings, other keys ignored.
struct SaveUrlSnapshotRequestDto {
  std::string summary;
  std::string target_folder_path;
  std::string title;
  std::string url;
};

inline void from_json(const nlohmann::json& json, SaveUrlSnapshotRequestDto& dto) {
  const shared::ArgumentFields fields(json, "struct SaveUrlSnapshotRequestDto");
  dto.summary = fields.text("summary");
  dto.target_folder_path = fields.text("targetFolderPath");
  dto.title = fields.text("title");
  dto.url = fields.text("url");
}

// The reply of "fetch_url_snapshot_preview"; `fallbackReason` only when there is one.
struct UrlSnapshotPreviewDto {
  std::string url;
  std::string title;
  std::string summary;
  std::string summary_source;
  std::string fetched_at;
  std::optional<std::string> fallback_reason;

  static UrlSnapshotPreviewDto from_preview(const UrlSnapshotPreview& preview);
};

void to_json(nlohmann::ordered_json& json, const UrlSnapshotPreviewDto& dto);

// The folder first, then URL, title and summary; nothing is read or written
// before these checks.
shared::Result<SaveUrlSnapshotRequest> save_url_snapshot_request(const SaveUrlSnapshotRequestDto& dto);

// "fetch_url_snapshot_preview" once its fetcher and provider access are built.
shared::CommandResult<UrlSnapshotPreviewDto> fetch_url_snapshot_preview_command(
    const std::string& url, const WebPageFetcher& fetcher, const UrlSnapshotRuntimeOrReason& runtime);

// Starts the extraction of the saved source; a failure (the settings could not
// be loaded) is the command's, although the note and row stay saved.
using StartSnapshotExtraction = std::function<shared::Result<void>(const std::string& source_id)>;

// "save_url_snapshot": the source id, or an error code.
shared::CommandResult<std::string> save_url_snapshot_command(const SaveUrlSnapshotRequestDto& dto,
                                                             const ingest::WebSnapshotRepository& snapshots,
                                                             const ingest::DataSourceRepository& data_sources,
                                                             const StartSnapshotExtraction& start_extraction);

}  // namespace qv::capture
