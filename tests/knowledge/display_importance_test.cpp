/*
 * Tests the importance a concept is shown with during a local day, and the rule that finds where
 * that day starts. The fixture records uses through update_concept_score into the database that
 * SqliteDayScoreReader reads, and the calculation is then asked for the value at noon of today.
 * Uses before the day's start count towards the value and later ones do not, so the tests place
 * each use by its distance from day_start_.
 */
#include "knowledge/commands/display_importance.hpp"
#include "read_model_fixture.hpp"
#include "scoring/application/calculate_score.hpp"
#include "scoring/infrastructure/scoring_statements.hpp"
#include "scoring/infrastructure/sqlite_day_score_reader.hpp"

namespace qv::knowledge::commands {
namespace {

using test::at;
using test::cid;

// Each case turns an instant into the start of its local day and compares it in UTC. Tokyo is nine
// hours ahead, so 03:00Z on the 15th is local noon and the day began at 15:00Z on the 14th. An
// instant exactly at midnight belongs to the new day, and one millisecond earlier to the day
// before.
TEST(LocalDayStartTest, MidnightOfTheLocalDayAlsoAcrossClockChanges) {
  const struct {
    const char* zone;
    const char* now;
    const char* day_start;
  } cases[] = {
      {"Asia/Tokyo", "2026-12-15T03:00:00Z", "2026-12-14T15:00:00+00:00"},
      {"Asia/Tokyo", "2026-12-14T15:00:00Z", "2026-12-14T15:00:00+00:00"},
      {"Asia/Tokyo", "2026-12-14T14:59:59.999Z", "2026-12-13T15:00:00+00:00"},
      {"UTC", "1969-07-20T20:17:40Z", "1969-07-20T00:00:00+00:00"},
      // The clock went from 23:59:59 to 01:00:00: the day began at the change.
      {"America/Sao_Paulo", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00+00:00"},
      // The clock went back from 01:00 to 00:00: the second midnight counts.
      {"America/Havana", "2024-11-03T12:00:00Z", "2024-11-03T05:00:00+00:00"},
      // Even during the first hour after the first midnight.
      {"America/Havana", "2024-11-03T04:30:00Z", "2024-11-03T05:00:00+00:00"},
      {"America/Havana", "2024-11-03T03:59:59Z", "2024-11-02T04:00:00+00:00"},
  };
  for (const auto& c : cases) {
    // The result may lie after the given instant: 04:30Z in Havana is 00:30 before the clock goes
    // back, yet the start expected is 05:00Z.
    auto start = local_day_start(at(c.now), c.zone);
    ASSERT_TRUE(start.has_value()) << c.zone << " " << c.now << ": " << start.error().message();
    EXPECT_EQ(start->to_string(), c.day_start) << c.zone << " " << c.now;
  }
}

class DisplayImportanceTest : public test::ReadModelWorkspace {
 protected:
  DisplayImportanceTest() {
    // Noon of the current local day (the computation reads the system zone).
    day_start_ = local_day_start(shared::Timestamp::now()).value();
    noon_ = day_start_ + std::chrono::hours(12);
  }

  void use(const std::string& id, scoring::ReferenceEventType type, shared::Timestamp when) {
    auto done = scoring::update_concept_score(database_, {cid(id), when, type}, parameters_);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  // A failed calculation and a concept without a score row both come back as nullopt, but the
  // first also records a test failure.
  std::optional<double> display(const std::string& id, std::string_view surprise = "Medium") {
    auto value = calculate_display_importance(day_scores_, cid(id), surprise, parameters_, noon_);
    EXPECT_TRUE(value.has_value()) << value.error().message();
    return value.value_or(std::nullopt);
  }
  scoring::ConceptScoreRecord score_row(const std::string& id) {
    auto connection = database_.connection().value();
    return scoring::find_score_record(connection.get(), cid(id)).value().value();
  }

  scoring::ScoringParameters parameters_ = scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3).value();
  const scoring::SqliteDayScoreReader day_scores_{database_};
  shared::Timestamp day_start_;
  shared::Timestamp noon_;
};

TEST_F(DisplayImportanceTest, TodaysUsesMoveTheCachedValueButNotTheDisplayedOne) {
  concept_row("alpha", "Alpha");
  EXPECT_FALSE(display("alpha", "not a level").has_value()) << "no score row: no value, the surprise is not read";

  use("alpha", scoring::ReferenceEventType::Mentioned, day_start_ - std::chrono::hours(30));
  use("alpha", scoring::ReferenceEventType::Annotated, day_start_ - std::chrono::hours(2));
  // Copied before today's uses, because the later updates change the stored row and the expected
  // value needs it as it was at midnight.
  const scoring::ConceptScoreRecord yesterday = score_row("alpha");
  const auto before = display("alpha");
  ASSERT_TRUE(before.has_value());

  // The expected value: the stored row as it stood at midnight, scored from there.
  auto connection = database_.connection().value();
  // Retrieval is measured at day_start_ while display() passes noon_, so the match below shows
  // that the calculation works from the start of the day and not from the moment asked for.
  const auto retrieval =
      scoring::compute_retrieval_strength(connection.get(), cid("alpha"), day_start_, parameters_.act_r_decay).value();
  const auto score = scoring::ConceptScore::from_record(yesterday, scoring::SurpriseLevel::Medium).value();
  EXPECT_DOUBLE_EQ(*before, scoring::importance_breakdown(score, retrieval, parameters_.weights).value().total);

  // Both uses are earlier than noon_, so they are left out for belonging to today, not for lying
  // in the future.
  use("alpha", scoring::ReferenceEventType::Annotated, day_start_ + std::chrono::hours(1));
  use("alpha", scoring::ReferenceEventType::Linked, day_start_ + std::chrono::hours(2));
  EXPECT_NE(score_row("alpha").cached_importance, yesterday.cached_importance);
  EXPECT_DOUBLE_EQ(display("alpha").value(), *before);
  EXPECT_DOUBLE_EQ(display("alpha", "High").value(), *before + 0.5) << "the surprise bonus is today's";
}

// A use at exactly day_start_ counts as today's, so both uses fall away. With Low giving 0.0 and
// Medium 0.5, the rest of the value is zero and the surprise bonus stands alone.
TEST_F(DisplayImportanceTest, UsesFromMidnightOnAreTakenOffStorageAndLeftOutOfRetrieval) {
  concept_row("alpha", "Alpha");
  use("alpha", scoring::ReferenceEventType::Annotated, day_start_);
  use("alpha", scoring::ReferenceEventType::Linked, day_start_ + std::chrono::minutes(5));
  EXPECT_DOUBLE_EQ(display("alpha", "Low").value(), 0.0) << "nothing before midnight: no retrieval, no storage";
  EXPECT_DOUBLE_EQ(display("alpha", "Medium").value(), 0.5);

  // Logs moved over from a merged concept can take off more than the row holds.
  sql("UPDATE concept_scores SET storage_strength = 0.01 WHERE concept_id = 'alpha'");
  // Taking today's uses off 0.01 would go below zero; the expected value stops at 0.0.
  EXPECT_DOUBLE_EQ(display("alpha", "Low").value(), 0.0);
}

TEST_F(DisplayImportanceTest, BadStoredValuesFailWithTheirStep) {
  concept_row("alpha", "Alpha");
  use("alpha", scoring::ReferenceEventType::Mentioned, day_start_ - std::chrono::hours(3));
  // With a score row present the surprise text is read, so an unknown level is an error here,
  // though it passes unnoticed for a concept without a row.
  EXPECT_EQ(calculate_display_importance(day_scores_, cid("alpha"), "quite", parameters_, noon_).error(),
            shared::DomainError::validation("unknown surprise level 'quite'"));
  // A hand-written page's "medium" is the level Medium.
  EXPECT_EQ(calculate_display_importance(day_scores_, cid("alpha"), "medium", parameters_, noon_).value(),
            calculate_display_importance(day_scores_, cid("alpha"), "Medium", parameters_, noon_).value());

  // One hour after midnight makes this one of today's uses, whose type must be known to take its
  // share off the storage strength.
  sql("INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) "
      "VALUES ('alpha', 'Dreamed', ?1, 1.0)",
      (day_start_ + std::chrono::hours(1)).to_string());
  EXPECT_EQ(calculate_display_importance(day_scores_, cid("alpha"), "Medium", parameters_, noon_).error(),
            shared::DomainError::infrastructure("unknown reference event type 'Dreamed'"));

  // The same row now sorts before the day's start as text, so it is handled as a past use: its
  // time has to be decoded, and that error replaces the one about its type.
  sql("UPDATE reference_logs SET referenced_at = '2020-garbage' WHERE event_type = 'Dreamed'");
  const auto failed = calculate_display_importance(day_scores_, cid("alpha"), "Medium", parameters_, noon_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to decode display retrieval row: "))
      << failed.error().message();
}

TEST_F(DisplayImportanceTest, AListIsValuedAsEachConceptAloneAndFailsAtItsFirstBadConcept) {
  for (const char* id : {"alpha", "beta", "gamma", "bare"}) concept_row(id, id);
  use("alpha", scoring::ReferenceEventType::Mentioned, day_start_ - std::chrono::hours(30));
  use("alpha", scoring::ReferenceEventType::Annotated, day_start_ + std::chrono::hours(1));
  use("beta", scoring::ReferenceEventType::Linked, day_start_ - std::chrono::hours(2));
  use("beta", scoring::ReferenceEventType::Queried, day_start_ - std::chrono::hours(5));
  use("gamma", scoring::ReferenceEventType::Viewed, day_start_ + std::chrono::hours(3));

  // Beta appears twice with different surprise levels and the ids are out of order, so a result
  // matched by id or sorted would land in the wrong place.
  const std::vector<DisplayImportanceSubject> subjects = {{cid("beta"), "High"},
                                                          {cid("bare"), "Medium"},
                                                          {cid("alpha"), "Low"},
                                                          {cid("gamma"), "Medium"},
                                                          {cid("beta"), "Low"}};
  const auto values = calculate_display_importances(day_scores_, subjects, parameters_, noon_).value();
  ASSERT_EQ(values.size(), subjects.size());
  // Values are compared exactly, not within a rounding margin, so the list must do the same
  // arithmetic as the single call.
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    EXPECT_EQ(values[i], display(subjects[i].concept_id.as_str(), subjects[i].surprise)) << i;
  }
  EXPECT_FALSE(values[1].has_value()) << "no score row";
  EXPECT_TRUE(calculate_display_importances(day_scores_, {}, parameters_, noon_).value().empty());

  // gamma's day holds an unknown use and alpha's past one with no readable time:
  // the list fails as its first failing concept does alone.
  sql("INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) "
      "VALUES ('gamma', 'Dreamed', ?1, 1.0), ('alpha', 'Mentioned', '2020-garbage', 1.0)",
      (day_start_ + std::chrono::hours(4)).to_string());
  const auto alone = [&](const char* id) {
    return calculate_display_importance(day_scores_, cid(id), "Medium", parameters_, noon_).error();
  };
  const std::vector<DisplayImportanceSubject> gamma_first = {
      {cid("beta"), "Low"}, {cid("gamma"), "Medium"}, {cid("alpha"), "Medium"}};
  EXPECT_EQ(calculate_display_importances(day_scores_, gamma_first, parameters_, noon_).error(), alone("gamma"));
  const std::vector<DisplayImportanceSubject> alpha_first = {{cid("alpha"), "Medium"}, {cid("gamma"), "Medium"}};
  EXPECT_EQ(calculate_display_importances(day_scores_, alpha_first, parameters_, noon_).error(), alone("alpha"));
  // If both errors were equal, the two order checks above would pass whichever concept failed
  // first.
  EXPECT_NE(alone("alpha"), alone("gamma"));
}

}  // namespace
}  // namespace qv::knowledge::commands
