/*
 * Checks how concepts are chosen for a core set with a token budget. Scores are built from small
 * entries, the rebuild walks them by falling importance and takes what still fits, and it writes
 * the membership flag and time into the caller's list while returning the chosen ids and a new
 * registry record. A budget below one is refused before anything is changed.
 */
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "scoring/domain/core_registry.hpp"

namespace qv::scoring {
namespace {

using shared::Timestamp;

struct Entry {
  const char* id;
  double importance;
  std::int64_t tokens;
};

// The scores start outside the core and without times, so a flag or time seen afterwards was set
// by the rebuild.
std::vector<ConceptScore> scores_of(std::initializer_list<Entry> entries) {
  std::vector<ConceptScore> scores;
  for (const auto& e : entries) {
    scores.push_back(
        ConceptScore::from_record({e.id, 0.0, e.importance, {}, false, e.tokens, {}}, SurpriseLevel::Low).value());
  }
  return scores;
}

// The 999 used tokens are deliberately unrelated to the entries: the rebuild has to count afresh,
// not add to the old figure.
CoreRegistryRecord budget(std::int64_t tokens) {
  return {1, tokens, 999, Timestamp::from_unix_seconds(1)};
}

// The greedy walk at the edges of the budget.
TEST(CoreRebuild, SelectsGreedilyWithinTheBudget) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::int64_t budget;
    std::initializer_list<Entry> scores;
    std::vector<std::string> core;
    std::int64_t used;
  };
  // In the first case 80 is taken, 80 + 30 = 110 is over 100 and skipped, and 80 + 20 = 100 fits.
  // With negative zero, "zero" precedes "negz" against their id order, so -0.0 ranks below 0.0 and
  // is not a tie. At the largest budget, adding 1 would overflow, yet 0 tokens still fit.
  const Case cases[] = {
      {"a skipped concept lets a later, smaller one in",
       100,
       {{"a", 0.9, 80}, {"b", 0.8, 30}, {"c", 0.7, 20}},
       {"a", "c"},
       100},
      {"exactly the budget fits", 50, {{"a", 0.5, 20}, {"b", 0.4, 30}}, {"a", "b"}, 50},
      {"one token over does not", 49, {{"a", 0.5, 20}, {"b", 0.4, 30}}, {"a"}, 20},
      {"zero tokens enter a used-up budget", 10, {{"a", 0.9, 10}, {"z", 0.1, 0}, {"b", 0.5, 1}}, {"a", "z"}, 10},
      {"equal importance goes by id, alpha before beta", 5, {{"beta", 0.5, 5}, {"alpha", 0.5, 5}}, {"alpha"}, 5},
      {"a prefix id comes first", 5, {{"ab", 0.5, 5}, {"a", 0.5, 5}}, {"a"}, 5},
      {"order is by importance, not by list position", 100, {{"low", 0.1, 1}, {"high", 0.9, 1}}, {"high", "low"}, 2},
      {"negative importance sorts below zero",
       100,
       {{"neg", -0.5, 1}, {"zero", 0.0, 1}, {"negz", -0.0, 1}},
       {"zero", "negz", "neg"},
       3},
      {"a sum that would overflow is no member",
       kMax,
       {{"a", 0.9, kMax}, {"b", 0.8, 1}, {"c", 0.7, 0}},
       {"a", "c"},
       kMax},
      {"nothing to choose from", 1, {}, {}, 0},
  };
  const auto at = Timestamp::from_unix_seconds(1'800'000'000);
  for (const auto& c : cases) {
    auto scores = scores_of(c.scores);
    const auto outcome = rebuild_core_membership(scores, budget(c.budget), at);
    ASSERT_TRUE(outcome) << c.what;
    // Compared as a sequence: the ids come in the order they were chosen, not in list order.
    EXPECT_EQ(outcome->core_concept_ids, c.core) << c.what;
    EXPECT_EQ(outcome->registry, (CoreRegistryRecord{1, c.budget, c.used, at})) << c.what;
    for (const auto& score : scores) {
      const bool member = std::ranges::find(c.core, score.record().concept_id) != c.core.end();
      EXPECT_EQ(score.record().is_core, member) << c.what << ": " << score.record().concept_id;
      // Concepts left out get the new time too.
      EXPECT_EQ(score.record().updated_at, at);
    }
    EXPECT_EQ(scores.size(), c.scores.size()) << "the list itself keeps its order";
    if (!scores.empty()) {
      // The ranking must not sort the caller's vector; in the "low", "high" case "low" has to stay
      // in front.
      EXPECT_EQ(scores.front().record().concept_id, c.scores.begin()->id);
    }
  }
}

TEST(CoreRebuild, ABudgetBelowOneChangesNothing) {
  for (const std::int64_t tokens : {0, -1}) {
    auto scores = scores_of({{"a", 0.9, 1}});
    // Membership and time 5 are set first, so that a rebuild at time 9 that cleared or stamped
    // anything before checking the budget would show.
    scores.front().set_core(true, Timestamp::from_unix_seconds(5));
    const auto outcome = rebuild_core_membership(scores, budget(tokens), Timestamp::from_unix_seconds(9));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), shared::DomainError::validation("core budget must be > 0"));
    EXPECT_TRUE(scores.front().record().is_core);
    EXPECT_EQ(scores.front().record().updated_at, Timestamp::from_unix_seconds(5));
  }
}

}  // namespace
}  // namespace qv::scoring
