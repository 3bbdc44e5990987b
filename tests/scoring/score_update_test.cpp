/*
 * Runs score updates and core re-evaluation against a real database. Recording a use checks that
 * the concept is active, logs the use with a weight, re-scores the active concepts as of that time
 * and rebuilds the core set and its registry, all in one transaction. Re-evaluation does the
 * scoring and the rebuild without a use, and prunes old logs first. Some tests start the
 * transaction themselves, to show that the update joins it and is undone with it.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "scoring/application/calculate_score.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "scoring_fixture.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::scoring {
namespace {

using shared::ConceptId;
using shared::Timestamp;
using test::default_parameters;
using test::ScoringDatabase;

Timestamp at(const char* text) {
  return Timestamp::parse_rfc3339(text).value();
}

// Returns the Result unopened, so that tests can look at refusals as well as outcomes.
shared::Result<ScoreUpdateOutcome> record_use(const ScoringDatabase& db, const std::string& id, ReferenceEventType type,
                                              const char* when) {
  return update_concept_score(db.database(), ScoreUpdateRequest{ConceptId::try_new(id).value(), at(when), type},
                              default_parameters());
}

TEST(ScoreUpdate, TheFirstUseCreatesTheRowAndRescoresEveryActiveConcept) {
  ScoringDatabase db;
  db.add_concept("alpha", "Alpha", "About alpha");  // 16 characters: 4 tokens
  db.add_concept("beta", "Beta", std::nullopt, "High");
  // Beta has no logs and no storage, so its later importance can come only from its surprise
  // level.
  db.add_score("beta", 0.0, 3);
  db.add_concept("gone");
  // A core row with importance 7.0 that is about to be deleted: it should lose its place but not
  // its score.
  db.add_score("gone", 7.0, 1, true);
  db.soft_delete("gone");

  const auto outcome = record_use(db, "alpha", ReferenceEventType::Mentioned, "2026-03-01T12:00:00Z").value();
  // One log of weight 0.05 at age 0.001 days: B = ln(0.05 / sqrt(0.001)).
  const double strength = std::log(0.05 / std::sqrt(0.001));
  // The logistic of 0.458 is about 0.6126, so the sum is 0.6 * 0.6126 + 0.3 * 0.05, about 0.3825.
  // Alpha gets no surprise bonus.
  const double expected = 0.6 / (1.0 + std::exp(-strength)) + 0.3 * 0.05;
  EXPECT_EQ(outcome.concept_id, "alpha");
  EXPECT_DOUBLE_EQ(outcome.storage_strength, 0.05);
  EXPECT_NEAR(outcome.cached_importance, expected, 1e-12);
  EXPECT_TRUE(outcome.is_core);
  EXPECT_EQ(outcome.core_concept_ids, (std::vector<std::string>{"beta", "alpha"})) << "beta's High bonus is 1.0";
  // 4 tokens of alpha and 3 of beta; the deleted concept's token is not counted.
  EXPECT_EQ(outcome.used_core_tokens, 7);
  EXPECT_EQ(db.log_weights("alpha"), std::vector<double>{0.05});

  const auto alpha = db.score("alpha").value();
  EXPECT_EQ(alpha.token_count, 4);
  EXPECT_EQ(alpha.cached_at, at("2026-03-01T12:00:00Z"));
  const auto beta = db.score("beta").value();
  EXPECT_DOUBLE_EQ(beta.cached_importance, 1.0);
  EXPECT_EQ(beta.cached_at, at("2026-03-01T12:00:00Z")) << "a concept that was not used is re-scored as of the use";
  const auto gone = db.score("gone").value();
  EXPECT_FALSE(gone.is_core) << "a deleted concept's core row is demoted";
  EXPECT_EQ(gone.cached_importance, 7.0) << "and keeps its last importance";
  EXPECT_EQ(gone.updated_at, at("2026-03-01T12:00:00Z"));
  const auto registry = SqliteCoreRegistryRepository(db.database()).fetch().value();
  // The update writes used tokens and time to the registry row and leaves its budget of 8000
  // alone.
  EXPECT_EQ(registry, (CoreRegistryRecord{1, 8000, 7, at("2026-03-01T12:00:00Z")}));
}

// The weight halves from 0.04 to 0.02 to 0.01, and from the fourth view of a day it is 0. The
// count starts again at midnight UTC, whatever offset the time was given in.
TEST(ScoreUpdate, ViewsWeighLessEachTimeOnOneUtcDay) {
  ScoringDatabase db;
  db.add_concept("page");
  for (const char* when : {"2026-03-01T00:00:00Z", "2026-03-01T10:00:00Z", "2026-03-01T23:00:00Z",
                           "2026-03-01T23:59:59.999Z", "2026-03-02T00:00:01Z"}) {
    const auto outcome = record_use(db, "page", ReferenceEventType::Viewed, when);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // Views never reach storage strength here; they count through their logs alone.
    EXPECT_EQ(outcome->storage_strength, 0.0);
  }
  // 09:00 at +09:00 is midnight UTC of the second day, so it is that day's second view.
  ASSERT_TRUE(record_use(db, "page", ReferenceEventType::Viewed, "2026-03-02T09:00:00+09:00"));
  // The fourth view is still logged, with weight 0.0. The last two entries belong to the second
  // day and start again at 0.04.
  EXPECT_EQ(db.log_weights("page"), (std::vector<double>{0.04, 0.02, 0.01, 0.0, 0.04, 0.02}));
}

// Deleted, aliased, merged and unknown ids all get the same message, so a caller cannot tell them
// apart by the error. An alias or merge is not followed to its canonical concept either.
TEST(ScoreUpdate, ConceptsThatAreNotActiveAreNotFoundAndNothingIsWritten) {
  ScoringDatabase db;
  db.add_concept("canonical");
  for (const char* id : {"deleted", "aliased", "merged"}) db.add_concept(id);
  db.soft_delete("deleted");
  db.alias("aliased", "canonical");
  db.merge("merged", "canonical");
  for (const char* id : {"deleted", "aliased", "merged", "missing"}) {
    const auto outcome = record_use(db, id, ReferenceEventType::Annotated, "2026-03-01T12:00:00Z");
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error(), shared::DomainError::validation(fmt::format("concept '{}' was not found", id)));
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concept_scores"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs"), 0);
}

TEST(ScoreUpdate, AFailureRollsTheWholeUpdateBack) {
  ScoringDatabase db;
  db.add_concept("alpha");
  // A zero budget passes the earlier steps and fails in the core rebuild, which comes after the
  // log and the score row are written. That makes it a good probe for the rollback.
  db.execute("UPDATE core_registry SET budget_tokens = 0");
  const auto outcome = record_use(db, "alpha", ReferenceEventType::Queried, "2026-03-01T12:00:00Z");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), shared::DomainError::validation("core budget must be > 0"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concept_scores"), 0) << "the created row is rolled back";
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs"), 0) << "and so is the log";
}

// The level is read strictly for the concept being used and leniently for the others, so one bad
// row cannot block the updates of the rest.
TEST(ScoreUpdate, AnUnknownSurpriseTextFailsOnlyTheConceptUsed) {
  ScoringDatabase db;
  db.add_concept("odd", "Odd", std::nullopt, "Shocking");
  db.add_score("odd", 0.0, 1);
  db.add_concept("plain");

  // Every other concept is re-scored with the odd one read as Medium.
  qv::test::CollectedDiagnostics diagnostics;
  const auto outcome = record_use(db, "plain", ReferenceEventType::Linked, "2026-03-01T12:00:00Z");
  const std::string warned = diagnostics.take();
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The whole collected text is compared, so the warning must appear exactly once per update.
  EXPECT_EQ(warned, "[scoring] concept 'odd' has unknown surprise level 'Shocking'; scoring it as Medium\n");
  // No logs and no storage leave just the surprise bonus, which is 0.5 for Medium.
  EXPECT_DOUBLE_EQ(db.score("odd")->cached_importance, 0.5);

  const auto used = record_use(db, "odd", ReferenceEventType::Linked, "2026-03-01T12:00:00Z");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), shared::DomainError::validation("unknown surprise level 'Shocking'"));

  // Re-evaluation has no used concept, so the odd one is read leniently here as well and the run
  // succeeds.
  const auto reevaluated = reevaluate_core(at("2026-03-02T00:00:00Z"), db.database(), default_parameters());
  ASSERT_TRUE(reevaluated) << reevaluated.error().message();
}

TEST(ScoreUpdate, ARunningTransactionOfTheCallerCarriesTheUpdate) {
  ScoringDatabase db;
  db.add_concept("alpha");
  // The caller's own work and the score update commit or roll back together.
  auto failed = db.database().with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
    QV_TRY(update_concept_score_in_transaction_with_hooks(
        connection,
        ScoreUpdateRequest{ConceptId::try_new("alpha").value(), at("2026-03-01T12:00:00Z"),
                           ReferenceEventType::Annotated},
        default_parameters(), no_core_snapshot_hook()));
    // Returning an error from the callback is what makes with_transaction roll back, even though
    // the update before it was done.
    return std::unexpected(shared::DomainError::infrastructure("the caller's own step failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs"), 0);

  // The hook gets the re-scored concepts and the new registry while the transaction is still open,
  // so its error can still undo them.
  int hook_calls = 0;
  auto refused = db.database().with_transaction([&](shared::sqlite::Connection& connection) {
    return update_concept_score_in_transaction_with_hooks(
        connection,
        ScoreUpdateRequest{ConceptId::try_new("alpha").value(), at("2026-03-01T12:00:00Z"),
                           ReferenceEventType::Annotated},
        default_parameters(),
        [&](shared::sqlite::Connection&, const std::vector<ConceptScore>& scores,
            const CoreRegistryRecord& registry) -> shared::Result<void> {
          ++hook_calls;
          // One score with one used token: the hook sees the state after the rebuild, including
          // the row this update has just created.
          EXPECT_EQ(scores.size(), 1u);
          EXPECT_EQ(registry.used_tokens, 1);
          return std::unexpected(shared::DomainError::infrastructure("snapshot refused"));
        });
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot refused");
  // The count shows that the refusal came from the hook itself, and that a refused update is not
  // tried again.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concept_scores"), 0);
}

// The port other areas hold reads and writes through the caller's connection:
// it sees what the caller's transaction did so far, and what it wrote goes
// with that transaction.
TEST(ScoreUpdate, ThePortWorksInsideTheCallersTransaction) {
  ScoringDatabase db;
  db.add_concept("alpha");
  db.add_concept("beta");
  const TransactionScoreUpdater updater;
  // Calls go through the base reference, the way a holder of the port would make them.
  const ScoreUpdater& port = updater;
  const auto alpha = ConceptId::try_new("alpha").value();
  const auto beta = ConceptId::try_new("beta").value();
  const ScoreUpdateRequest use{alpha, at("2026-03-01T12:00:00Z"), ReferenceEventType::Queried};

  auto failed = db.database().with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
    QV_TRY(port.update_in_transaction(connection, use, default_parameters()));
    return std::unexpected(shared::DomainError::infrastructure("the caller's own step failed"));
  });
  ASSERT_FALSE(failed);
  // QV_TRY would have passed on an error of the update itself, so this message proves that the
  // update succeeded and was then rolled back.
  EXPECT_EQ(failed.error().message(), "the caller's own step failed");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concept_scores"), 0);

  auto deleted = db.database().with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
    EXPECT_TRUE(
        connection.execute("UPDATE concepts SET deleted_at = '2026-02-01T00:00:00+00:00' WHERE concept_id = "
                           "'alpha'"));
    // A check made on another connection would not see the uncommitted delete and would still call
    // alpha active.
    EXPECT_FALSE(port.is_active_in_transaction(connection, alpha).value()) << "the caller's uncommitted delete";
    EXPECT_TRUE(port.is_active_in_transaction(connection, beta).value());
    // The refusal becomes the result of the callback and so also takes back the delete made above
    // it.
    return port.update_in_transaction(connection, use, default_parameters());
  });
  EXPECT_EQ(deleted.error(), shared::DomainError::validation("concept 'alpha' was not found"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concepts WHERE deleted_at IS NULL"), 2) << "the delete rolled back";

  ASSERT_TRUE(db.database().with_transaction([&](shared::sqlite::Connection& connection) {
    return port.update_in_transaction(connection, use, default_parameters());
  }));
  // Exactly one log, from the committed call; the two failed transactions left none.
  EXPECT_EQ(db.log_weights("alpha").size(), 1u);
}

// A lookup in memory, without a database. Ids have to match in full, so "alph" does not find
// "alpha", and a missing record is an infrastructure error, not a validation error, because the
// concept should have been written by then.
TEST(ScoreUpdate, TheOutcomeNeedsTheConceptAmongTheWrittenRecords) {
  const std::vector<ConceptScoreRecord> written{{"alpha", 0.25, 0.75, {}, true, 3, {}}};
  const auto found = score_update_outcome_from_records("alpha", written, {"alpha"}, 3).value();
  EXPECT_EQ(found.storage_strength, 0.25);
  EXPECT_EQ(found.cached_importance, 0.75);
  EXPECT_TRUE(found.is_core);
  EXPECT_EQ(score_update_outcome_from_records("alph", written, {}, 0).error(),
            shared::DomainError::infrastructure("updated concept score 'alph' was not persisted"));
}

TEST(CoreReevaluation, PrunesOldLogsAndRescoresAsOfTheTime) {
  ScoringDatabase db;
  db.add_concept("busy", "Busy");
  // Importance 0.0, one token, not core, storage strength 2.0. The storage has to survive both
  // re-evaluations unchanged.
  db.add_score("busy", 0.0, 1, false, 2.0);
  // 1500 logs, one a minute; the newest 1000 stay.
  auto connection = db.database().connection().value();
  ASSERT_TRUE(connection->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
      "INSERT INTO reference_logs (concept_id, event_type, retrieval_weight, referenced_at) "
      "SELECT 'busy', 'Mentioned', 0.05, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-03-01', '+' || i || ' minutes') "
      "FROM n"));
  db.add_concept("idle");
  // The old importance of 5.0 has no logs or storage behind it, so re-scoring brings it down to 0.
  db.add_score("idle", 5.0, 1, true);
  db.add_concept("gone");
  db.add_score("gone", 9.0, 1, true);
  db.add_log("gone", "Queried", "2026-03-01T00:00:00+00:00", 0.15);
  // Merging makes the concept inactive, so it loses its core place and is not re-scored, while its
  // log row stays.
  db.merge("gone", "busy");
  // The oldest log has no readable time; the prune removes it before any strength is derived.
  ASSERT_TRUE(
      connection->execute_batch("UPDATE reference_logs SET referenced_at = '2026-02-30 no time' "
                                "WHERE id = (SELECT min(id) FROM reference_logs WHERE concept_id = 'busy')"));

  // The damaged time belongs to the first log inserted and also sorts as text before '2026-03-01',
  // so it is among the 500 dropped. Had it been kept, deriving the strength of busy would have had
  // to read it.
  const auto soon = reevaluate_core(at("2026-03-03T00:00:00Z"), db.database(), default_parameters()).value();
  // Idle comes first because of its old 5.0 against 0.0 for busy, although the new scores turn
  // that order round.
  EXPECT_EQ(soon.reevaluated_concept_ids, (std::vector<std::string>{"idle", "busy"}))
      << "in the order of importance before the re-evaluation";
  EXPECT_EQ(soon.used_core_tokens, 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs WHERE concept_id = 'busy'"), 1000);
  // Logs are numbered 0 to 1499 by minute and 500 to 1499 stay. Minute 500 is 08:20, so nothing
  // earlier may be left.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs WHERE concept_id = 'busy' "
                     "AND referenced_at < '2026-03-01T08:20:00+00:00'"),
            0)
      << "the oldest 500 went";
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM reference_logs WHERE concept_id = 'gone'"), 1)
      << "a merged concept's logs are pruned, not removed";
  EXPECT_FALSE(db.score("gone")->is_core);
  EXPECT_EQ(db.score("idle")->cached_importance, 0.0) << "no logs, no storage, Low surprise";

  const auto busy_soon = db.score("busy").value();
  EXPECT_EQ(busy_soon.storage_strength, 2.0);
  // A year later the same 1000 logs and the same storage are scored again, so the lower importance
  // comes from their age alone.
  ASSERT_TRUE(reevaluate_core(at("2027-03-03T00:00:00Z"), db.database(), default_parameters()));
  const auto busy_later = db.score("busy").value();
  EXPECT_LT(busy_later.cached_importance, busy_soon.cached_importance) << "retrieval fades with time";
  EXPECT_EQ(busy_later.storage_strength, 2.0);
  EXPECT_EQ(busy_later.cached_at, at("2027-03-03T00:00:00Z"));
}

// With nothing to score, the run must still clear old core flags and stamp the registry. Stopping
// early on an empty list would leave the deleted concept in the core.
TEST(CoreReevaluation, WithoutActiveConceptsDemotesEveryCoreRow) {
  ScoringDatabase db;
  db.add_concept("old");
  db.add_score("old", 1.0, 10, true);
  db.soft_delete("old");
  const auto outcome = reevaluate_core(at("2026-03-03T00:00:00Z"), db.database(), default_parameters()).value();
  EXPECT_TRUE(outcome.reevaluated_concept_ids.empty());
  EXPECT_TRUE(outcome.core_concept_ids.empty());
  EXPECT_EQ(outcome.used_core_tokens, 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM concept_scores WHERE is_core = 1"), 0);
  EXPECT_EQ(SqliteCoreRegistryRepository(db.database()).fetch()->updated_at, at("2026-03-03T00:00:00Z"));
}

}  // namespace
}  // namespace qv::scoring
