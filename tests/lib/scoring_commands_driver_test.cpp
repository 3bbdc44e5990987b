/*
 * Sends scoring commands through the driver fixture and checks their answers together with the
 * pipeline_job_status events they emit. Concepts are inserted straight into the database without a
 * score row, and a recorded use then brings them into scoring. A command that gets past argument
 * decoding emits two events, one at the start and one for its outcome, so the event totals also
 * show which calls were refused earlier.
 */
#include <gtest/gtest.h>

#include "support/driver/driver_test_fixture.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

class ScoringThroughTheDriver : public DriverTest {
 protected:
  // Binds the id to both concept_id and name, so the length of the id also decides the token
  // count: "my-concept" gives a name of ten characters. No score row is written here.
  void add_concept(const std::string& id, const std::string& surprise = "Low") {
    auto connection = database_->connection().value();
    ASSERT_TRUE(
        connection->execute("INSERT INTO concepts (concept_id, name, tags, surprise, created_at, updated_at) "
                            "VALUES (?1, ?1, '[]', ?2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                            id, surprise));
  }

  std::vector<json> job_events() const { return events("pipeline_job_status"); }
};

TEST_F(ScoringThroughTheDriver, RecordsAUseAndReevaluatesTheCore) {
  add_concept("my-concept");
  add_concept("other", "High");
  // The padding around the id must be trimmed, since the answer and the job id both carry
  // "my-concept". The time has a +09:00 offset, so input need not be in UTC.
  auto updated = driver_->call(
      "update_concept_score",
      {{"request",
        {{"conceptId", "  my-concept  "}, {"eventType", "viewed"}, {"occurredAt", "2026-03-01T09:00:00+09:00"}}}});
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value["conceptId"], "my-concept");
  EXPECT_EQ(updated.value["storageStrength"], 0.0);
  EXPECT_EQ(updated.value["isCore"], true);
  EXPECT_EQ(updated.value["coreConceptIds"], json::array({"my-concept"}))
      << "a concept without a score row is not scored until it is used";
  std::vector<std::string> keys;
  for (const auto& [key, value] : updated.value.items()) keys.push_back(key);
  // Four fields are checked by name above; the count of five makes a field added to or dropped
  // from the answer fail here.
  EXPECT_EQ(keys.size(), 5u);

  auto reevaluated = driver_->call("reevaluate_core_scores");
  ASSERT_TRUE(reevaluated.ok) << reevaluated.value;
  EXPECT_EQ(reevaluated.value["reevaluatedConceptIds"], json::array({"my-concept"}));
  EXPECT_EQ(reevaluated.value["usedCoreTokens"], 3) << "ten characters of name are three tokens";

  // An explicit null for evaluatedAt is accepted, just like leaving out the whole request.
  auto dated = driver_->call("reevaluate_core_scores", {{"request", {{"evaluatedAt", nullptr}}}});
  EXPECT_TRUE(dated.ok) << dated.value;

  const auto events = job_events();
  // Three commands with two events each: the update at 0 and 1, then the two reevaluations at 2 to
  // 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[0]["job_id"].get<std::string>().starts_with("score-recalculation:my-concept:"));
  EXPECT_EQ(events[1]["status"], "completed");
  EXPECT_TRUE(events[2]["job_id"].get<std::string>().starts_with("score-recalculation:core:"));
  EXPECT_EQ(events[3]["status"], "completed");
}

TEST_F(ScoringThroughTheDriver, FailuresAnswerTheDisplayTextAndBadArgumentsSendNoEvent) {
  // Three spaces decode as a string, so the command starts and then fails. That is why a job is
  // reported, with "unknown" in the place of the id.
  auto blank = driver_->call("update_concept_score", {{"request", {{"conceptId", "   "}, {"eventType", "linked"}}}});
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.error_text(), "validation error: concept id must not be empty");
  auto events = job_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]["job_id"].get<std::string>().starts_with("score-recalculation:unknown:"));
  EXPECT_EQ(events[1]["status"], "failed");
  EXPECT_EQ(events[1]["error"], blank.error_text());

  auto missing =
      driver_->call("update_concept_score", {{"request", {{"conceptId", "nobody"}, {"eventType", "queried"}}}});
  EXPECT_EQ(missing.error_text(), "validation error: concept 'nobody' was not found");

  // No concept "a" exists either, but the event type is refused first, while the arguments are
  // decoded.
  auto revision =
      driver_->call("update_concept_score", {{"request", {{"conceptId", "a"}, {"eventType", "revisionApplied"}}}});
  ASSERT_FALSE(revision.ok);
  EXPECT_EQ(revision.error_text(),
            "invalid args `request` for command `update_concept_score`: unknown variant `revisionApplied`, expected "
            "one of `mentioned`, `crossSourceMentioned`, `annotated`, `linked`, `queried`, `viewed`");
  auto absent = driver_->call("update_concept_score");
  EXPECT_FALSE(absent.ok);
  // The blank id and the unknown concept account for two events each; the last two calls add none.
  EXPECT_EQ(job_events().size(), 4u) << "arguments that do not decode are refused before the command runs";
}

// No concept is inserted, so the answer cannot depend on stored rows.
TEST_F(ScoringThroughTheDriver, TheProbeAnswersOnAnEmptyWorkspace) {
  auto probe = driver_->call("scoring_foundation_status");
  ASSERT_TRUE(probe.ok);
  EXPECT_EQ(probe.value, json({{"conceptId", "walking-skeleton"}, {"score", 42}}));
}

}  // namespace
}  // namespace qv::test
