#include <gtest/gtest.h>

#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "lib/knowledge_scoring.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "support/temp_dir.hpp"

namespace qv::lib {
namespace {

// An annotation and its score event commit together, and neither is kept
// without the other.
TEST(KnowledgeScoringTest, AnAnnotationCommitsWithItsScoreEventOrNotAtAll) {
  test::TempDir dir;
  auto database = shared::AppDatabase::initialize(dir / ".system/quorvellin.db").value();
  const auto id = shared::ConceptId::try_new("topic").value();
  const auto now = shared::Timestamp::from_unix_seconds(1'700'000'000);
  const knowledge::SqliteConceptMetadataRepository metadata(database);
  ASSERT_TRUE(
      metadata
          .save(knowledge::ConceptMetadataRecord{
              id, "Topic", knowledge::ConceptLevel::Idea, std::nullopt, {}, "Low", false, now, now, std::nullopt})
          .has_value());
  const auto parameters = scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3).value();
  const auto recorder = make_knowledge_scoring_event_recorder(parameters);
  const knowledge::DatabaseAddAnnotationPort port(database, *recorder);

  const auto added = port.add_pending_annotation(id, "note", now);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  const auto score = scoring::SqliteConceptScoreRepository(database).find_by_concept_id(id).value();
  ASSERT_TRUE(score.has_value());
  EXPECT_DOUBLE_EQ(score->storage_strength, 0.25) << "one Annotated use";

  // A deleted concept cannot be scored: the score update fails and takes the
  // annotation with it.
  ASSERT_TRUE(metadata.mark_deleted_by_id(id, now).has_value());
  const auto refused = port.add_pending_annotation(id, "second note", now);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), shared::DomainError::validation("concept 'topic' was not found"));
  EXPECT_EQ(knowledge::SqliteAnnotationRepository(database).list_by_concept(id).value().size(), 1u);
}

}  // namespace
}  // namespace qv::lib
