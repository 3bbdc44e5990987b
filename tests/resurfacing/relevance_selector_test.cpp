/*
 * Checks the step that asks a language model which concepts to resurface, without a real model. A
 * request becomes a prompt, the provider's respond returns a scripted result, and the selector
 * turns that into candidates or into an error with a kind and a message. The answer parser is also
 * tested alone, since it decides which texts count as valid JSON answers. A request log shared
 * between provider and test shows what was sent.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resurfacing/infrastructure/relevance_selectors.hpp"

namespace qv::resurfacing {
namespace {

using Kind = ResurfaceSelectionError::Kind;

// A provider that answers respond as scripted and keeps the requests.
class ScriptedProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(llm::LlmResult<llm::RespondResponse> answer) : answer_(std::move(answer)) {}
  llm::LlmProviderKind provider_kind() const override { return llm::LlmProviderKind::Mock; }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override {
    // A selector that called this instead of respond would surface the message "unused" and fail
    // the message checks.
    return std::unexpected(llm::LlmProviderError::validation("unused"));
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override {
    return std::unexpected(llm::LlmProviderError::validation("unused"));
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    requests->push_back(request);
    return answer_;
  }
  // The log is shared because the provider is moved into the selector; a test that copies this
  // pointer first can still read the requests afterwards.
  std::shared_ptr<std::vector<llm::RespondRequest>> requests = std::make_shared<std::vector<llm::RespondRequest>>();

 private:
  llm::LlmResult<llm::RespondResponse> answer_;
};

// The context mixes three Japanese characters with five ASCII ones, so counting bytes would show:
// 14 bytes instead of 8 characters brings the total from 17 to 23, and the token count from 4 to
// 5.
ResurfaceRelevanceRequest sample_request() {
  ResurfaceMetadataPackEntry entry;
  entry.concept_id = "c1";
  entry.name = "Name";
  entry.level = "Idea";
  entry.tags = {"tag"};
  return ResurfaceRelevanceRequest{"日本語 text", ResurfaceContextKind::Selection, {entry}};
}

llm::RespondResponse answered(std::string text, llm::LlmFinishReason finish = llm::LlmFinishReason::Completed) {
  llm::RespondResponse response;
  response.answer_text = std::move(text);
  response.finish_reason = finish;
  return response;
}

// A fence is removed only when the text opens with one, either plain or marked with lower-case
// json. After that the whole remainder has to be a valid answer, so trailing words or one
// malformed candidate reject everything, including the good candidates.
TEST(ResurfaceSelectionAnswer, ParsesFencedJsonStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> candidates;  // absent: InvalidResponse
  };
  // The unknown key "extra" is there on purpose: it has to be ignored, not refused.
  const std::string body = R"({"candidates":[{"conceptId":"c1","reason":"r","confidence":0.5,"extra":1}]})";
  const std::vector<Case> cases = {
      {"raw", body, 1},
      {"json fence", "  ```json\n" + body + "\n```  ", 1},
      {"plain fence", "```\n" + body + "\n```", 1},
      {"JSON fence keeps the word", "```JSON\n" + body + "\n```", std::nullopt},
      {"unopened fence is not stripped", body + "\n```", std::nullopt},
      {"empty list", R"({"candidates":[]})", 0},
      {"trailing text", body + " thanks", std::nullopt},
      {"missing reason fails the whole answer",
       R"({"candidates":[{"conceptId":"c1","reason":"r","confidence":0.5},{"conceptId":"c2","confidence":0.5}]})",
       std::nullopt},
      {"confidence as text", R"({"candidates":[{"conceptId":"c1","reason":"r","confidence":"0.5"}]})", std::nullopt},
      {"missing candidates", R"({"items":[]})", std::nullopt},
      {"not JSON", "I think c1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_selection_answer(c.text);
    if (c.candidates) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->candidates.size(), *c.candidates);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, Kind::InvalidResponse);
      // Only the prefix is fixed; what follows it depends on the input that failed.
      EXPECT_TRUE(parsed.error().message.starts_with("failed to parse response JSON: ")) << parsed.error().message;
    }
  }
}

// Provider errors keep their message unchanged and are reduced to three kinds: unavailable and
// authentication errors mean the provider cannot be used, an invalid response stays one, and the
// others count as failed.
TEST(ResurfaceLlmSelector, MapsProviderOutcomes) {
  using E = llm::LlmProviderError;
  const auto p = llm::LlmProviderKind::OpenAiApi;
  struct Case {
    const char* name;
    llm::LlmResult<llm::RespondResponse> answer;
    Kind kind;
    std::string message;
  };
  // The last two rows are successful results with a bad finish reason. Their text "{}" has no
  // candidates and would give InvalidResponse if parsed, so expecting Failed proves that the
  // finish reason is looked at before the text.
  const std::vector<Case> cases = {
      {"validation", std::unexpected(E::validation("v")), Kind::Failed, "v"},
      {"execution", std::unexpected(E::execution_failed(p, "x")), Kind::Failed, "x"},
      {"transport", std::unexpected(E::stream_transport("t")), Kind::Failed, "t"},
      {"unavailable", std::unexpected(E::unavailable(p, "u")), Kind::ProviderUnavailable, "u"},
      {"authentication", std::unexpected(E::authentication_required(p, "a")), Kind::ProviderUnavailable, "a"},
      {"invalid", std::unexpected(E::invalid_response(p, "i")), Kind::InvalidResponse, "i"},
      {"cancelled", answered("{}", llm::LlmFinishReason::Cancelled), Kind::Failed, "provider finished with Cancelled"},
      {"failed finish", answered("{}", llm::LlmFinishReason::Failed), Kind::Failed, "provider finished with Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmResurfaceRelevanceSelector selector(std::make_unique<ScriptedProvider>(c.answer), llm::LlmLocale::En);
    const auto result = selector.select(sample_request());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }

  // This selector has no provider at all: it refuses with NotConfigured and the text it was built
  // with, which callers can tell apart from a provider that was tried and failed.
  UnavailableResurfaceRelevanceSelector unavailable("OpenAI API key is not configured");
  const auto refused = unavailable.select(sample_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::NotConfigured);
  EXPECT_EQ(refused.error().message, "OpenAI API key is not configured");
}

TEST(ResurfaceLlmSelector, SendsThePromptInTheLocale) {
  auto provider = std::make_unique<ScriptedProvider>(
      answered(R"({"candidates":[{"conceptId":"c1","reason":"fits","confidence":0.7}]})"));
  // Taken before the move below, after which provider is null.
  const auto requests = provider->requests;
  LlmResurfaceRelevanceSelector selector(std::move(provider), llm::LlmLocale::Ja);
  const auto result = selector.select(sample_request());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->candidates.size(), 1u);
  EXPECT_EQ(result->candidates[0].reason, "fits");

  // One selection makes exactly one call, with everything in the query and no chat messages.
  ASSERT_EQ(requests->size(), 1u);
  const auto& sent = requests->front();
  EXPECT_EQ(sent.locale, llm::LlmLocale::Ja);
  EXPECT_TRUE(sent.messages.empty());
  // 8 characters of context + "c1", "Name", "tag" = 17 -> 4; the level is not counted.
  EXPECT_EQ(sent.context.token_count, 4u);
  // The keys of each object come in alphabetical order with two-space indentation, so the text is
  // predictable. A missing description is written as an empty string and a concept without views
  // as "never".
  const std::string expected_head =
      "Task: Manual Recall relevance selection.\n"
      "Respond in Japanese.\n"
      "Select 3 to 5 candidate concepts that are relevant to the current context and worth resurfacing now.\n"
      "Use only the provided candidate metadata. Do not infer from hidden wiki body text.\n"
      "Preserve conceptId exactly. Return raw JSON only, matching:\n"
      "{\"candidates\":[{\"conceptId\":\"...\",\"reason\":\"short reason\",\"confidence\":0.0}]}\n"
      "Confidence must be between 0 and 1. If no candidate is worth showing, return an empty candidates array.\n"
      "\n"
      "Input JSON:\n"
      "{\n"
      "  \"candidateMetadataPack\": [\n"
      "    {\n"
      "      \"conceptId\": \"c1\",\n"
      "      \"core\": false,\n"
      "      \"description\": \"\",\n"
      "      \"lastViewedAtBucket\": \"never\",\n"
      "      \"level\": \"Idea\",\n";
  EXPECT_TRUE(sent.query.starts_with(expected_head)) << sent.query;
  EXPECT_TRUE(sent.query.ends_with("  \"contextKind\": \"selection\",\n  \"contextText\": \"日本語 text\"\n}"))
      << sent.query;
}

}  // namespace
}  // namespace qv::resurfacing
