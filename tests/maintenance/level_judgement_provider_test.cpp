/*
 * Checks how concept levels are asked for and how the answers are read back, with a scripted model
 * in place of a real one. One shared request is turned into a prompt, the provider sends it, and
 * the scripted answer becomes either judgements or an error. The prompt is pinned in full by one
 * test, so the provider test compares with the prompt function instead of repeating the text. The
 * answer or failure has to be scripted before judge_levels is called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/infrastructure/level_judgement_provider.hpp"
#include "maintenance_run_fixture.hpp"
#include "support/scripted_extraction_provider.hpp"

namespace qv::maintenance {
namespace {

using knowledge::ConceptLevel;
using run_test::cid;

// Gives a fresh but equal request on each call, so a prompt built from one can be compared with
// what was sent for another. One concept has no description and no tags, the other has both.
LevelJudgementRequest two_concepts() {
  return LevelJudgementRequest{
      "## Level Judgment Policy\nThemes are shelves.",
      {LevelJudgementConcept{cid("memory"), ConceptLevel::Theme, std::nullopt, {}},
       LevelJudgementConcept{
           cid("spaced-repetition"), ConceptLevel::Idea, "Review at growing intervals", {"study", "学習"}}}};
}

// Must match two_concepts() exactly: request order, two-space indentation, an absent description
// as null, no tags as [] and the Japanese tag unescaped.
constexpr const char* kInputJson = R"({
  "concepts": [
    {
      "conceptId": "memory",
      "currentLevel": "Theme",
      "description": null,
      "tags": []
    },
    {
      "conceptId": "spaced-repetition",
      "currentLevel": "Idea",
      "description": "Review at growing intervals",
      "tags": [
        "study",
        "学習"
      ]
    }
  ]
})";

TEST(LevelJudgementPrompt, IsTheFixedTextWithTheLanguageThePolicyAndTheInput) {
  // Only the language name changes with the locale; the Japanese prompt is otherwise the same
  // English text.
  for (const auto& [locale, language] : {std::pair{llm::LlmLocale::En, "English"}, {llm::LlmLocale::Ja, "Japanese"}}) {
    EXPECT_EQ(level_judgement_prompt(two_concepts(), locale),
              std::string("Task: classify every input concept level as Theme, Idea, or Example.\nRules:\n"
                          "- Write any implicit reasoning in ") +
                  language +
                  ", but return only JSON.\n"
                  "- Return exactly one item per input concept and no extra concepts.\n"
                  "- If a concept cannot be classified confidently, return Idea.\n"
                  "- Follow the SCHEMA.md Level Judgment Policy below.\n\n"
                  "SCHEMA.md Level Judgment Policy:\n## Level Judgment Policy\nThemes are shelves.\n\n"
                  "Return JSON shaped as {\"judgements\":[{\"conceptId\":\"...\",\"level\":\"Theme|Idea|Example\"}]}."
                  "\n\nInput JSON:\n" +
                  kInputJson);
  }
}

TEST(LevelJudgementProvider, AsksOnceWithoutHistoryAndReadsEveryLevelSpelling) {
  qv::test::ScriptedExtractionProvider llm;
  llm.respond_with(R"({"judgements":[{"conceptId":"spaced-repetition","level":" example "},)"
                   R"({"conceptId":"memory","level":"THEME","why":"ignored"}]})");
  ProductionLevelJudgementProvider provider(llm, llm::LlmLocale::Ja);
  const auto judged = provider.judge_levels(two_concepts());
  ASSERT_TRUE(judged.has_value()) << judged.error().message();
  // The judgements keep the order of the answer, so they have to be matched by id and not by
  // position: spaced-repetition comes first here though it was asked about second.
  EXPECT_EQ(*judged, (std::vector<LevelJudgement>{{cid("spaced-repetition"), ConceptLevel::Example},
                                                  {cid("memory"), ConceptLevel::Theme}}));
  const auto requests = llm.respond_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, level_judgement_prompt(two_concepts(), llm::LlmLocale::Ja));
  EXPECT_TRUE(requests[0].messages.empty());
  EXPECT_FALSE(requests[0].resume_session_id.has_value());
  EXPECT_EQ(requests[0].locale, llm::LlmLocale::Ja);
}

TEST(LevelJudgementProvider, RefusesAnswersThatAreNotOneJudgementPerConcept) {
  struct Case {
    const char* name;
    std::string answer;
    llm::LlmFinishReason finish;
    // Compared by kind and by the start of the message, so an entry may stop where the parser's
    // own wording begins.
    shared::DomainError error;
  };
  const auto infra = shared::DomainError::infrastructure;
  const auto invalid = shared::DomainError::validation;
  // Both items are valid, so an answer that holds the two of them is refused only for what the
  // case adds or for how the call finished.
  const std::string memory = R"({"conceptId":"memory","level":"Theme"})";
  const std::string spaced = R"({"conceptId":"spaced-repetition","level":"Idea"})";
  // An unreadable answer or an unfinished call is an infrastructure error; readable JSON with
  // wrong content is a validation error. Reading comes before the completeness check: "a level
  // missing" also lacks spaced-repetition, yet the missing field is what gets reported. In "cut
  // short" the JSON is whole and is refused for Cancelled alone.
  const std::vector<Case> cases = {
      {"not JSON", "Sure! Here are the levels", llm::LlmFinishReason::Completed,
       infra("level judgement provider returned invalid JSON: ")},
      {"no list", "{}", llm::LlmFinishReason::Completed,
       infra("level judgement provider returned invalid JSON: missing field `judgements`")},
      {"a level missing", R"({"judgements":[{"conceptId":"memory"}]})", llm::LlmFinishReason::Completed,
       infra("level judgement provider returned invalid JSON: missing field `level`")},
      {"one missing", R"({"judgements":[)" + memory + "]}", llm::LlmFinishReason::Completed,
       invalid("level judgement did not return every concept")},
      {"one repeated", R"({"judgements":[)" + memory + "," + spaced + "," + memory + "]}",
       llm::LlmFinishReason::Completed, invalid("level judgement returned a duplicate concept")},
      // Any other word would have read as Idea and demoted a Theme.
      {"a word that is no level",
       R"({"judgements":[)" + memory + R"(,{"conceptId":"spaced-repetition","level":"Topic"}]})",
       llm::LlmFinishReason::Completed, invalid("unknown concept level 'Topic'")},
      {"a key repeated", R"({"judgements":[{"conceptId":"memory","level":"Theme","level":"Idea"},)" + spaced + "]}",
       llm::LlmFinishReason::Completed, infra("level judgement provider returned invalid JSON: duplicate key 'level'")},
      {"a stranger", R"({"judgements":[)" + memory + "," + spaced + R"(,{"conceptId":"x","level":"Idea"}]})",
       llm::LlmFinishReason::Completed, invalid("level judgement returned an unknown concept")},
      {"bad id", R"({"judgements":[{"conceptId":"Not A Slug","level":"Idea"}]})", llm::LlmFinishReason::Completed,
       invalid("concept id must be slug formatted")},
      {"cut short", R"({"judgements":[)" + memory + "," + spaced + "]}", llm::LlmFinishReason::Cancelled,
       infra("level judgement provider did not complete")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::ScriptedExtractionProvider llm;
    llm.respond_with(c.answer, c.finish);
    ProductionLevelJudgementProvider provider(llm, llm::LlmLocale::En);
    const auto judged = provider.judge_levels(two_concepts());
    ASSERT_FALSE(judged.has_value());
    EXPECT_EQ(judged.error().kind(), c.error.kind());
    EXPECT_TRUE(judged.error().message().starts_with(c.error.message())) << judged.error().message();
  }
}

TEST(LevelJudgementProvider, NamesTheProviderErrorItFailedWith) {
  qv::test::ScriptedExtractionProvider llm;
  llm.respond_fail(llm::LlmProviderError::unavailable(llm::LlmProviderKind::ClaudeApi, "offline"));
  ProductionLevelJudgementProvider provider(llm, llm::LlmLocale::En);
  const auto judged = provider.judge_levels(two_concepts());
  ASSERT_FALSE(judged.has_value());
  // The provider's error is wrapped: a fixed prefix, then its own text with the provider's name
  // and the detail "offline".
  EXPECT_EQ(judged.error().message(), "level judgement provider failed: provider `ClaudeApi` is unavailable: offline");
}

}  // namespace
}  // namespace qv::maintenance
