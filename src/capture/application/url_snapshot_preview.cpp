#include "capture/application/url_snapshot_preview.hpp"

#include <fmt/format.h>

#include "capture/domain/web_page_text.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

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
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("provider `{}` summarize failed: {}", llm::variant_name(kind_), answer.error().display())));
  }
  return UrlSnapshotSummary::try_new(answer->title, answer->summary);
}

std::string resolve_preview_title(const FetchedWebPage& page, const UrlSnapshotSummary& summary) {
  if (summary.title()) return *summary.title();
  return normalize_title_text(page.title()).value_or(page.url());
}

shared::Result<UrlSnapshotPreview> fetch_url_snapshot_preview(std::string_view url, const WebPageFetcher& fetcher,
                                                              const UrlSnapshotRuntimeOrReason& runtime) {
  const FetchedWebPage page = QV_TRY(fetcher.fetch(url));
  // Why no summary was made, as an error code the screen words for the user:
  // the provider's own message (model output, paths) is not shown there.
  std::string reason;
  if (const auto* provider = std::get_if<UrlSnapshotRuntime>(&runtime)) {
    auto summary = provider->summarize(page);
    if (summary) {
      return UrlSnapshotPreview{page.url(),         resolve_preview_title(page, *summary),
                                summary->summary(), std::nullopt,
                                page.fetched_at(),  UrlSnapshotSummarySource::Summary};
    }
    shared::report("[capture] the page summary could not be made: {}", summary.error().display());
    reason = shared::sanitize_domain_error(summary.error());
  } else {
    reason = std::get<std::string>(runtime);
  }
  return UrlSnapshotPreview{page.url(),
                            normalize_title_text(page.title()).value_or(page.url()),
                            std::string(shared::trim_white_space(page.body())),
                            std::move(reason),
                            page.fetched_at(),
                            UrlSnapshotSummarySource::RawText};
}

}  // namespace qv::capture
