/*
 * Runs the two SQLite repositories against a real database: one keeps a score row per concept, the
 * other the log of references that retrieval strengths are computed from. Rows are written through
 * the repository where the round trip matters, and through the fixture where the stored text has
 * to be unreadable. The order of rows is checked closely, since it decides what a prune keeps,
 * which error is reported and even the last bit of a sum. Foreign keys set the order of writes:
 * concept, score, log.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "scoring_fixture.hpp"

namespace qv::scoring {
namespace {

using shared::ConceptId;
using shared::Timestamp;
using test::ScoringDatabase;

// Throws on text that is not a valid concept id, so it is meant for literals only.
ConceptId id(const char* text) {
  return ConceptId::try_new(text).value();
}

TEST(SqliteConceptScoreRepository, SavesFindsAndListsRows) {
  ScoringDatabase db;
  for (const char* concept_id : {"a", "b", "c", "merged"}) db.add_concept(concept_id);
  db.merge("merged", "a");
  SqliteConceptScoreRepository repository(db.database());
  // A concept without a score row is an empty result and not an error.
  EXPECT_EQ(repository.find_by_concept_id(id("a")).value(), std::nullopt);

  // The time has digits down to the nanosecond, so any loss of precision in the stored text would
  // show. updated_at is one second later, which reveals swapped columns.
  const auto t = Timestamp::from_unix_nanos(1'772'000'000'123'456'789);
  const ConceptScoreRecord a{"a", 0.25, 0.5, t, true, 7, t + std::chrono::seconds(1)};
  ASSERT_TRUE(repository.save(a));
  EXPECT_EQ(repository.find_by_concept_id(id("a")).value(), a) << "every column reads back as written";
  ASSERT_TRUE(repository.save({"b", 0.0, 0.5, t, false, 1, t}));
  ASSERT_TRUE(repository.save({"c", 0.0, 0.9, t, true, 1, t}));
  ASSERT_TRUE(repository.save({"merged", 0.0, 2.0, t, true, 1, t}));

  auto ids = [](const std::vector<ConceptScoreRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.push_back(record.concept_id);
    return out;
  };
  // Highest importance first: 2.0, 0.9, then a and b, which tie at 0.5. This list still includes
  // the merged concept.
  EXPECT_EQ(ids(repository.list_all().value()), (std::vector<std::string>{"merged", "c", "a", "b"}));
  // b is missing because its core flag is not set, merged because of its entry in the merge
  // history.
  EXPECT_EQ(ids(repository.list_core().value()), (std::vector<std::string>{"c", "a"}))
      << "a merged concept's core row is left out before the next rebuild demotes it";

  // Written directly, since a bool saved through the repository could not produce a 5.
  db.execute("UPDATE concept_scores SET is_core = 5 WHERE concept_id = 'b'");
  EXPECT_TRUE(repository.find_by_concept_id(id("b")).value()->is_core) << "any non-zero value is core";

  db.execute("UPDATE concept_scores SET cached_at = 'yesterday' WHERE concept_id = 'b'");
  // The same unreadable row is reported under different prefixes, depending on whether one row was
  // looked up or the whole table was listed.
  auto bad_time = repository.find_by_concept_id(id("b"));
  ASSERT_FALSE(bad_time);
  EXPECT_TRUE(bad_time.error().message().starts_with("failed to query concept score by id: "))
      << bad_time.error().message();
  auto bad_list = repository.list_all();
  ASSERT_FALSE(bad_list);
  EXPECT_TRUE(bad_list.error().message().starts_with("failed to decode concept score row: "))
      << bad_list.error().message();
  // The offending text must appear in the message, so that the bad row can be traced.
  EXPECT_NE(bad_list.error().message().find("'yesterday'"), std::string::npos);

  // SQLite leaves foreign keys unenforced by default, so this error also shows that the
  // repository's connection turns them on.
  auto orphan = repository.save({"nobody", 0.0, 0.0, t, false, 1, t});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "failed to save concept score record: FOREIGN KEY constraint failed");
}

TEST(SqliteReferenceLogRepository, AppendsListsAndPrunesNewestFirst) {
  ScoringDatabase db;
  db.add_concept("a");
  SqliteReferenceLogRepository repository(db.database());
  const auto t = Timestamp::parse_rfc3339("2026-03-01T12:00:00Z").value();

  // The concept exists here but has no score row, so the reference must be to the score and not to
  // the concept.
  auto refused = repository.append({std::nullopt, id("a"), ReferenceEventType::Linked, 0.1, t});
  ASSERT_FALSE(refused) << "a log needs the concept's score row";
  EXPECT_EQ(refused.error().message(), "failed to append reference log record: FOREIGN KEY constraint failed");

  db.add_score("a", 0.0, 1);
  // The returned record carries the id that the database assigned. Callers have to use that one.
  const auto first = repository.append({std::int64_t{99}, id("a"), ReferenceEventType::Linked, 0.1, t}).value();
  const auto second = repository.append({std::nullopt, id("a"), ReferenceEventType::Viewed, 0.04, t}).value();
  // Appended last but dated an hour earlier, so sorting by id and sorting by time give different
  // answers.
  const auto older =
      repository.append({std::nullopt, id("a"), ReferenceEventType::Queried, 0.15, t - std::chrono::hours(1)}).value();
  ASSERT_TRUE(first.id && second.id);
  EXPECT_NE(*first.id, 99) << "the given id is ignored";
  EXPECT_GT(*second.id, *first.id);

  auto listed = repository.list_for_concept(id("a")).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, second.id) << "the same time: the higher id is newer";
  EXPECT_EQ(listed[0].event_type, ReferenceEventType::Viewed);
  EXPECT_EQ(listed[1].id, first.id);
  EXPECT_EQ(listed[2].id, older.id);
  EXPECT_EQ(listed[2].referenced_at, t - std::chrono::hours(1));

  // The survivor is the newest by time, then by id. Had the prune gone by id alone, the log dated
  // an hour earlier would have been kept.
  ASSERT_TRUE(repository.prune_to_limit(id("a"), 1));
  listed = repository.list_for_concept(id("a")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, second.id);
  // A limit of zero is valid and empties the concept's log.
  ASSERT_TRUE(repository.prune_to_limit(id("a"), 0));
  EXPECT_TRUE(repository.list_for_concept(id("a")).value().empty());

  // Goes in through the fixture because the typed repository call could not write this lower-case
  // text.
  db.add_log("a", "viewed", "2026-03-01T00:00:00+00:00", 0.04);
  auto bad = repository.list_for_concept(id("a"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to decode reference log row: infrastructure error: unknown reference event type 'viewed'");
}

TEST(SqliteReferenceLogRepository, ComputesRetrievalStrengthsFromTheDatabaseAges) {
  ScoringDatabase db;
  SqliteReferenceLogRepository repository(db.database());
  const auto t = Timestamp::parse_rfc3339("2026-03-05T00:00:00Z").value();
  // The decay of 0.0 is invalid, as the checks further down show, but here there is nothing to
  // apply it to.
  EXPECT_TRUE(repository.compute_all_retrieval_strengths(t, 0.0).value().empty())
      << "without logs no decay is looked at";

  for (const char* concept_id : {"a", "b", "zero"}) {
    db.add_concept(concept_id);
    db.add_score(concept_id, 0.0, 1);
  }
  // With the evaluation at midnight on 5 March, a sums to 0.25 / sqrt(4) + 0.05 / sqrt(1) = 0.175,
  // and b to 0.1 / sqrt(2), about 0.0707.
  db.add_log("a", "Annotated", "2026-03-01T00:00:00+00:00", 0.25);  // 4 days
  db.add_log("a", "Mentioned", "2026-03-04T00:00:00+00:00", 0.05);  // 1 day
  db.add_log("b", "Linked", "2026-03-03T00:00:00+00:00", 0.1);      // 2 days
  db.add_log("zero", "Viewed", "2026-03-03T00:00:00+00:00", 0.0);

  const auto all = repository.compute_all_retrieval_strengths(t, 0.5).value();
  ASSERT_EQ(all.size(), 2u) << "a concept whose weights are all zero has none";
  EXPECT_NEAR(all.at(id("a")), std::log(0.175), 1e-9);
  EXPECT_NEAR(all.at(id("b")), std::log(0.1 / std::sqrt(2.0)), 1e-9);
  EXPECT_NEAR(repository.compute_retrieval_strength(id("a"), t, 0.5).value().value(), std::log(0.175), 1e-9);
  // The single lookup says the same with an empty value where the map simply has no entry.
  EXPECT_EQ(repository.compute_retrieval_strength(id("zero"), t, 0.5).value(), std::nullopt);

  const auto decay_error = shared::DomainError::validation("act-r decay must be a finite positive number");
  EXPECT_EQ(repository.compute_all_retrieval_strengths(t, 0.0).error(), decay_error);
  EXPECT_EQ(repository.compute_retrieval_strength(id("nobody"), t, -1.0).error(), decay_error)
      << "one concept's decay is checked even without logs";

  // One negative weight fails the whole pass, although the other concepts could still be computed.
  db.add_log("zero", "Linked", "2026-03-03T00:00:00+00:00", -0.5);
  EXPECT_EQ(repository.compute_all_retrieval_strengths(t, 0.5).error(),
            shared::DomainError::validation("retrieval weight must be a finite non-negative number"));
  // Has to go before the next step, or its error could hide the one about the unreadable time.
  db.execute("DELETE FROM reference_logs WHERE retrieval_weight < 0");

  db.add_log("b", "Linked", "not a time", 0.1);
  auto bad = repository.compute_all_retrieval_strengths(t, 0.5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to decode reference log elapsed-days row: "))
      << bad.error().message();
}

// Each concept's terms are summed newest first, by referenced_at text and then
// id, as the one-concept query orders them. Here the order shows in the last
// bit: 1.0 plus two terms below half its last place stays 1.0 when the large
// term comes first, while the two small ones first lift the sum by one place.
TEST(SqliteReferenceLogRepository, EveryConceptIsSummedInTheOneConceptOrderBitForBit) {
  // The test compares two ways to the same number: the pass over all the concepts and the query
  // for one.
  ScoringDatabase db;
  SqliteReferenceLogRepository repository(db.database());
  const auto t = Timestamp::parse_rfc3339("2026-03-05T00:00:00Z").value();
  for (const char* concept_id : {"ties", "zones", "filler"}) {
    db.add_concept(concept_id);
    db.add_score(concept_id, 0.0, 1);
  }
  // One time for three logs: the large term has the lowest id and is summed last.
  for (const double weight : {1.0, 1e-16, 1e-16}) db.add_log("ties", "Linked", "2026-03-04T00:00:00+00:00", weight);
  // Inserted oldest first; "+09:00" makes the newest text the oldest instant.
  db.add_log("zones", "Linked", "2026-03-01T00:00:00+00:00", 1.0);
  // 08:00 at +09:00 is 23:00 UTC on 3 March, an hour before the next row, yet its text sorts after
  // that row's. Sorting by instant instead of by text would change the order of the sum.
  db.add_log("zones", "Linked", "2026-03-04T08:00:00+09:00", 2e-16);
  db.add_log("zones", "Linked", "2026-03-04T00:00:00+00:00", 1e-16);
  // The step above 1.0 is about 2.2e-16. Adding 1e-16 to 1.0 is less than half of it and rounds
  // away each time, while 2e-16 in one go rounds up to a full step.
  const double lifted = std::log(1.0 + 2e-16);
  ASSERT_NE(lifted, 0.0) << "the order must show in the sum";

  // The comparison runs once on the fresh table and once more after the large insert and delete at
  // the end of the first pass.
  for (const char* layout : {"ids close together", "ids with a wide gap"}) {
    SCOPED_TRACE(layout);
    const auto all = repository.compute_all_retrieval_strengths(t, 0.5).value();
    // Exact equality on purpose; a tolerance would accept either order.
    EXPECT_EQ(all.at(id("ties")), lifted);
    for (const char* concept_id : {"ties", "zones"}) {
      EXPECT_EQ(all.at(id(concept_id)), repository.compute_retrieval_strength(id(concept_id), t, 0.5).value().value())
          << concept_id;
    }
    // Logs deleted by the thousand leave ids far apart, as prunes do.
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO reference_logs (concept_id, event_type, retrieval_weight, referenced_at) "
        "SELECT 'filler', 'Viewed', 0.04, '2026-03-02T00:00:00+00:00' FROM n");
    db.execute("DELETE FROM reference_logs WHERE concept_id = 'filler'");
    // A weight of 0.0 adds nothing, so the expected value holds for the second pass while the
    // concept gains a log written after the deleted ones.
    db.add_log("ties", "Viewed", "2026-02-01T00:00:00+00:00", 0.0);
  }
}

// Of several logs that do not read, the first in table order is reported,
// whichever concept it belongs to.
TEST(SqliteReferenceLogRepository, TheFirstUnreadableLogInTableOrderFailsThePass) {
  ScoringDatabase db;
  SqliteReferenceLogRepository repository(db.database());
  for (const char* concept_id : {"a", "b"}) {
    db.add_concept(concept_id);
    db.add_score(concept_id, 0.0, 1);
  }
  // Three of these four logs are bad. Working concept by concept would meet a's faults first, but
  // b's log comes earlier in the table and must be the one reported.
  db.add_log("a", "Linked", "2026-03-01T00:00:00+00:00", 0.1);
  db.add_log("b", "Linked", "not a time", 0.1);
  db.add_log("a", "Linked", "never", 0.1);
  db.add_log("a", "Linked", "2026-03-02T00:00:00+00:00", -1.0);
  const auto failed =
      repository.compute_all_retrieval_strengths(Timestamp::parse_rfc3339("2026-03-05T00:00:00Z").value(), 0.5);
  ASSERT_FALSE(failed);
  // A time that SQLite cannot read gives a null age, so the message speaks of Null and names the
  // concept instead of quoting the text.
  EXPECT_EQ(failed.error().message(),
            "failed to decode reference log elapsed-days row: infrastructure error: invalid column type Null for the "
            "elapsed days of concept 'b'");
}

}  // namespace
}  // namespace qv::scoring
