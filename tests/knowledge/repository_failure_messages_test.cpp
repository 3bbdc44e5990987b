// Each repository step that can fail names itself in the error; these cases
// break the schema or add refusing triggers to reach the steps one by one.

#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using test::at;
using test::cid;

// A success gives a fixed text instead of reading an error that is not there, so the caller's
// comparison fails with a readable message. An error of another kind is flagged as well, but its
// message is still returned and compared.
template <class T>
std::string failure_of(const shared::Result<T>& result) {
  if (result) return "(succeeded)";
  EXPECT_TRUE(result.error().is_infrastructure()) << result.error().message();
  return result.error().message();
}

class RepositoryFailureTest : public test::KnowledgeWorkspace {
 protected:
  void SetUp() override { add_fixture_concepts(); }

  // Built from the same values on each call, so a test can save one and later name the stored row
  // with related().id() without keeping the object.
  ConceptRelationship related() const {
    return ConceptRelationship::try_new(cid("learning"), cid("spaced-repetition"), ConceptRelationshipType::RelatedTo,
                                        std::nullopt, std::nullopt, at("2025-01-01T00:00:00Z"),
                                        at("2025-01-01T00:00:00Z"))
        .value();
  }
  // Has no id, which makes a save insert it. The record that the save returns is the one to use
  // for an update.
  AnnotationRecord note() const {
    return AnnotationRecord{std::nullopt, cid("learning"), "n", AnnotationStatus::Pending, at("2025-01-01T00:00:00Z"),
                            std::nullopt};
  }

  // The three repositories and metadata_ work on the same database, so a schema change made with
  // exec reaches them all.
  SqliteConceptRelationshipRepository relationships_{database_};
  SqliteConceptAliasRepository aliases_{database_};
  SqliteAnnotationRepository annotations_{database_};
};

TEST_F(RepositoryFailureTest, MissingTablesFailAtPrepare) {
  // Renaming keeps the rows and lets the table be put back. The metadata queries fail although no
  // alias is involved, since they consult this table to hide merged concepts.
  exec("ALTER TABLE concept_aliases RENAME TO concept_aliases_gone");
  EXPECT_EQ(failure_of(metadata_.find_by_id(cid("learning"))),
            "failed to prepare concept metadata lookup by id: no such table: concept_aliases");
  EXPECT_EQ(failure_of(metadata_.list_all()),
            "failed to prepare concept metadata list query: no such table: concept_aliases");
  EXPECT_EQ(failure_of(aliases_.resolve(cid("learning"))),
            "failed to prepare concept alias map: no such table: concept_aliases");
  // Restored so that the failures below can only come from the next missing table.
  exec("ALTER TABLE concept_aliases_gone RENAME TO concept_aliases");

  // This table stays away for the rest of the test, which the last check relies on.
  exec("PRAGMA foreign_keys = OFF; ALTER TABLE concept_relationships RENAME TO relationships_gone");
  const auto id = related().id();
  EXPECT_EQ(failure_of(relationships_.find_by_id(id)),
            "failed to query concept relationship by id: no such table: concept_relationships");
  EXPECT_EQ(failure_of(relationships_.find_for_concept(cid("learning"))),
            "failed to prepare concept relationship list query: no such table: concept_relationships");
  EXPECT_EQ(failure_of(relationships_.find_duplicate_candidates()),
            "failed to prepare duplicate candidate query: no such table: concept_relationships");
  EXPECT_EQ(failure_of(relationships_.has_narrower_path(cid("learning"), cid("flashcards"))),
            "failed to query narrower path: no such table: concept_relationships");
  EXPECT_EQ(failure_of(relationships_.remove(id)),
            "failed to delete concept relationship: no such table: concept_relationships");
  // The concepts table is still there, so the save gets past its level query and fails at the
  // write.
  EXPECT_EQ(failure_of(relationships_.save(related())),
            "failed to save concept relationship: no such table: concept_relationships");

  exec("ALTER TABLE annotations RENAME TO annotations_gone");
  // The full list and the pending list report the same step, so the message alone does not tell
  // which of them was called.
  EXPECT_EQ(failure_of(annotations_.list_by_concept(cid("learning"))),
            "failed to prepare annotation list query: no such table: annotations");
  EXPECT_EQ(failure_of(annotations_.list_pending(cid("learning"))),
            "failed to prepare annotation list query: no such table: annotations");

  // Both tables are missing now, and the save names the level query instead of the write. That
  // shows the levels are read before anything is written.
  exec("ALTER TABLE concepts RENAME TO concepts_gone");
  EXPECT_EQ(failure_of(relationships_.save(related())), "failed to query concept level: no such table: concepts");
}

TEST_F(RepositoryFailureTest, RefusingTriggersFailTheWrites) {
  // Marking a concept as deleted is an UPDATE that sets a time, so an update trigger is what stops
  // it. The text given to RAISE becomes SQLite's error message and ends up after the colon.
  exec("CREATE TRIGGER refuse_delete BEFORE UPDATE ON concepts BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(failure_of(metadata_.mark_deleted_by_id(cid("learning"), at("2025-02-01T00:00:00Z"))),
            "failed to mark concept metadata deleted by id: refused");

  // Saved before the triggers exist: a row trigger fires only for rows that are really touched, so
  // there must be one to delete.
  ASSERT_TRUE(relationships_.save(related()).has_value());
  exec(
      "CREATE TRIGGER refuse_relationship_delete BEFORE DELETE ON concept_relationships BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(failure_of(relationships_.remove(related().id())), "failed to delete concept relationship: refused");
  // Moving an endpoint removes the old row and then inserts the new one, so with deletes refused
  // it stops at the first of the two steps.
  EXPECT_EQ(failure_of(relationships_.rewrite_endpoint(cid("learning"), cid("flashcards"))),
            "failed to delete concept relationship during endpoint rewrite: refused");
  // Deletes work again and inserts are refused, which lets the move get as far as its second step.
  exec(
      "DROP TRIGGER refuse_relationship_delete;"
      "CREATE TRIGGER refuse_relationship_insert BEFORE INSERT ON concept_relationships BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(failure_of(relationships_.rewrite_endpoint(cid("learning"), cid("flashcards"))),
            "failed to save rewritten concept relationship: refused");
  // By the time the insert failed the old row was already deleted in the same call, so finding it
  // here proves that the delete was undone.
  EXPECT_EQ(relationships_.find_for_concept(cid("learning")).value().size(), 1u) << "the move was rolled back";

  // The stored record comes back with its id, so saving it again takes the update path that the
  // trigger refuses.
  const auto stored = annotations_.save(note()).value();
  exec(
      "CREATE TRIGGER refuse_annotation_update BEFORE UPDATE ON annotations BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  EXPECT_EQ(failure_of(annotations_.save(stored)), "failed to update annotation record: refused");
}

TEST_F(RepositoryFailureTest, RowsThatVanishOrCannotBeReadBack) {
  // The insert itself succeeds and the trigger removes the row at once, so the failure appears
  // only when the save reads the new row back.
  exec(
      "CREATE TRIGGER vanish_insert AFTER INSERT ON annotations BEGIN DELETE FROM annotations WHERE id = NEW.id; "
      "END;");
  EXPECT_EQ(failure_of(annotations_.save(note())), "inserted annotation could not be reloaded");
  exec(
      "DROP TRIGGER vanish_insert;"
      "CREATE TRIGGER corrupt_insert AFTER INSERT ON annotations BEGIN "
      "UPDATE annotations SET status = 'odd' WHERE id = NEW.id; END;");
  // Here the row is found again but its status cannot be decoded. Only the start of the message is
  // compared, as the rest is the decoder's wording.
  EXPECT_TRUE(failure_of(annotations_.save(note()))
                  .starts_with("failed to query annotation by id: invalid value in "
                               "column 3 ('status')"));
  // The order inside this script matters. The damaged status is repaired before the new trigger
  // exists; the other way round, the repair would delete the rows it touches and leave nothing to
  // update below.
  exec(
      "DROP TRIGGER corrupt_insert; UPDATE annotations SET status = 'pending';"
      "CREATE TRIGGER vanish_update AFTER UPDATE ON annotations BEGIN DELETE FROM annotations WHERE id = NEW.id; "
      "END;");
  // Needs a row that survived the cases above, since at(0) throws on an empty list, and a status
  // that decodes again.
  AnnotationRecord existing = annotations_.list_by_concept(cid("learning")).value().at(0);
  existing.status = AnnotationStatus::Resolved;
  EXPECT_EQ(failure_of(annotations_.save(existing)), "updated annotation could not be reloaded");

  // With the check constraints ignored, the table accepts a level that the code does not know. The
  // link makes flashcards a descendant of learning, so the walk has to decode the damaged row.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "UPDATE concepts SET level = 'Bogus' WHERE concept_id = 'flashcards';"
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) VALUES "
      "('r', 'flashcards', 'learning', 'example_of', 't', 't');");
  EXPECT_TRUE(failure_of(metadata_.find_descendants(cid("learning"), 2))
                  .starts_with("failed to decode descendant concept row: invalid value in column 1 ('level')"));
}

}  // namespace
}  // namespace qv::knowledge
