/*
 * Checks that annotations and concept views reach the scoring tables with the expected weights,
 * and that an annotation and its score event are stored together or not at all. The fixture
 * supplies a new database file, a fixed time and default settings. The database tests add a
 * concept, build a recorder from the settings, write through it, and read the result back through
 * the repositories. The last test needs no concept, because it stops at building the recorder.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "lib/knowledge_scoring.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "support/temp_dir.hpp"

namespace qv::lib {
namespace {

class KnowledgeScoringTest : public ::testing::Test {
 protected:
  // Stores only a database row, with no wiki page. Passing a deletion time gives a row that is
  // present but marked as deleted.
  void add_concept(const char* text, std::optional<shared::Timestamp> deleted_at = std::nullopt) {
    const auto id = shared::ConceptId::try_new(text).value();
    ASSERT_TRUE(
        knowledge::SqliteConceptMetadataRepository(database_)
            .save(knowledge::ConceptMetadataRecord{
                id, "Topic", knowledge::ConceptLevel::Idea, std::nullopt, {}, "Low", false, now_, now_, deleted_at})
            .has_value());
  }

  // The order of these members matters: the database and the settings are initialised from the
  // directory, and destruction in reverse order lets go of the database before the directory.
  test::TempDir dir_;
  shared::AppDatabase database_ = shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value();
  // A fixed time lets stored times be compared exactly and puts repeated events on the same day.
  shared::Timestamp now_ = shared::Timestamp::from_unix_seconds(1'700'000'000);
  settings::SettingsRuntimeState settings_{settings::PersistedSettingsConfig::default_for(dir_.path().string())};
};

// An annotation and its Annotated score event commit together.
TEST_F(KnowledgeScoringTest, AnAnnotationCarriesItsScoreEvent) {
  add_concept("topic");
  const auto id = shared::ConceptId::try_new("topic").value();
  const auto recorder = make_knowledge_scoring_event_recorder(settings_).value();
  const knowledge::DatabaseAddAnnotationPort port(database_, *recorder);
  ASSERT_TRUE(port.add_pending_annotation(id, "note", now_));

  const auto logs = scoring::SqliteReferenceLogRepository(database_).list_for_concept(id).value();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].event_type, scoring::ReferenceEventType::Annotated);
  // 0.25 is a power of two and exact in binary, so comparing for equality is sound. As the first
  // event it also becomes the whole storage strength checked below.
  EXPECT_EQ(logs[0].retrieval_weight, 0.25);
  EXPECT_EQ(logs[0].referenced_at, now_);
  const auto score = scoring::SqliteConceptScoreRepository(database_).find_by_concept_id(id).value().value();
  EXPECT_EQ(score.storage_strength, 0.25);
  EXPECT_TRUE(score.is_core);
  EXPECT_EQ(knowledge::SqliteAnnotationRepository(database_).list_by_concept(id).value().size(), 1u);
}

// When the score event fails, the annotation is rolled back with it.
TEST_F(KnowledgeScoringTest, AFailedScoreEventRollsTheAnnotationBack) {
  // The row exists but is marked as deleted, which makes the score event fail with "was not found"
  // even though the id is well formed.
  add_concept("gone", now_);
  const auto id = shared::ConceptId::try_new("gone").value();
  const auto recorder = make_knowledge_scoring_event_recorder(settings_).value();
  const knowledge::DatabaseAddAnnotationPort port(database_, *recorder);
  EXPECT_EQ(port.add_pending_annotation(id, "note", now_).error(),
            shared::DomainError::validation("concept 'gone' was not found"));
  EXPECT_TRUE(knowledge::SqliteAnnotationRepository(database_).list_by_concept(id).value().empty());
}

// The recorder works on the connection it is handed, inside a transaction the caller opened. Each
// pass commits on its own, so the second view finds the first already stored.
TEST_F(KnowledgeScoringTest, AViewIsRecordedInTheCallersTransaction) {
  add_concept("page");
  const auto id = shared::ConceptId::try_new("page").value();
  const auto recorder = make_knowledge_scoring_event_recorder(settings_).value();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(database_.with_transaction([&](shared::sqlite::Connection& connection) {
      return recorder->update_scoring_event_in_transaction(connection, id, knowledge::ConceptReferenceEvent::Viewed,
                                                           now_);
    }));
  }
  const auto logs = scoring::SqliteReferenceLogRepository(database_).list_for_concept(id).value();
  ASSERT_EQ(logs.size(), 2u);
  // The list puts the latest event first: entry 1 is the first view at 0.04, entry 0 the second at
  // 0.04 / 2 = 0.02.
  EXPECT_EQ(logs[0].retrieval_weight, 0.02) << "the second view of the day weighs half";
  EXPECT_EQ(logs[1].retrieval_weight, 0.04);
  // Views are logged with a weight but add nothing to the storage strength, unlike the annotation
  // above.
  EXPECT_EQ(scoring::SqliteConceptScoreRepository(database_).find_by_concept_id(id).value()->storage_strength, 0.0);
}

// The decay must be greater than zero, so 0.0 is the nearest refused value. The error comes from
// building the recorder, before any event is handed to it.
TEST_F(KnowledgeScoringTest, ABadScoringSettingFailsBeforeAnythingRuns) {
  auto config = settings::PersistedSettingsConfig::default_for(dir_.path().string());
  config.act_r_decay = 0.0;
  const settings::SettingsRuntimeState settings(config);
  EXPECT_EQ(make_knowledge_scoring_event_recorder(settings).error(),
            shared::DomainError::validation("act-r decay must be a finite positive number"));
}

}  // namespace
}  // namespace qv::lib
