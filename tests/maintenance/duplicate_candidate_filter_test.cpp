/*
 * Checks how pairs of concepts are normalised, scored and chosen, on plain values with no database
 * or judge. Names are compared by Jaro-Winkler and tags by their overlap, and the two are added by
 * weight. Guards on name length and on disjoint tags drop a pair before it is scored, and the best
 * top_k pairs come back in descending order. Since pairs and weights refuse values out of range,
 * the score has to be limited before a pair is built from it.
 */
#include "maintenance/domain/duplicate_candidate_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qv::maintenance {
namespace {

ConceptSummary concept_named(std::string id, std::string name, std::vector<std::string> tags = {}) {
  return ConceptSummary{std::move(id), std::move(name), std::move(tags), std::nullopt, knowledge::ConceptLevel::Idea};
}

// Calling value() means the defaults and any weights passed here must be valid; refused ones are
// tested through try_new directly.
DupeFilterWeights weights(double name = 0.7, double tags = 0.3) {
  return DupeFilterWeights::try_new(name, tags).value();
}

std::vector<CandidatePair> run(const std::vector<ConceptSummary>& concepts, std::uint32_t top_k = 200,
                               const DupeFilterWeights& w = weights()) {
  return AlgorithmicDuplicateCandidateFilter{}.filter(concepts, w, top_k);
}

// For MARTHA and MARHTA all six characters match with one transposition: Jaro is (1 + 1 + 5/6) / 3
// = 0.9444, and the prefix of 3 adds 0.3 * 0.0556, giving 0.9611. For the Japanese pair two of
// three characters match: 0.7778 plus 0.2 * 0.2222 is 0.8222, which a comparison of bytes would
// miss.
TEST(DuplicateCandidateFilterTest, JaroWinklerFollowsTheClassicDefinition) {
  const struct {
    const char* left;
    const char* right;
    double expected;
  } cases[] = {
      {"abcd", "abce", 0.8833333333333333},      // Jaro 0.8333..., prefix 3
      {"MARTHA", "MARHTA", 0.9611111111111111},  // one transposition
      {"", "", 1.0},
      {"", "a", 0.0},
      {"abc", "xyz", 0.0},
      {"ab", "ba", 0.0},                         // window 0: nothing matches out of place
      {"日本語", "日本人", 0.8222222222222222},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(jaro_winkler(c.left, c.right), c.expected, 1e-12) << c.left << " / " << c.right;
  }
  // Below 0.7 the prefix brings nothing.
  EXPECT_DOUBLE_EQ(jaro_winkler("abcdefgh", "abzzzzzz"), jaro_winkler("abzzzzzz", "abcdefgh"));
  // Two of eight characters match, so Jaro is (0.25 + 0.25 + 1) / 3 = 0.5.
  EXPECT_LT(jaro_winkler("abcdefgh", "abzzzzzz"), 0.7);
}

TEST(DuplicateCandidateFilterTest, NormalizationFoldsWidthAndSpaceButNotCase) {
  EXPECT_EQ(normalize_text("\xEF\xBC\xA1\xEF\xBC\xA9"), "AI");  // U+FF21 U+FF29
  EXPECT_NE(normalize_text("ai"), normalize_text("AI"));
  // The ideographic space and the tab between the words collapse into one plain space, and both
  // ends are trimmed.
  EXPECT_EQ(normalize_text("  spaced\u3000\t repetition \n"), "spaced repetition");
  // Tags are trimmed and blank ones dropped, but case still separates them, so four inputs leave
  // three tags.
  const auto concept_record =
      NormalizedConcept::from_summary(concept_named("x", "X", {" Memory ", "memory", "  ", "Study"}));
  EXPECT_EQ(concept_record.normalized_tags, (std::unordered_set<std::string>{"Memory", "memory", "Study"}));

  const auto pairs = run(
      {concept_named("full", "\xEF\xBC\xA1\xEF\xBC\xA9"), concept_named("ascii", "AI"), concept_named("lower", "ai")});
  // The full-width and the ASCII name become equal, and two concepts without tags count as equal
  // in tags, so the score is 0.7 + 0.3. Only the front is checked because pairs with the
  // lower-case name may follow it.
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front().concept_id_a(), "ascii");
  EXPECT_EQ(pairs.front().concept_id_b(), "full");
  EXPECT_DOUBLE_EQ(pairs.front().similarity(), 1.0);
}

// The length cases sit on either side of the limit, one character apart. The last case shares one
// tag out of three distinct ones, so the score is 0.7 * 0.8833 + 0.3 / 3 = 0.7183.
TEST(DuplicateCandidateFilterTest, GuardsDecideWhichPairsAreScored) {
  const std::string three = "abc";
  const struct {
    const char* label;
    ConceptSummary left;
    ConceptSummary right;
    std::optional<double> similarity;  // nothing: skipped
  } cases[] = {
      {"3 and 15 characters: skipped", concept_named("a", three), concept_named("b", three + std::string(12, 'x')),
       std::nullopt},
      {"3 and 14 characters: compared", concept_named("a", three), concept_named("b", three + std::string(11, 'x')),
       0.7 * jaro_winkler(three, three + std::string(11, 'x')) + 0.3},
      // Jaro-Winkler of these names lies just below 0.92 and just above it.
      {"disjoint tags, names below 0.92: skipped", concept_named("a", "abcdefghij", {"t1"}),
       concept_named("b", "abcdefgzzz", {"t2"}), std::nullopt},
      {"disjoint tags, names at or above 0.92: tag similarity 0", concept_named("a", "abcdefghijklmnop", {"t1"}),
       concept_named("b", "abcdefghijklmnoz", {"t2"}), 0.7 * jaro_winkler("abcdefghijklmnop", "abcdefghijklmnoz")},
      {"one side without tags: no guard, tag similarity 0", concept_named("a", "abcd", {"t1"}),
       concept_named("b", "abce"), 0.7 * 0.8833333333333333},
      {"shared tag of two: Jaccard 1/3", concept_named("a", "abcd", {"t1", "t2"}),
       concept_named("b", "abce", {"t2", "t3"}), 0.7 * 0.8833333333333333 + 0.3 / 3},
  };
  // These keep the table honest: the names score 0.88 and 0.975, one on each side of the 0.92
  // limit. If a change to jaro_winkler moved either across it, the disjoint-tag cases would no
  // longer test what their labels say.
  ASSERT_LT(jaro_winkler("abcdefghij", "abcdefgzzz"), 0.92);
  ASSERT_GE(jaro_winkler("abcdefghijklmnop", "abcdefghijklmnoz"), 0.92);
  for (const auto& c : cases) {
    const auto pairs = run({c.left, c.right});
    if (!c.similarity) {
      EXPECT_TRUE(pairs.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(pairs.size(), 1u) << c.label;
    EXPECT_NEAR(pairs[0].similarity(), *c.similarity, 1e-12) << c.label;
  }
}

TEST(DuplicateCandidateFilterTest, ScoresAboveOneAreLimitedSoThePairIsKept) {
  // Identical names and tags with weights summing to 1.01.
  const auto pairs =
      run({concept_named("a", "Memory", {"m"}), concept_named("b", "Memory", {"m"})}, 10, weights(0.5, 0.51 - 1e-12));
  // The raw score would be just under 1.01. CandidatePair refuses a similarity above 1, so without
  // the limit the best possible match would be the one that gets lost.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].similarity(), 1.0);
  EXPECT_EQ(
      duplicate_pair_similarity(NormalizedConcept::from_summary(concept_named("a", "X", {"m"})),
                                NormalizedConcept::from_summary(concept_named("b", "X", {"m"})), weights(0.5, 0.505)),
      1.0);
}

TEST(DuplicateCandidateFilterTest, KeepsTheBestTopKWithTiesBrokenByIds) {
  // Six concepts of one name: every pair scores 1.0, so only the ids decide.
  std::vector<ConceptSummary> concepts;
  for (const char* id : {"c", "a", "f", "b", "e", "d"}) concepts.push_back(concept_named(id, "Same"));
  // Fifteen pairs tie and three are kept. Ties go to the greater first id and then the greater
  // second id, hence e-f, d-f, d-e.
  const auto pairs = run(concepts, 3);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].concept_id_a() + "-" + pairs[0].concept_id_b(), "e-f");
  EXPECT_EQ(pairs[1].concept_id_a() + "-" + pairs[1].concept_id_b(), "d-f");
  EXPECT_EQ(pairs[2].concept_id_a() + "-" + pairs[2].concept_id_b(), "d-e");

  // The result does not depend on the input order.
  std::vector<ConceptSummary> mixed = {concept_named("a", "abcd"), concept_named("b", "abce"),
                                       concept_named("c", "abcf"), concept_named("d", "zzzz"),
                                       concept_named("e", "abcd")};
  // The pair a-e scores 1.0, and five pairs tie at 0.7 * 0.8833 + 0.3 = 0.9183 for the three
  // places left. The cut falls inside a tie, where a dependence on input order would show.
  const auto expected = run(mixed, 4);
  // The fixed seed makes a failing order repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(mixed.begin(), mixed.end(), random);
    EXPECT_EQ(run(mixed, 4), expected);
  }
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end(), std::greater<>{}));
}

TEST(DuplicateCandidateFilterTest, NothingToPairGivesNothing) {
  EXPECT_TRUE(run({concept_named("a", "Memory")}).empty());
  // A top_k of 0 is valid and keeps nothing, even for identical names.
  EXPECT_TRUE(run({concept_named("a", "Memory"), concept_named("b", "Memory")}, 0).empty());
}

// Each weight is checked before the sum: -0.1 and 1.1 add up to 1.0, yet the name weight is
// refused. The last case shows that the message prints the exact double, so 0.1 + 0.2 does not
// appear as 0.3.
TEST(DuplicateCandidateFilterTest, WeightsAndPairsRefuseValuesOutOfRange) {
  const struct {
    double name;
    double tags;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0.5, 0.505, nullptr},
      {0.7, 0.3, nullptr},
      {0.5, 0.52, "dupe_filter weights must sum to 1.0 +/- 0.01, got 1.02"},
      {-0.1, 1.1, "dupe_filter.weights.name must be within 0.0..=1.0, got -0.1"},
      {0.5, 1.5, "dupe_filter.weights.tags must be within 0.0..=1.0, got 1.5"},
      {std::nan(""), 0.3, "dupe_filter.weights.name must be within 0.0..=1.0, got NaN"},
      {0.1, 0.2, "dupe_filter weights must sum to 1.0 +/- 0.01, got 0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto result = DupeFilterWeights::try_new(c.name, c.tags);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << " " << c.tags;
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_TRUE(result.error().is_validation());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }

  // The ids are put in order when the pair is built, so a pair is the same whichever way round it
  // is given.
  const auto pair = CandidatePair::try_new("zeta", "alpha", 0.5).value();
  EXPECT_EQ(pair.concept_id_a(), "alpha");
  EXPECT_EQ(CandidatePair::try_new("ab", "abc", 0.5)->concept_id_a(), "ab");  // a proper prefix sorts first
  EXPECT_EQ(CandidatePair::try_new("a", "a", 0.5).error().message(), "duplicate candidate pair cannot refer to itself");
  EXPECT_EQ(CandidatePair::try_new("a", "b", 1.2).error().message(),
            "duplicate candidate similarity must be between 0 and 1, got 1.2");
  // NaN compares false with both bounds, so the range check has to be written in a way that
  // refuses it.
  EXPECT_FALSE(CandidatePair::try_new("a", "b", std::nan("")).has_value());
}

}  // namespace
}  // namespace qv::maintenance
