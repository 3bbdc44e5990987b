/*
 * Checks how annotations on concepts are added, listed, updated and decoded, against the fixture's
 * database. New notes go through add(), which hands the text, the concept stores and port_ to
 * add_annotation; port_ is built on database_ and scoring_, so the note and its scoring event are
 * written in one transaction. The listing tests skip that path and save records straight through
 * annotations_, which works on the same database_. A note whose event fails must leave no trace in
 * either table.
 */
#include "knowledge/application/add_annotation.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using test::at;
using test::cid;

// Writes each event into a table of the test's own on the caller's transaction,
// so a rollback of the annotation takes the event with it; can be told to fail.
class TableScoringRecorder final : public ScoringEventRecorder {
 public:
  // The insert must run on the connection passed in. On a connection of its own the event would
  // outlive a rollback of the annotation, and the rollback checks would mean nothing.
  shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection& transaction,
                                                           const shared::ConceptId& concept_id,
                                                           ConceptReferenceEvent event,
                                                           shared::Timestamp occurred_at) const override {
    // The refusal comes before the insert, and its text must reach the caller of add() unchanged,
    // because RefusalsStoreNothing compares the whole error.
    if (fail) return std::unexpected(shared::DomainError::infrastructure("score update refused"));
    QV_TRY(shared::sqlite::with_context(
        transaction.execute("INSERT INTO test_events (concept_id, event, at) VALUES (?1, ?2, ?3)", concept_id.as_str(),
                            event == ConceptReferenceEvent::Annotated ? "Annotated" : "Viewed",
                            occurred_at.to_string()),
        "test event"));
    return {};
  }
  bool fail = false;
};

class AnnotationTest : public test::KnowledgeWorkspace {
 protected:
  void SetUp() override {
    add_fixture_concepts();
    // The recorder inserts into this table, so it has to exist before the first add().
    exec("CREATE TABLE test_events (concept_id TEXT, event TEXT, at TEXT)");
  }
  // Joins the three columns into one string per row for easy comparison. The query has no ORDER
  // BY, so a test that stores several events should not rely on their order.
  std::vector<std::string> events() {
    auto connection = database_.connection().value();
    auto statement = connection->prepare("SELECT concept_id || ' ' || event || ' ' || at FROM test_events").value();
    std::vector<std::string> out;
    while (statement.step().value()) out.push_back(statement.column_text(0));
    return out;
  }
  shared::Result<std::int64_t> add(std::string_view id, std::string_view text, const char* time) {
    return add_annotation(cid(id), text, at(time), wiki_, metadata_, port_);
  }

  SqliteAnnotationRepository annotations_{database_};
  TableScoringRecorder scoring_;
  // Declared after database_ and scoring_ because members are built in declaration order. It has
  // to see the live scoring_ object, since a test sets scoring_.fail long after construction.
  DatabaseAddAnnotationPort port_{database_, scoring_};
};

TEST_F(AnnotationTest, AddStoresTheTrimmedTextWithItsAnnotatedEvent) {
  const std::int64_t id = add("learning", "  check the second source \n", "2025-03-01T10:00:00Z").value();
  const auto listed = annotations_.list_by_concept(cid("learning")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (AnnotationRecord{id, cid("learning"), "check the second source", AnnotationStatus::Pending,
                                         at("2025-03-01T10:00:00Z"), std::nullopt}));
  // The input time ends in Z, but to_string writes UTC as +00:00, so the stored event shows that
  // form.
  EXPECT_EQ(events(), (std::vector<std::string>{"learning Annotated 2025-03-01T10:00:00+00:00"}));
  EXPECT_EQ(FetchConceptAnnotation::try_from_record(listed[0]).value(),
            (FetchConceptAnnotation{id, "check the second source", AnnotationStatus::Pending,
                                    at("2025-03-01T10:00:00Z"), std::nullopt}));
}

TEST_F(AnnotationTest, RefusalsStoreNothing) {
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), at("2025-02-01T00:00:00Z")).has_value());
  // The first case has two faults, an unknown concept and blank text, and expects the text error:
  // the text is checked before the concept is looked up. A deleted concept gets its own message
  // instead of "was not found".
  const struct {
    const char* id;
    const char* text;
    shared::DomainError error;
  } cases[] = {
      {"unknown", " \n\t ", shared::DomainError::validation("annotation text must not be empty")},
      {"unknown", "note", shared::DomainError::validation("concept 'unknown' was not found")},
      {"flashcards", "note", shared::DomainError::validation("concept 'flashcards' was deleted")},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.id, c.text, "2025-03-01T10:00:00Z").error(), c.error) << c.text;

  // Set only after the loop, so the cases above fail through add_annotation's own checks.
  // "learning" with "note" passes those checks and can fail only in the recorder, after the
  // annotation was inserted.
  scoring_.fail = true;
  EXPECT_EQ(add("learning", "note", "2025-03-01T10:00:00Z").error(),
            shared::DomainError::infrastructure("score update refused"));
  EXPECT_TRUE(annotations_.list_by_concept(cid("learning")).value().empty()) << "the insert was rolled back";
  EXPECT_TRUE(annotations_.list_by_concept(cid("flashcards")).value().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(AnnotationTest, ListsOrderByTimeThenIdAndPendingLeavesResolvedOut) {
  // Saves through the repository alone, so no scoring event is written. An empty id asks for an
  // insert, and the returned record carries the id the database gave.
  const auto save = [&](const char* text, const char* time, const char* concept_id = "learning") {
    return annotations_
        .save(AnnotationRecord{std::nullopt, cid(concept_id), text, AnnotationStatus::Pending, at(time), std::nullopt})
        .value();
  };
  // Saved first but latest in time, so it has the lowest id. A listing sorted by id alone would
  // put it first and fail below.
  const auto late = save("late", "2025-03-02T00:00:00Z");
  const auto first = save("first", "2025-03-01T00:00:00Z");
  const auto second = save("second", "2025-03-01T00:00:00Z");
  // Noon on 1 March falls between "second" at midnight and "late" on 2 March, which shows whether
  // a listing over several concepts merges by time.
  save("cards", "2025-03-01T12:00:00Z", "flashcards");
  save("spacing", "2025-02-01T00:00:00Z", "spaced-repetition");

  // The copy keeps its id, so saving it updates the row. The changed created_at is there to be
  // ignored: the stored value must stay 2025-03-01.
  AnnotationRecord resolved = first;
  resolved.status = AnnotationStatus::Resolved;
  resolved.resolved_at = at("2025-03-05T00:00:00Z");
  resolved.created_at = at("2030-01-01T00:00:00Z");
  const auto stored = annotations_.save(resolved).value();
  EXPECT_EQ(stored.created_at, first.created_at) << "an update never moves the creation time";
  EXPECT_EQ(stored.status, AnnotationStatus::Resolved);
  EXPECT_EQ(stored.resolved_at, at("2025-03-05T00:00:00Z"));

  const auto texts = [](const std::vector<AnnotationRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
  };
  EXPECT_EQ(texts(annotations_.list_by_concept(cid("learning")).value()),
            (std::vector<std::string>{"first", "second", "late"}));
  EXPECT_EQ(texts(annotations_.list_pending(cid("learning")).value()), (std::vector<std::string>{"second", "late"}));
  // The ids are passed with flashcards first, yet "cards" comes back in the middle: the result is
  // ordered by time across concepts, not grouped in argument order. "spacing" belongs to a concept
  // that was not asked for.
  EXPECT_EQ(texts(annotations_.list_pending_of({cid("flashcards"), cid("learning")}).value()),
            (std::vector<std::string>{"second", "cards", "late"}));
  // An empty id list means no concepts, not every concept.
  EXPECT_TRUE(annotations_.list_pending_of({}).value().empty());
  EXPECT_EQ(second.id.value(), first.id.value() + 1);
  EXPECT_GT(second.id.value(), late.id.value());
}

TEST_F(AnnotationTest, SaveAndReadFailures) {
  // An id on the record means update, so an id with no row is an error and never turns into an
  // insert.
  AnnotationRecord ghost{9999,        cid("learning"), "x", AnnotationStatus::Pending, at("2025-03-01T00:00:00Z"),
                         std::nullopt};
  EXPECT_EQ(annotations_.save(ghost).error(),
            shared::DomainError::infrastructure("annotation '9999' was not found while updating"));
  // Without the id the same record becomes an insert, which then fails on the foreign key to the
  // concept.
  ghost.id.reset();
  ghost.concept_id = cid("no-such-concept");
  auto orphan = annotations_.save(ghost);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "failed to insert annotation record: FOREIGN KEY constraint failed");

  AnnotationRecord unsaved = ghost;
  EXPECT_EQ(FetchConceptAnnotation::try_from_record(unsaved).error(),
            shared::DomainError::infrastructure("annotation repository returned annotation without persisted id"));

  ASSERT_TRUE(add("learning", "note", "2025-03-01T10:00:00Z").has_value());
  // Written past the repository to plant a status it cannot decode; the capital P is enough, since
  // the match is exact. One such row fails the whole listing instead of being skipped, while
  // list_pending filters it out before decoding and succeeds.
  exec("UPDATE annotations SET status = 'Pending'");
  auto listed = annotations_.list_by_concept(cid("learning"));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("failed to decode annotation row: invalid value in column 3"))
      << listed.error().message();
  EXPECT_NE(listed.error().message().find("unknown annotation status 'Pending'"), std::string::npos);
  EXPECT_TRUE(annotations_.list_pending(cid("learning")).value().empty()) << "the pending filter never reaches it";
  EXPECT_EQ(AnnotationStatus::try_from_str("resolved ").error(),
            shared::DomainError::infrastructure("unknown annotation status 'resolved '"));
}

}  // namespace
}  // namespace qv::knowledge
