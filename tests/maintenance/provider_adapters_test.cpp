/*
 * Checks the two adapters between maintenance and a language model: one turns a merge request into
 * a prompt and tidies the answer, the other passes duplicate candidates out and judgements back.
 * Each test plugs a scripted provider into an adapter, calls it, and looks at the result. The
 * successful calls are also checked against the request the provider recorded, and failures by
 * their kind and message.
 */
#include <gtest/gtest.h>

#include "maintenance/infrastructure/production_duplicate_judgement_provider.hpp"
#include "maintenance/infrastructure/production_merge_body_generator.hpp"
#include "support/scripted_extraction_provider.hpp"

namespace qv::maintenance {
namespace {

// Answers respond calls with one scripted answer and keeps the request.
class RespondingProvider final : public llm::LlmProvider {
 public:
  // May hold an error instead of a response; set it before the call.
  llm::LlmResult<llm::RespondResponse> answer = llm::RespondResponse{};
  std::vector<llm::RespondRequest> requests;

  llm::LlmProviderKind provider_kind() const override { return llm::LlmProviderKind::Mock; }
  // Only respond is scripted. An adapter that used extract or summarize instead would get an error
  // and fail its test.
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override {
    return std::unexpected(llm::LlmProviderError::unavailable(llm::LlmProviderKind::Mock, "not scripted"));
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override {
    return std::unexpected(llm::LlmProviderError::unavailable(llm::LlmProviderKind::Mock, "not scripted"));
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    requests.push_back(request);
    return answer;
  }
};

llm::RespondResponse answered(std::string text, llm::LlmFinishReason reason = llm::LlmFinishReason::Completed) {
  llm::RespondResponse response;
  response.answer_text = std::move(text);
  response.finish_reason = reason;
  return response;
}

// The quote, line break and backslash in the bodies force the prompt to escape them as JSON, and
// the policy lacks a final line break, which the prompt has to add.
const MergeBodyRequest kRequest{"## Workspace Description\nStudy notes.\n## Duplicate Judgment Policy\nBe strict.",
                                "memory-palace", "method-of-loci", "Body \"A\"\n", "Body B\\"};

TEST(MergeBodyGeneratorTest, ThePromptStatesTheTaskPolicyAndInputs) {
  RespondingProvider provider;
  provider.answer = answered("\n\n  merged\n\ntext  \n\n");
  ProductionMergeBodyGenerator generator(provider, llm::LlmLocale::Ja);
  // Blank space is cut from both ends only; the empty line inside separates paragraphs and must
  // stay.
  EXPECT_EQ(generator.generate(kRequest).value(), "merged\n\ntext");

  ASSERT_EQ(provider.requests.size(), 1u);
  const llm::RespondRequest& sent = provider.requests[0];
  EXPECT_EQ(sent.locale, llm::LlmLocale::Ja);
  // The query alone carries the task: there are no earlier messages and no session to resume.
  EXPECT_TRUE(sent.messages.empty());
  EXPECT_FALSE(sent.allow_web_research);
  EXPECT_FALSE(sent.resume_session_id.has_value());
  // Compared as a whole, so a change of wording has to be made here as well. The JSON keys stand
  // in alphabetical order.
  EXPECT_EQ(sent.query,
            "Task: merge two wiki concept bodies into one canonical wiki body.\n"
            "Rules:\n"
            "- Write the merged body in Japanese.\n"
            "- Return only the markdown body, with no frontmatter and no prose wrapper.\n"
            "- Preserve grounded information and citations from both inputs.\n"
            "- Do not include concept names or ids in logs.\n"
            "- Follow the SCHEMA.md policy fragment below.\n"
            "\n"
            "SCHEMA.md merge body policy:\n"
            "## Workspace Description\nStudy notes.\n## Duplicate Judgment Policy\nBe strict.\n"
            "\n"
            "Input JSON:\n"
            "{\n"
            "  \"canonicalBody\": \"Body \\\"A\\\"\\n\",\n"
            "  \"canonicalConceptId\": \"memory-palace\",\n"
            "  \"mergedBody\": \"Body B\\\\\",\n"
            "  \"mergedConceptId\": \"method-of-loci\"\n"
            "}");
}

TEST(MergeBodyGeneratorTest, UnusableAnswersAreErrors) {
  // Only the blank answer is a validation error. The cancelled one has text, yet is refused for
  // its finish reason. A null message marks the case whose expected text is built from the
  // provider's own error.
  const struct {
    llm::LlmResult<llm::RespondResponse> answer;
    bool validation;
    const char* message;
  } cases[] = {
      {answered(" \n\t "), true, "merge body provider returned an empty body"},
      {answered("half a body", llm::LlmFinishReason::Cancelled), false, "merge body provider did not complete"},
      {std::unexpected(llm::LlmProviderError::execution_failed(llm::LlmProviderKind::Mock, "tool crashed")), false,
       nullptr},
  };
  for (const auto& c : cases) {
    RespondingProvider provider;
    provider.answer = c.answer;
    ProductionMergeBodyGenerator generator(provider, llm::LlmLocale::En);
    const auto result = generator.generate(kRequest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().is_validation(), c.validation);
    if (c.message != nullptr) {
      EXPECT_EQ(result.error().message(), c.message);
    } else {
      EXPECT_EQ(result.error().message(), "merge body provider failed: " + c.answer.error().display());
    }
  }
}

TEST(DuplicateJudgementProviderTest, HandsThePairsToTheModelAndItsJudgementsBack) {
  test::ScriptedExtractionProvider provider;
  // The answer names the pair as b, a where the request says a, b, and adds a pair with c that was
  // not asked about. Both come back as given, neither reordered nor filtered.
  provider.judge_answer({{{"b", "a", true, 0.9, "same"}, {"c", "a", false, 0.2, "different"}}});
  ProductionDuplicateJudgementProvider judge(provider, llm::LlmLocale::Es);
  const ConceptSummary a{"a", "Alpha", {"t"}, std::nullopt, knowledge::ConceptLevel::Theme};
  const ConceptSummary b{"b", "Alfa", {}, "the first letter", knowledge::ConceptLevel::Example};
  const auto judgements =
      judge.judge(DuplicateJudgementRequest{"policy", {DuplicateJudgementCandidate{"a", "b", 0.8, a, b}}}).value();
  ASSERT_EQ(judgements.size(), 2u);
  EXPECT_EQ(judgements[0].concept_id_a, "b");
  EXPECT_TRUE(judgements[0].is_duplicate);
  EXPECT_EQ(judgements[1].reason, "different");

  const auto sent = provider.judge_requests().at(0);
  EXPECT_EQ(sent.locale, llm::LlmLocale::Es);
  EXPECT_EQ(sent.workspace_schema_prompt, "policy");
  ASSERT_EQ(sent.candidates.size(), 1u);
  EXPECT_EQ(sent.candidates[0].similarity, 0.8);
  // The level travels as its name, and a missing description stays missing instead of becoming
  // empty text.
  EXPECT_EQ(sent.candidates[0].concept_a.level, "Theme");
  EXPECT_FALSE(sent.candidates[0].concept_a.description.has_value());
  EXPECT_EQ(sent.candidates[0].concept_b.description, "the first letter");
  EXPECT_EQ(sent.candidates[0].concept_b.level, "Example");

  provider.fail_judge(llm::LlmProviderError::unavailable(llm::LlmProviderKind::Mock, "offline"));
  // Even an empty candidate list reaches the provider; otherwise the scripted failure could not
  // come back.
  const auto failed = judge.judge(DuplicateJudgementRequest{"policy", {}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_infrastructure());
  // With position 0, rfind can match only at the start, so this tests for a prefix.
  EXPECT_EQ(failed.error().message().rfind("duplicate judgement provider failed: ", 0), 0u);
  EXPECT_NE(failed.error().message().find("offline"), std::string::npos);
}

}  // namespace
}  // namespace qv::maintenance
