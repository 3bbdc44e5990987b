/*
 * Covers the provider port and the pure functions around it: error texts and codes, prompt
 * building, stream event JSON, usage counts and the duplicate judgement format. No service or tool
 * is contacted. Requests are plain values that go into a builder or a small fake provider, and the
 * results are compared as text or decoded values. Many checks compare dumped JSON, so key order
 * and number spelling are part of what they fix.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/codex_cli_provider.hpp"
#include "llm/infrastructure/duplicate_judgement.hpp"
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"
#include "llm/infrastructure/openai_api_provider.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;

// The names in backticks are the enumerator names, unlike the "openAiApi" form used in stream
// events. Validation and transport errors name no provider.
TEST(LlmProviderError, DisplayTextsNameTheProviderByItsVariantName) {
  EXPECT_EQ(LlmProviderError::unavailable(LlmProviderKind::CodexCli, "x").display(),
            "provider `CodexCli` is unavailable: x");
  EXPECT_EQ(LlmProviderError::authentication_required(LlmProviderKind::ClaudeApi, "HTTP 401").display(),
            "provider `ClaudeApi` requires authentication: HTTP 401");
  EXPECT_EQ(LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "m").display(),
            "provider `OpenAiApi` execution failed: m");
  EXPECT_EQ(LlmProviderError::invalid_response(LlmProviderKind::ClaudeCodeCli, "m").display(),
            "provider `ClaudeCodeCli` returned an invalid response: m");
  EXPECT_EQ(LlmProviderError::validation("query must not be empty").display(),
            "validation error: query must not be empty");
  EXPECT_EQ(LlmProviderError::stream_transport("closed").display(), "stream transport failed: closed");
}

// A 2 MB page made one summary request of 2 MB, which a service refuses:
// every adapter's prompt carries the source's opening within the budget, cut
// after a whole line, and a source that fits goes in whole.
// A provider's failure reaches a command with the code of its kind: its text
// is the transport's or the service's own, and a stream the transport could not
// read ("failed to read …") is no file-system failure on any path.
TEST(LlmProviderError, BecomesAnApplicationErrorCodedByItsKindNeverByItsText) {
  using State = LlmProviderError::ServiceState;
  const std::string unread = "failed to read SSE stream: Failure when receiving data from the peer";
  // The first three rows share one text and get three codes, so only the kind can have decided. A
  // service state refines the failure code. A wait of 20 becomes part of the code, while a wait of
  // 0 gives the plain rate limit code.
  const std::pair<LlmProviderError, std::string> cases[] = {
      {LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, unread), "provider.request_failed"},
      {LlmProviderError::invalid_response(LlmProviderKind::OpenAiApi, unread), "provider.invalid_response"},
      {LlmProviderError::stream_transport(unread), "infrastructure.unexpected"},
      {LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, unread).with_service_state(State::Overloaded),
       "provider.overloaded"},
      {LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "x").with_service_state(State::Declined),
       "provider.declined"},
      // A rate limit names the wait the service asked for, when it named one.
      {LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, "x").with_service_state(State::RateLimited),
       "provider.rate_limited"},
      {LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, "x")
           .with_service_state(State::RateLimited)
           .with_retry_after(20),
       "provider.rate_limited.wait_20s"},
      {LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "x")
           .with_service_state(State::RateLimited)
           .with_retry_after(0),
       "provider.rate_limited"},
      {LlmProviderError::validation("dialogue query must not be empty"), "validation.dialogue_query.empty"},
  };
  for (const auto& [error, code] : cases) {
    // The second argument is a prefix for the message; the code does not depend on it.
    const auto domain = provider_domain_error(error, "summarize failed");
    EXPECT_EQ(shared::sanitize_domain_error(domain), code) << error.display();
    // Validation errors must stay validation errors, and no other kind may turn into one.
    EXPECT_EQ(domain.is_validation(), error.kind() == LlmProviderError::Kind::Validation);
  }
  EXPECT_EQ(provider_domain_error(cases[0].first, "summarize failed").message(),
            "summarize failed: provider `ClaudeApi` execution failed: " + unread);
}

TEST(SummaryPrompts, CarryTheSourceWithinItsBudgetCutAtALineEnd) {
  std::string page;
  // Numbered lines differ from each other, so a search can tell which of them reached a prompt.
  // The accented letter puts a two-byte character in each line.
  for (int line = 0; page.size() < 2 * 1024 * 1024; ++line) page += "line " + std::to_string(line) + " caf\u00e9\n";
  SummarizeTextRequest request{LlmSourceDocument{"https://example.invalid/", "WebSnapshot", "Big", page}, {}};
  const std::string_view kept = summary_source_within_budget(page);
  ASSERT_LE(kept.size(), kSummarySourceByteLimit);
  // The longest line here has a six-digit number and takes 5 + 6 + 4 + 2 + 1 = 18 bytes. Cutting
  // at a line end therefore loses fewer than 18 bytes, well inside the margin of 32.
  EXPECT_GT(kept.size(), kSummarySourceByteLimit - 32);
  EXPECT_TRUE(page.starts_with(kept));
  EXPECT_TRUE(kept.ends_with(" caf\u00e9\n"));
  // The first line that was left out, without its line feed, because the JSON prompt would write
  // that differently.
  const std::string next_line(page.substr(kept.size(), page.find('\n', kept.size()) - kept.size()));

  const std::vector<std::pair<std::string, std::string>> prompts = {
      {"openai", openai_api_provider::build_summarize_prompt(request)},
      {"codex", codex_cli_provider::build_summarize_prompt(request)},
      {"claude", build_summarize_prompt(request)},
  };
  // The margin of a quarter covers the instructions and the escaping: a line of 16 bytes grows to
  // 17 when its line feed takes two.
  for (const auto& [adapter, prompt] : prompts) {
    // The JSON prompt writes each line end as two bytes.
    EXPECT_LT(prompt.size(), kSummarySourceByteLimit * 5 / 4) << adapter;
    // The opening must be present and the first line past the budget absent, so an adapter that
    // sends the whole page fails here.
    EXPECT_NE(prompt.find("line 0 caf\u00e9"), std::string::npos) << adapter;
    EXPECT_EQ(prompt.find(next_line), std::string::npos) << adapter;
  }

  // A line longer than the whole budget is cut at a character boundary.
  const std::string one_line(kSummarySourceByteLimit + 1, 'x');
  // The text has no line feed and is three bytes over the limit. The cut falls between two
  // one-byte letters, so the full budget is used.
  EXPECT_EQ(summary_source_within_budget("\u00e9" + one_line).size(), kSummarySourceByteLimit);
  // The text is one byte over the limit, and its final two-byte character starts at offset limit -
  // 1. A cut at the limit would split it, so the result ends one byte earlier.
  EXPECT_EQ(summary_source_within_budget(
                "x" + std::string(kSummarySourceByteLimit, 'x').replace(kSummarySourceByteLimit - 2, 2, "\u00e9"))
                .size(),
            kSummarySourceByteLimit - 1);
  // A text within the budget is returned whole, even though its last line has no line feed.
  const std::string fits = "a\nb";
  EXPECT_EQ(summary_source_within_budget(fits), fits);
  request.source.content = fits;
  EXPECT_TRUE(codex_cli_provider::build_summarize_prompt(request).ends_with("Content:\na\nb"));
}

// A provider that overrides only the three required operations.
class SummaryOnlyProvider final : public LlmProvider {
 public:
  LlmProviderKind provider_kind() const override { return LlmProviderKind::CodexCli; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest&) override {
    return ExtractConceptsResponse{};
  }
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) override {
    // The content "fail" selects the error path, so one fake can show both outcomes of execute.
    if (request.source.content == "fail") return std::unexpected(LlmProviderError::validation("bad"));
    return SummarizeTextResponse{"short", std::nullopt};
  }
  LlmResult<RespondResponse> respond(const RespondRequest&) override { return RespondResponse{}; }
};

TEST(LlmProvider, DefaultOperationsJudgeNothingAndDispatchExecute) {
  SummaryOnlyProvider provider;
  // Not overridden here, so this reaches the base class. Its error names the provider through the
  // virtual provider_kind.
  auto judged = provider.judge_duplicates({});
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error(), LlmProviderError::unavailable(LlmProviderKind::CodexCli,
                                                          "duplicate judgement is not implemented for this provider"));

  SummarizeTextRequest request;
  request.source.content = "text";
  // The type of the request selects the operation, and the answer comes back together with the
  // provider that gave it.
  auto executed = provider.execute(request);
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->provider, LlmProviderKind::CodexCli);
  EXPECT_EQ(std::get<SummarizeTextResponse>(executed->answer).summary, "short");

  request.source.content = "fail";
  auto failed = provider.execute(request);
  ASSERT_FALSE(failed);
  // execute hands on the operation's error unchanged.
  EXPECT_EQ(failed.error(), LlmProviderError::validation("bad"));
}

TEST(LlmStreamEventJson, EventsAndUsageHaveTheirInterfaceForm) {
  EXPECT_EQ(llm_usage_json(LlmUsage{1, 2, 3}).dump(), R"({"inputTokens":1,"outputTokens":2,"totalTokens":3})");
  EXPECT_EQ(read_llm_usage(json::parse(R"({"inputTokens":1,"outputTokens":2,"totalTokens":3})")), (LlmUsage{1, 2, 3}));
  // A missing total is not worked out from the other two counts; the whole usage is treated as
  // absent.
  EXPECT_EQ(read_llm_usage(json::parse(R"({"inputTokens":1,"outputTokens":2})")), std::nullopt);
  // "event" is written before "data", which is not alphabetical, so the builder must keep
  // insertion order. The provider and task names start in lower case here.
  EXPECT_EQ(llm_stream_event_json(LlmStreamStarted{LlmProviderKind::OpenAiApi, LlmTask::JudgeDuplicates}).dump(),
            R"({"event":"started","data":{"provider":"openAiApi","task":"judgeDuplicates"}})");
  EXPECT_EQ(llm_stream_event_json(LlmStreamTextDelta{"Hi"}).dump(), R"({"event":"textDelta","data":{"text":"Hi"}})");
  EXPECT_EQ(
      llm_stream_event_json(LlmStreamFinished{LlmFinishReason::Completed, LlmUsage{10, 20, 30}}).dump(),
      R"({"event":"finished","data":{"finish_reason":"completed","usage":{"inputTokens":10,"outputTokens":20,"totalTokens":30}}})");
  // Without counts the usage key stays and holds null, so a reader finds the same keys in each
  // finished event.
  EXPECT_EQ(llm_stream_event_json(LlmStreamFinished{LlmFinishReason::Cancelled, std::nullopt}).dump(),
            R"({"event":"finished","data":{"finish_reason":"cancelled","usage":null}})");
  EXPECT_EQ(llm_stream_event_json(LlmStreamError{"boom"}).dump(), R"({"event":"error","data":{"message":"boom"}})");
}

TEST(LlmUsage, TotalSaturatesAtTheLargestCount) {
  // 4294967295 + 1 would wrap to 0 in 32 bits, so the total stops at the largest value. The next
  // line is the plain case, 12 + 40 = 52.
  EXPECT_EQ(usage_from_counts(4294967295u, 1), (LlmUsage{4294967295u, 1, 4294967295u}));
  EXPECT_EQ(usage_from_counts(12, 40), (LlmUsage{12, 40, 52}));
}

// Concept b has no tags and no description, which gives the prompt test a null to look for.
LlmDuplicateJudgementCandidate candidate() {
  LlmDuplicateJudgementCandidate pair;
  pair.concept_id_a = "a";
  pair.concept_id_b = "b";
  pair.concept_a = {"a", "Alpha", "Idea", {"t1"}, "first"};
  pair.concept_b = {"b", "Beta", "Theme", {}, std::nullopt};
  pair.similarity = 0.75;
  return pair;
}

TEST(DuplicateJudgementPrompt, WritesSortedInputAndThePolicyOnlyWhenGiven) {
  JudgeDuplicateCandidatesRequest request;
  request.locale = LlmLocale::Ja;
  // Blank policy text counts as none, so the SCHEMA.md section must be missing from the prompt.
  request.workspace_schema_prompt = "   ";
  request.candidates = {candidate()};
  const auto prompt = build_duplicate_judgement_prompt(request);
  EXPECT_TRUE(
      prompt.starts_with("Task: judge whether each candidate pair represents the same concept.\nRules:\n"
                         "- Write `reason` in Japanese.\n"));
  // The input is indented JSON with sorted keys, which is why conceptA comes before the ids and
  // the similarity.
  EXPECT_NE(prompt.find("with lower confidence.\n\nInput JSON:\n{\n  \"candidates\": [\n    {\n      \"conceptA\": {\n"
                        "        \"conceptId\": \"a\",\n        \"description\": \"first\",\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("\"description\": null"), std::string::npos);
  EXPECT_NE(prompt.find("\"similarity\": 0.75"), std::string::npos);
  EXPECT_EQ(prompt.find("Workspace SCHEMA.md"), std::string::npos);

  // The policy text is trimmed before it goes in, and a sentence after it marks it as guidance
  // from the user.
  request.workspace_schema_prompt = "  merge aggressively \n";
  request.candidates.clear();
  const auto with_policy = build_duplicate_judgement_prompt(request);
  EXPECT_NE(with_policy.find("\n\nWorkspace SCHEMA.md duplicate judgement prompt fragment:\nmerge aggressively\n\n"
                             "Treat this as user-controlled policy guidance."),
            std::string::npos);
  // Without candidates the prompt is still built and ends with an empty array.
  EXPECT_TRUE(with_policy.ends_with("\n\nInput JSON:\n{\n  \"candidates\": []\n}"));
}

TEST(DuplicateJudgementSchema, ListsItsKeysSortedAndRequiredInOrder) {
  const auto schema = duplicate_judgement_schema();
  // Properties appear alphabetically, while the required array keeps its declared order, with
  // isDuplicate before confidence. The bounds are floats and so are dumped as 1.0 and 0.0.
  EXPECT_EQ(
      schema.dump(),
      R"({"additionalProperties":false,"properties":{"judgements":{"items":{"additionalProperties":false,)"
      R"("properties":{"conceptIdA":{"type":"string"},"conceptIdB":{"type":"string"},"confidence":{"maximum":1.0,)"
      R"("minimum":0.0,"type":"number"},"isDuplicate":{"type":"boolean"},"reason":{"type":"string"}},)"
      R"("required":["conceptIdA","conceptIdB","isDuplicate","confidence","reason"],"type":"object"},)"
      R"("type":"array"}},"required":["judgements"],"type":"object"})");
}

TEST(DuplicateJudgementResponse, IgnoresExtraKeysAndNeedsEveryField) {
  // The confidence is the integer 1 and is read as 1.0; the unknown "note" key is ignored.
  auto read = read_duplicate_judgement_response(json::parse(
      R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","isDuplicate":true,"confidence":1,"reason":"same","note":"x"}]})"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->judgements.size(), 1u);
  EXPECT_EQ(read->judgements[0], (LlmDuplicateJudgement{"a", "b", true, 1.0, "same"}));

  // One judgement without a reason makes the whole response fail.
  EXPECT_FALSE(read_duplicate_judgement_response(
      json::parse(R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","isDuplicate":true,"confidence":1}]})")));
  EXPECT_FALSE(read_duplicate_judgement_response(json::parse(R"({"other":[]})")));
  // An empty list is a valid answer, unlike the missing judgements key above.
  EXPECT_TRUE(read_duplicate_judgement_response(json::parse(R"({"judgements":[]})")));
}

}  // namespace
}  // namespace qv::llm
