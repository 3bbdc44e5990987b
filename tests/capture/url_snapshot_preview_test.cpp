/*
 * Runs fetch_url_snapshot_preview with a fetcher that needs no network and a provider with one
 * scripted answer, then checks the preview and the JSON built from it. The page body is the same
 * throughout, so differences in the result come from the page title and from the runtime argument,
 * which holds either a working provider or a reason string. The provider copies the request it
 * gets out through a pointer, so a test can compare what was sent with what the preview shows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/application/url_snapshot_preview.hpp"
#include "capture/commands/url_snapshot_commands.hpp"

namespace qv::capture {
namespace {

// 1'700'000'000 seconds is 2023-11-14T22:13:20 UTC, and the 250'000'000 nanoseconds left over
// become the .250 in the expected JSON.
const shared::Timestamp kFetchedAt = shared::Timestamp::from_unix_nanos(1'700'000'000'250'000'000);

class OnePageFetcher final : public WebPageFetcher {
 public:
  explicit OnePageFetcher(std::string title) : title_(std::move(title)) {}
  shared::Result<FetchedWebPage> fetch(std::string_view url) const override {
    // An empty title_ passes the URL as the page title. The body has leading spaces and a trailing
    // newline so that trimmed and untrimmed text can be told apart.
    return FetchedWebPage::try_new(std::string(url), title_.empty() ? std::string(url) : title_,
                                   "  Page text\nsecond line\n", kFetchedAt);
  }

 private:
  std::string title_;
};

// Answers summarize with one scripted result and remembers the request.
class ScriptedSummaryProvider final : public llm::LlmProvider {
 public:
  // seen may be null when the request is of no interest; otherwise it must outlive the provider,
  // which does not own it.
  explicit ScriptedSummaryProvider(llm::LlmResult<llm::SummarizeTextResponse> answer, llm::SummarizeTextRequest* seen)
      : answer_(std::move(answer)), seen_(seen) {}
  llm::LlmProviderKind provider_kind() const override { return llm::LlmProviderKind::ClaudeApi; }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override {
    return std::unexpected(llm::LlmProviderError::validation("unused"));
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest& request) override {
    // Copied because the assertions read it after the call, when the provider and the request may
    // be gone.
    if (seen_ != nullptr) *seen_ = request;
    return answer_;
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest&) override {
    return std::unexpected(llm::LlmProviderError::validation("unused"));
  }

 private:
  llm::LlmResult<llm::SummarizeTextResponse> answer_;
  llm::SummarizeTextRequest* seen_;
};

// The runtime takes ownership of the provider. Its kind stays ClaudeApi even where the scripted
// error names another provider, and Ja is the locale the request has to carry.
UrlSnapshotRuntimeOrReason runtime_answering(llm::LlmResult<llm::SummarizeTextResponse> answer,
                                             llm::SummarizeTextRequest* seen = nullptr) {
  return UrlSnapshotRuntime(std::make_unique<ScriptedSummaryProvider>(std::move(answer), seen),
                            llm::LlmProviderKind::ClaudeApi, llm::LlmLocale::Ja);
}

TEST(UrlSnapshotPreview, ASummaryAnswersWithItsTitleOrThePagesAndNoFallbackReason) {
  llm::SummarizeTextRequest seen;
  auto preview = fetch_url_snapshot_preview(
      "https://x.test/a", OnePageFetcher("Page  Title"),
      runtime_answering(llm::SummarizeTextResponse{"  The summary. ", std::string(" Model\n title ")}, &seen));
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  // Whitespace runs, line breaks included, shrink to one space and the ends are trimmed: " Model\n
  // title " becomes "Model title".
  EXPECT_EQ(preview->title, "Model title");
  EXPECT_EQ(preview->summary, "The summary.");
  EXPECT_EQ(preview->summary_source, UrlSnapshotSummarySource::Summary);
  EXPECT_EQ(preview->fallback_reason, std::nullopt);
  EXPECT_EQ(seen.source.source_id, "https://x.test/a");
  EXPECT_EQ(seen.source.source_type, "WebSnapshot");
  // The request keeps the double space and the untrimmed body: tidying applies to the preview, not
  // to what the model reads.
  EXPECT_EQ(seen.source.title, "Page  Title");
  EXPECT_EQ(seen.source.content, "  Page text\nsecond line\n");
  EXPECT_EQ(seen.locale, llm::LlmLocale::Ja);

  const nlohmann::ordered_json dto = UrlSnapshotPreviewDto::from_preview(*preview);
  // Comparing the whole dump also pins the key order and shows that fallbackReason is left out,
  // not written as null, when there is none.
  EXPECT_EQ(dto.dump(), R"({"url":"https://x.test/a","title":"Model title","summary":"The summary.",)"
                        R"("summarySource":"summary","fetchedAt":"2023-11-14T22:13:20.250+00:00"})");

  // A blank model title counts as none, so both rounds fall back to the page's title.
  for (const auto& title : {std::optional<std::string>(" \n "), std::optional<std::string>()}) {
    auto page_titled = fetch_url_snapshot_preview("https://x.test/a", OnePageFetcher("Page  Title"),
                                                  runtime_answering(llm::SummarizeTextResponse{"s", title}));
    ASSERT_TRUE(page_titled.has_value());
    EXPECT_EQ(page_titled->title, "Page Title");
  }
  auto url_titled = fetch_url_snapshot_preview("https://x.test/b", OnePageFetcher(""),
                                               runtime_answering(llm::SummarizeTextResponse{"s", std::nullopt}));
  ASSERT_TRUE(url_titled.has_value());
  EXPECT_EQ(url_titled->title, "https://x.test/b");
}

TEST(UrlSnapshotPreview, WithoutASummaryThePageTextIsOfferedWithTheReason) {
  struct Case {
    UrlSnapshotRuntimeOrReason runtime;
    std::string reason;
  };
  // The first case holds a reason string instead of a runtime, and that string comes back
  // unchanged. The second is a successful answer whose summary is blank, which is treated as a
  // failure.
  Case cases[] = {
      // The reason is a code for the screen to word, never the provider's message.
      {std::string("auth.claude.missing_credentials"), "auth.claude.missing_credentials"},
      {runtime_answering(llm::SummarizeTextResponse{"  ", std::string("T")}), "validation.request.invalid"},
      // By the failure's kind, never its text: a stream the transport could
      // not read is no file-system failure.
      {runtime_answering(std::unexpected(llm::LlmProviderError::execution_failed(
           llm::LlmProviderKind::ClaudeApi, "failed to read SSE stream: Failure when receiving data from the peer"))),
       "provider.request_failed"},
      {runtime_answering(
           std::unexpected(llm::LlmProviderError::execution_failed(llm::LlmProviderKind::ClaudeApi, "HTTP 529")
                               .with_service_state(llm::LlmProviderError::ServiceState::Overloaded))),
       "provider.overloaded"},
      {runtime_answering(std::unexpected(
           llm::LlmProviderError::execution_failed(llm::LlmProviderKind::OpenAiApi, "incomplete (max_output_tokens)")
               .with_service_state(llm::LlmProviderError::ServiceState::AnswerCut))),
       "provider.answer_cut"},
  };
  for (const auto& c : cases) {
    auto preview = fetch_url_snapshot_preview("https://x.test/a", OnePageFetcher("Page  Title"), c.runtime);
    // A summary that could not be made does not fail the preview; the caller still gets the page.
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->summary_source, UrlSnapshotSummarySource::RawText);
    // The body is trimmed at its ends but keeps its inner line break, unlike the title, where
    // whitespace is collapsed.
    EXPECT_EQ(preview->summary, "Page text\nsecond line");
    EXPECT_EQ(preview->title, "Page Title");
    EXPECT_EQ(preview->fallback_reason, c.reason);
    const nlohmann::ordered_json dto = UrlSnapshotPreviewDto::from_preview(*preview);
    EXPECT_EQ(dto["summarySource"], "raw_text");
    EXPECT_EQ(dto["fallbackReason"], c.reason);
  }
}

}  // namespace
}  // namespace qv::capture
