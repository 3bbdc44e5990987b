#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/domain/web_page.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::capture {

// The words of a text joined by single blanks (every run of white space, line
// breaks included, is one separator); none when no word is left.
std::optional<std::string> normalize_title_text(std::string_view text);

// A provider's summary of a page: the text trimmed and never empty, the title
// normalized and never blank when present.
class UrlSnapshotSummary {
 public:
  static shared::Result<UrlSnapshotSummary> try_new(const std::optional<std::string>& title, std::string_view summary);

  const std::string& summary() const noexcept { return summary_; }
  const std::optional<std::string>& title() const noexcept { return title_; }

 private:
  UrlSnapshotSummary(std::string summary, std::optional<std::string> title)
      : summary_(std::move(summary)), title_(std::move(title)) {}
  std::string summary_;
  std::optional<std::string> title_;
};

enum class UrlSnapshotSummarySource { Summary, RawText };
std::string_view json_text(UrlSnapshotSummarySource source);

struct UrlSnapshotPreview {
  std::string url;
  std::string title;
  std::string summary;
  // Present exactly when the summary is the page's own text.
  std::optional<std::string> fallback_reason;
  shared::Timestamp fetched_at;
  UrlSnapshotSummarySource summary_source = UrlSnapshotSummarySource::RawText;
};

// The provider access of one preview.
class UrlSnapshotRuntime {
 public:
  UrlSnapshotRuntime(std::unique_ptr<llm::LlmProvider> provider, llm::LlmProviderKind kind, llm::LlmLocale locale)
      : provider_(std::move(provider)), kind_(kind), locale_(locale) {}

  // The provider's summary of the page; a provider failure reads
  // "provider `{kind}` summarize failed: {display text}".
  shared::Result<UrlSnapshotSummary> summarize(const FetchedWebPage& page) const;

 private:
  std::unique_ptr<llm::LlmProvider> provider_;
  llm::LlmProviderKind kind_;
  llm::LlmLocale locale_;
};

// A runtime, or the error code text telling why none could be built.
using UrlSnapshotRuntimeOrReason = std::variant<UrlSnapshotRuntime, std::string>;

// The summary's title, else the page's title normalized, else the URL.
std::string resolve_preview_title(const FetchedWebPage& page, const UrlSnapshotSummary& summary);

// Fetches the page and asks for its summary; without one the preview falls
// back to the page's text and says why. Only the fetch can fail.
shared::Result<UrlSnapshotPreview> fetch_url_snapshot_preview(std::string_view url, const WebPageFetcher& fetcher,
                                                              const UrlSnapshotRuntimeOrReason& runtime);

}  // namespace qv::capture
