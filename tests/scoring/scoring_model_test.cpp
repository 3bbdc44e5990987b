/*
 * Checks the scoring arithmetic and its value types without a database. Weighted log ages are
 * turned into a retrieval strength B, B goes through a logistic curve, and the result is added to
 * the weighted storage strength and a surprise bonus to give the importance kept on a score.
 * Expected numbers are worked out by hand instead of being taken from the code under test. Much of
 * the rest fixes which error is reported when several values are bad, because callers see only the
 * first one.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoring/domain/activation.hpp"
#include "scoring/domain/concept_score.hpp"

namespace qv::scoring {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Builds a score in which only storage and surprise vary. The record goes through the normal
// validation, so a storage value it refuses throws here.
ConceptScore score_of(double storage, SurpriseLevel surprise) {
  return ConceptScore::from_record(ConceptScoreRecord{"c", storage, 0.0, {}, false, 1, {}}, surprise).value();
}

// Pages written by hand or by other tools say "low" or "HIGH"; every reader
// takes them as the level, and the level's own form is what is written back.
TEST(SurpriseLevelText, IsReadInAnyCaseAndWrittenInItsOwnForm) {
  // An empty level means the text must be refused. " MEDIUM\n" shows that surrounding white space
  // is dropped, while "lowest" and "very high" show that the whole text must be a level and not
  // merely contain one.
  const struct {
    const char* text;
    std::optional<SurpriseLevel> level;
  } cases[] = {
      {"High", SurpriseLevel::High}, {"low", SurpriseLevel::Low}, {" MEDIUM\n", SurpriseLevel::Medium},
      {"hIgH", SurpriseLevel::High}, {"lowest", std::nullopt},    {"", std::nullopt},
      {"very high", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = SurpriseLevel::try_from_str(c.text);
    if (c.level) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.level) << c.text;
      // For readable text the fallback agrees with the strict parser.
      EXPECT_EQ(SurpriseLevel::fallback_from_str(c.text), *c.level) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The message quotes the text as it was given.
      EXPECT_EQ(parsed.error().message(), std::string("unknown surprise level '") + c.text + "'");
      // The fallback has no error to return: unknown text becomes Medium, which is worth a bonus
      // of 0.5 and not zero.
      EXPECT_EQ(SurpriseLevel::fallback_from_str(c.text), SurpriseLevel::Medium) << c.text;
    }
  }
  EXPECT_EQ(SurpriseLevel(SurpriseLevel::Low).as_str(), "Low");
}

// Values worked out by hand: B = ln(sum of w * max(t, 0.001)^-d).
TEST(RetrievalStrength, MatchesHandComputedValues) {
  // Each pair is the age in days followed by the log's weight. An unset expected value means that
  // the call succeeds but there is no strength to report, which is different from an error.
  struct Case {
    const char* what;
    std::vector<ElapsedWeight> pairs;
    double decay;
    std::optional<double> expected;
  };
  // With no logs, or with weights that add up to zero, the logarithm would be minus infinity, so
  // the result has to be empty instead. The weight -0.0 is accepted because it is not below zero.
  // The floor on the age keeps the power finite: at 0.001 days and decay 0.5 a weight of 0.04
  // becomes about 1.265.
  const Case cases[] = {
      {"one log of weight 1 a day old is ln 1 for any decay", {{1.0, 1.0}}, 0.5, 0.0},
      {"the same with another decay", {{1.0, 1.0}}, 2.75, 0.0},
      // 0.25 * 4^-0.5 + 0.05 * 1^-0.5 = 0.125 + 0.05
      {"two logs add before the logarithm", {{4.0, 0.25}, {1.0, 0.05}}, 0.5, std::log(0.175)},
      // 0.1 * 2^-1 = 0.05
      {"decay one halves at two days", {{2.0, 0.1}}, 1.0, std::log(0.05)},
      // A log stamped after the evaluation time counts as 0.001 days: 0.04 * 0.001^-0.5
      {"a future log counts as a thousandth of a day", {{-0.5, 0.04}}, 0.5, std::log(0.04 / std::sqrt(0.001))},
      {"zero age counts the same", {{0.0, 0.04}}, 0.5, std::log(0.04 / std::sqrt(0.001))},
      {"no logs give none", {}, 0.5, std::nullopt},
      {"weights of zero give none", {{1.0, 0.0}, {3.0, -0.0}}, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto strength = derive_retrieval_strength(c.pairs, c.decay);
    ASSERT_TRUE(strength) << c.what << ": " << strength.error().message();
    // Must hold before the value is read below, where the first star opens the result and the
    // second the optional.
    ASSERT_EQ(strength->has_value(), c.expected.has_value()) << c.what;
    if (c.expected) {
      EXPECT_NEAR(**strength, *c.expected, 1e-12) << c.what;
    }
  }
  // Pins the logarithm to a literal, so the expected value does not rest on std::log alone.
  EXPECT_NEAR(std::log(0.175), -1.742969305058623, 1e-12);
}

TEST(RetrievalStrength, RefusesBadPairsInOrder) {
  // Pairs are checked in sequence, and one bad pair refuses the whole list: in the last row the
  // first pair is fine and the second still fails the call.
  const std::pair<std::vector<ElapsedWeight>, const char*> cases[] = {
      {{{1.0, -0.01}}, "retrieval weight must be a finite non-negative number"},
      {{{1.0, kNaN}}, "retrieval weight must be a finite non-negative number"},
      {{{1.0, kInf}}, "retrieval weight must be a finite non-negative number"},
      {{{kInf, 0.5}}, "elapsed days must be finite"},
      {{{kNaN, -1.0}}, "retrieval weight must be a finite non-negative number"},  // the weight is checked first
      {{{1.0, 0.5}, {kNaN, 0.5}}, "elapsed days must be finite"},
  };
  for (const auto& [pairs, message] : cases) {
    auto strength = derive_retrieval_strength(pairs, 0.5);
    ASSERT_FALSE(strength) << message;
    // Compares the kind of the error as well as its text.
    EXPECT_EQ(strength.error(), shared::DomainError::validation(message));
  }
}

// importance = w_r * logistic(B) + w_s * storage + bonus, worked out by hand.
TEST(Importance, MatchesHandComputedValues) {
  const auto weights = ImportanceWeights::try_new(0.6, 0.3).value();
  struct Case {
    const char* what;
    double storage;
    SurpriseLevel surprise;
    std::optional<double> strength;
    ImportanceBreakdown expected;
  };
  // Expected values are retrieval, storage, surprise and total. In the first row 0.6 * 0.5 + 0.3 *
  // 0.5 + 1.0 = 1.45. The second uses logistic(ln x) = x / (1 + x), which gives 0.0894 + 0.075 +
  // 0.5, about 0.6644. An unset strength adds 0 and must not be treated as a B of zero, which
  // would add 0.3.
  const Case cases[] = {
      // logistic(0) = 0.5
      {"B of zero", 0.5, SurpriseLevel::High, 0.0, {0.3, 0.15, 1.0, 1.45}},
      // logistic(ln 0.175) = 0.175 / 1.175
      {"B of ln 0.175",
       0.25,
       SurpriseLevel::Medium,
       std::log(0.175),
       {0.6 * 0.175 / 1.175, 0.075, 0.5, 0.6643617021276595}},
      {"no retrieval strength leaves storage and surprise",
       2.0,
       SurpriseLevel::Medium,
       std::nullopt,
       {0.0, 0.6, 0.5, 1.1}},
      {"nothing at all is zero", 0.0, SurpriseLevel::Low, std::nullopt, {0.0, 0.0, 0.0, 0.0}},
      {"storage grows without bound", 100.0, SurpriseLevel::Low, std::nullopt, {0.0, 30.0, 0.0, 30.0}},
  };
  for (const auto& c : cases) {
    const auto breakdown = importance_breakdown(score_of(c.storage, c.surprise), c.strength, weights);
    ASSERT_TRUE(breakdown) << c.what;
    EXPECT_NEAR(breakdown->retrieval, c.expected.retrieval, 1e-12) << c.what;
    EXPECT_NEAR(breakdown->storage, c.expected.storage, 1e-12) << c.what;
    // Compared exactly, because the bonus is a constant for each level and involves no rounding.
    EXPECT_EQ(breakdown->surprise, c.expected.surprise) << c.what;
    EXPECT_NEAR(breakdown->total, c.expected.total, 1e-12) << c.what;
  }
}

TEST(Importance, RecalculationStampsTheScoreOnlyOnSuccess) {
  const auto weights = ImportanceWeights::try_new(0.6, 0.3).value();
  auto score = score_of(1.0, SurpriseLevel::Low);
  const auto at = shared::Timestamp::from_unix_seconds(1'750'000'000);
  // 0.6 * logistic(0) + 0.3 * 1.0 = 0.3 + 0.3, with no bonus for Low.
  EXPECT_NEAR(recalculate_cached_importance(score, 0.0, weights, at).value(), 0.6, 1e-12);
  EXPECT_NEAR(score.record().cached_importance, 0.6, 1e-12);
  EXPECT_EQ(score.record().cached_at, at);
  EXPECT_EQ(score.record().updated_at, at);

  // The later time makes a partial update visible: if the stamp were written before the strength
  // is checked, cached_at would move by an hour.
  auto refused = recalculate_cached_importance(score, kNaN, weights, at + std::chrono::hours(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "retrieval strength must be finite");
  EXPECT_EQ(score.record().cached_at, at);

  // The settings bound the weights to 1.0; the type itself does not.
  auto overflowed = importance_breakdown(score_of(std::numeric_limits<double>::max(), SurpriseLevel::Low), std::nullopt,
                                         ImportanceWeights::try_new(0.0, 2.0).value());
  // The largest double times 2.0 is infinite although each factor passes its own check, so the sum
  // has to be checked again.
  ASSERT_FALSE(overflowed);
  EXPECT_EQ(overflowed.error(), shared::DomainError::validation("cached importance must be finite"));
}

TEST(ScoreValues, ValidateInTheirOrder) {
  struct Case {
    ConceptScoreRecord record;
    const char* message;
  };
  // The second record is bad in three fields, and only the storage strength is reported, since
  // checking stops at the first fault. Within one field the test for being finite comes before the
  // one for the sign.
  const Case cases[] = {
      {{"c", kNaN, 0.0, {}, false, 0, {}}, "storage strength must be finite"},
      {{"c", -1.0, kNaN, {}, false, -1, {}}, "storage strength must be >= 0"},
      {{"c", 0.0, kInf, {}, false, 0, {}}, "cached importance must be finite"},
      {{"c", 0.0, 0.0, {}, false, -1, {}}, "token count must be >= 0"},
  };
  for (const auto& c : cases) {
    auto score = ConceptScore::from_record(c.record, SurpriseLevel::Low);
    ASSERT_FALSE(score) << c.message;
    EXPECT_EQ(score.error(), shared::DomainError::validation(c.message));
  }
  // Comparing -0.0 with zero finds them equal, so the lower bound holds. Importance has no lower
  // bound; it only has to be finite.
  EXPECT_TRUE(ConceptScore::from_record({"c", -0.0, -3.0, {}, false, 0, {}}, SurpriseLevel::Low))
      << "negative zero storage and a negative importance pass";

  EXPECT_TRUE(ImportanceWeights::try_new(-0.0, 0.0));
  // The retrieval weight is checked completely before the storage weight is looked at, as the row
  // with -0.1 and NaN shows.
  const std::pair<std::pair<double, double>, const char*> weights[] = {
      {{kNaN, -1.0}, "retrieval weight must be finite"},
      {{-0.1, kNaN}, "retrieval weight must be >= 0"},
      {{0.5, kNaN}, "storage weight must be finite"},
      {{0.5, -2.0}, "storage weight must be >= 0"},
  };
  for (const auto& [values, message] : weights) {
    auto built = ImportanceWeights::try_new(values.first, values.second);
    ASSERT_FALSE(built) << message;
    EXPECT_EQ(built.error(), shared::DomainError::validation(message));
  }
  // The NaN weight goes along with every decay, so a weight error would surface if the order of
  // the checks changed.
  for (const double decay : {0.0, -0.5, kInf, kNaN}) {
    auto parameters = ScoringParameters::from_settings(decay, kNaN, 0.3);
    ASSERT_FALSE(parameters) << decay;
    EXPECT_EQ(parameters.error(), shared::DomainError::validation("act-r decay must be a finite positive number"))
        << "the decay is checked before the weights";
  }
  // A decay may be as small as one likes while it is above zero, and the weights may sit on either
  // end, 0.0 and 1.0.
  EXPECT_TRUE(ScoringParameters::from_settings(1e-9, 0.0, 1.0));
}

TEST(ScoringTexts, AreMatchedExactly) {
  EXPECT_EQ(SurpriseLevel::try_from_str("High").value(), SurpriseLevel::High);
  EXPECT_EQ(SurpriseLevel::try_from_str("Low").value().bonus(), 0.0);
  // Surprise words are read in any case (SurpriseLevelText); event types are stored texts, read exactly.
  EXPECT_EQ(SurpriseLevel::fallback_from_str("Low"), SurpriseLevel::Low);

  // The columns are stored text, kind, retrieval weight and storage increment. Viewed is the only
  // kind where the two numbers differ: a view counts towards retrieval but adds nothing to
  // storage.
  const std::tuple<const char*, ReferenceEventType, double, double> kinds[] = {
      {"Mentioned", ReferenceEventType::Mentioned, 0.05, 0.05},
      {"CrossSourceMentioned", ReferenceEventType::CrossSourceMentioned, 0.15, 0.15},
      {"Annotated", ReferenceEventType::Annotated, 0.25, 0.25},
      {"Linked", ReferenceEventType::Linked, 0.1, 0.1},
      {"Queried", ReferenceEventType::Queried, 0.15, 0.15},
      {"Viewed", ReferenceEventType::Viewed, 0.04, 0.0},
      {"RevisionRequested", ReferenceEventType::RevisionRequested, 0.25, 0.25},
      {"RevisionApplied", ReferenceEventType::RevisionApplied, 0.15, 0.15},
  };
  for (const auto& [text, type, weight, increment] : kinds) {
    const auto parsed = ReferenceEventType::try_from_str(text).value();
    EXPECT_EQ(parsed, type) << text;
    EXPECT_EQ(parsed.as_str(), text);
    EXPECT_EQ(parsed.retrieval_weight(), weight) << text;
    EXPECT_EQ(parsed.storage_increment(), increment) << text;
  }
  // The camel-case form used in requests is not accepted here. Unknown stored text counts as an
  // infrastructure error, unlike a bad value, which is a validation error.
  EXPECT_EQ(ReferenceEventType::try_from_str("viewed").error(),
            shared::DomainError::infrastructure("unknown reference event type 'viewed'"));
  // The weight of a view halves twice and then drops to zero instead of shrinking forever. An
  // argument of 0 gives the same 0.04 as the call without one.
  const double viewed[] = {0.04, 0.02, 0.01, 0.0, 0.0};
  for (int n = 0; n < 5; ++n) EXPECT_EQ(ReferenceEventType(ReferenceEventType::Viewed).retrieval_weight(n), viewed[n]);
}

TEST(TokenCount, CountsCharactersNotBytes) {
  // These results fit a quarter of the characters of name and description together, rounded up,
  // with a minimum of 1: 6 characters give 2 and 9 give 3. Counted in bytes, the four Japanese
  // characters would be 12 and give 3.
  EXPECT_EQ(concept_token_count("ab", std::nullopt), 1);
  EXPECT_EQ(concept_token_count("", std::nullopt), 1);
  EXPECT_EQ(concept_token_count("abc", "def"), 2);
  EXPECT_EQ(concept_token_count("\u3042\u3044\u3046\u3048", std::nullopt), 1) << "four characters of three bytes";
  EXPECT_EQ(concept_token_count("abcd", "efgh1"), 3);
}

}  // namespace
}  // namespace qv::scoring
