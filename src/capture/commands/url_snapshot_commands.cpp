/*
 * Connects the interface's preview and save requests to the application functions and turns their
 * errors into command errors. A save request is first checked and normalized into a
 * SaveUrlSnapshotRequest, then saved, and only then is extraction started with the resulting id. A
 * preview goes the other way, from the application's type to a DTO and on to JSON.
 */
#include "capture/commands/url_snapshot_commands.hpp"

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::capture {

using shared::DomainError;
using shared::Result;

namespace {

// "http://" or "https://" (any case) and something after it.
bool is_web_page_address(std::string_view url) {
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (url.size() > scheme.size() && shared::starts_with_ignoring_case(url, scheme)) return true;
  }
  return false;
}

}  // namespace

UrlSnapshotPreviewDto UrlSnapshotPreviewDto::from_preview(const UrlSnapshotPreview& preview) {
  // Filled by position, so the order must follow the declaration of the DTO's fields. Five of the
  // six are strings or hold one, and a swap could compile unnoticed.
  return {preview.url,
          preview.title,
          preview.summary,
          std::string(json_text(preview.summary_source)),
          preview.fetched_at.to_string(),
          preview.fallback_reason};
}

void to_json(nlohmann::ordered_json& json, const UrlSnapshotPreviewDto& dto) {
  // The ordered type keeps the keys in the order they are added. Without a reason the last key is
  // left out rather than written as null.
  json = nlohmann::ordered_json::object();
  json["url"] = dto.url;
  json["title"] = dto.title;
  json["summary"] = dto.summary;
  json["summarySource"] = dto.summary_source;
  json["fetchedAt"] = dto.fetched_at;
  if (dto.fallback_reason) json["fallbackReason"] = *dto.fallback_reason;
}

Result<SaveUrlSnapshotRequest> save_url_snapshot_request(const SaveUrlSnapshotRequestDto& dto) {
  SaveUrlSnapshotRequest request;
  // The limits apply to the text as received, before any trimming, so surrounding blanks count
  // too. The first check that fails decides the error the caller sees.
  QV_TRY(shared::check_byte_limit("url snapshot url", dto.url, shared::kUrlByteLimit));
  QV_TRY(shared::check_byte_limit("url snapshot title", dto.title, shared::kTitleByteLimit));
  QV_TRY(shared::check_byte_limit("url snapshot summary", dto.summary, shared::kSummaryByteLimit));
  request.target_folder_path = QV_TRY(normalize_target_folder_path(dto.target_folder_path));
  // A password or token in the address is never kept in the note or shown.
  request.url = shared::url_without_user_info(shared::trim_white_space(dto.url));
  // Tested after trimming and removing the user-info, since the text that remains is what gets
  // saved.
  if (request.url.empty()) return std::unexpected(DomainError::validation("url snapshot url must not be empty"));
  // Only a page address is kept as the note's link, as only such a page is fetched.
  if (!is_web_page_address(request.url)) {
    return std::unexpected(DomainError::validation("url snapshot url must be an http or https address"));
  }
  // A title of nothing but white space has no words left and is refused here, so "Untitled" is not
  // used as the heading for requests built this way.
  auto title = normalize_title_text(dto.title);
  if (!title) return std::unexpected(DomainError::validation("url snapshot title must not be empty"));
  request.title = std::move(*title);
  request.summary = std::string(shared::trim_white_space(dto.summary));
  if (request.summary.empty()) {
    return std::unexpected(DomainError::validation("url snapshot summary must not be empty"));
  }
  return request;
}

shared::CommandResult<UrlSnapshotPreviewDto> fetch_url_snapshot_preview_command(
    const std::string& url, const WebPageFetcher& fetcher, const UrlSnapshotRuntimeOrReason& runtime) {
  auto preview = fetch_url_snapshot_preview(url, fetcher, runtime);
  // Only a failed fetch ends here; a failed summary still gives a preview, with its reason filled
  // in.
  if (!preview) return shared::command_error(preview.error());
  return UrlSnapshotPreviewDto::from_preview(*preview);
}

shared::CommandResult<std::string> save_url_snapshot_command(const SaveUrlSnapshotRequestDto& dto,
                                                             const ingest::WebSnapshotRepository& snapshots,
                                                             const ingest::DataSourceRepository& data_sources,
                                                             const StartSnapshotExtraction& start_extraction) {
  // The lambda lets QV_TRY work on plain Results, so that all three steps share one conversion to
  // a command error.
  const auto run = [&]() -> Result<std::string> {
    const auto request = QV_TRY(save_url_snapshot_request(dto));
    auto id = QV_TRY(save_url_snapshot(request, snapshots, data_sources));
    // Extraction needs the saved source, so it comes last. When it fails the id is not returned,
    // but saving the same URL again finds the row and yields the same id.
    QV_TRY(start_extraction(id));
    return id;
  };
  auto saved = run();
  if (!saved) return shared::command_error(saved.error());
  return std::move(*saved);
}

}  // namespace qv::capture
