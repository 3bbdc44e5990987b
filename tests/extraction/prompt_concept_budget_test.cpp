#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/application/prompt_concept_budget.hpp"

namespace qv::extraction::test {
namespace {

PromptConceptCandidate concept_of(std::string id, std::string name, double importance,
                                  std::vector<std::string> aliases = {}, std::string description = "d") {
  return {{std::move(id), std::move(name), std::move(description)}, std::move(aliases), importance};
}

// `count` unnamed concepts of `description_bytes` each, importance rising with the index.
std::vector<PromptConceptCandidate> many(int count, std::size_t description_bytes) {
  std::vector<PromptConceptCandidate> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(concept_of("c" + std::to_string(i), "zz " + std::to_string(i), i, {},
                             std::string(description_bytes, 'x')));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<llm::LlmConceptSummary>& chosen) {
  std::vector<std::string> out;
  for (const auto& summary : chosen) out.push_back(summary.concept_id);
  return out;
}

struct BudgetCase {
  const char* what;
  std::vector<PromptConceptCandidate> candidates;
  std::string source;
  std::size_t budget;
  std::vector<std::string> expected_prefix;
  std::size_t expected_count;
};

TEST(PromptConceptBudget, SourceNamedFirstThenImportanceWithinTheBudget) {
  const std::size_t one = prompt_concept_bytes({"a", "Apple", "d"});
  const std::vector<BudgetCase> cases{
      {"a named concept outranks a more important one",
       {concept_of("b", "Banana", 9.0), concept_of("a", "Apple", 0.1)}, "I ate an apple.", one, {"a"}, 1},
      {"unnamed concepts follow by importance",
       {concept_of("low", "Low", 0.1), concept_of("mid", "Mid", 0.5), concept_of("top", "Top", 0.9)},
       "nothing here", 10 * one, {"top", "mid", "low"}, 3},
      {"an alias names its concept, hyphens read as spaces",
       {concept_of("x", "Other", 9.0), concept_of("ml", "Learning Machines", 0.0, {"machine-learning"})},
       "Notes on Machine Learning today", 10 * one, {"ml", "x"}, 2},
      {"a name inside a longer word names nothing",
       {concept_of("g", "Graph", 0.1), concept_of("t", "Tree", 0.2)}, "two paragraphs", 10 * one, {"t", "g"}, 2},
      {"a name is found past an earlier partial occurrence, symbols included",
       {concept_of("x", "Other", 9.0), concept_of("sp", "Spaced Practice", 0.0), concept_of("cpp", "C++", 0.0)},
       "spaced out, then spaced practice in C++", 10 * one, {"cpp", "sp", "x"}, 3},
      {"a concept too large is skipped and smaller ones still fit",
       {concept_of("big", "Big", 9.0, {}, std::string(500, 'x')), concept_of("s", "Small", 0.1)}, "", one + 100,
       {"s"}, 1},
      {"64 KB holds only as many concepts as fit",
       many(2000, 100), "", kPromptConceptBudgetBytes, {"c1999", "c1998"},
       kPromptConceptBudgetBytes / prompt_concept_bytes({"c1999", "zz 1999", std::string(100, 'x')})},
      {"no concepts, empty prompt list", {}, "Apple", kPromptConceptBudgetBytes, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = ids(choose_prompt_concepts(c.candidates, c.source, c.budget));
    ASSERT_EQ(chosen.size(), c.expected_count);
    ASSERT_GE(chosen.size(), c.expected_prefix.size());
    EXPECT_EQ(std::vector(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(c.expected_prefix.size())),
              c.expected_prefix);
    std::size_t used = 0;
    for (const auto& summary : choose_prompt_concepts(c.candidates, c.source, c.budget)) {
      used += prompt_concept_bytes(summary);
    }
    EXPECT_LE(used, c.budget);
  }
}

}  // namespace
}  // namespace qv::extraction::test
