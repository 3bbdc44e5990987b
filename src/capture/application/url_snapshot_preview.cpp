#include "capture/application/url_snapshot_preview.hpp"

#include <fmt/format.h>

#include "capture/domain/web_page_text.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/file_name_limits.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::capture {

std::optional<std::string> normalize_title_text(std::string_view text) {
  // One line: a line break is white space like any other.
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  return normalize_text(flat);
}

shared::Result<UrlSnapshotSummary> UrlSnapshotSummary::try_new(const std::optional<std::string>& title,
                                                               std::string_view summary) {
  const std::string_view trimmed = shared::trim_white_space(summary);
  if (trimmed.empty()) {
    return std::unexpected(shared::DomainError::validation("url snapshot summary must not be empty"));
  }
  return UrlSnapshotSummary(std::string(trimmed), title ? normalize_title_text(*title) : std::nullopt);
}

std::string_view json_text(UrlSnapshotSummarySource source) {
  return source == UrlSnapshotSummarySource::Summary ? "summary" : "raw_text";
}

shared::Result<UrlSnapshotSummary> UrlSnapshotRuntime::summarize(const FetchedWebPage& page) const {
  llm::SummarizeTextRequest request;
  request.source = llm::LlmSourceDocument{page.url(), "WebSnapshot", page.title(), page.body()};
  request.locale = locale_;
  auto answer = provider_->summarize(request);
  if (!answer) {
    return std::unexpected(llm::provider_domain_error(
        answer.error(), fmt::format("provider `{}` summarize failed", llm::variant_name(kind_))));
  }
  return UrlSnapshotSummary::try_new(answer->title, answer->summary);
}

std::string resolve_preview_title(const FetchedWebPage& page, const UrlSnapshotSummary& summary) {
  if (summary.title()) return *summary.title();
  return normalize_title_text(page.title()).value_or(shared::url_without_user_info(page.url()));
}

namespace {

// The title within the limit a save takes, cut at a character boundary.
std::string title_within_limit(std::string title) {
  if (title.size() <= shared::kTitleByteLimit) return title;
  return std::string(shared::trim_end_white_space(shared::utf8_prefix_within(title, shared::kTitleByteLimit)));
}

// The page's own text as a summary a save takes: within the limit, cut after
// the last line that fits (at a character boundary when none does).
std::string page_text_as_summary(std::string_view text) {
  text = shared::trim_white_space(text);
  if (text.size() <= shared::kSummaryByteLimit) return std::string(text);
  const std::string_view window = shared::utf8_prefix_within(text, shared::kSummaryByteLimit);
  const std::size_t line_end = window.rfind('\n');
  return std::string(shared::trim_end_white_space(
      line_end == std::string_view::npos || line_end == 0 ? window : window.substr(0, line_end)));
}

}  // namespace

shared::Result<UrlSnapshotPreview> fetch_url_snapshot_preview(std::string_view url, const WebPageFetcher& fetcher,
                                                              const UrlSnapshotRuntimeOrReason& runtime) {
  const FetchedWebPage page = QV_TRY(fetcher.fetch(url));
  // What the preview offers is what a save takes: the address without its
  // user-info, the title and the page's text within their limits.
  const std::string shown_url = shared::url_without_user_info(page.url());
  // Why no summary was made, as an error code the screen words for the user:
  // the provider's own message (model output, paths) is not shown there.
  std::string reason;
  if (const auto* provider = std::get_if<UrlSnapshotRuntime>(&runtime)) {
    auto summary = provider->summarize(page);
    if (summary) {
      return UrlSnapshotPreview{shown_url,
                                title_within_limit(resolve_preview_title(page, *summary)),
                                page_text_as_summary(summary->summary()),
                                std::nullopt,
                                page.fetched_at(),
                                UrlSnapshotSummarySource::Summary};
    }
    shared::report("[capture] the page summary could not be made: {}", summary.error().display());
    reason = shared::sanitize_domain_error(summary.error());
  } else {
    reason = std::get<std::string>(runtime);
  }
  return UrlSnapshotPreview{shown_url,
                            title_within_limit(normalize_title_text(page.title()).value_or(shown_url)),
                            page_text_as_summary(page.body()),
                            std::move(reason),
                            page.fetched_at(),
                            UrlSnapshotSummarySource::RawText};
}

}  // namespace qv::capture
