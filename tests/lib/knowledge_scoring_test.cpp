#include <gtest/gtest.h>

#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "lib/knowledge_scoring.hpp"
#include "support/temp_dir.hpp"

namespace qv::lib {
namespace {

// Until scoring is connected, an annotation must not be committed without its
// score event: the recorder refuses and the insert is rolled back.
TEST(KnowledgeScoringTest, UnconnectedRecorderRefusesAndRollsTheChangeBack) {
  test::TempDir dir;
  auto database = shared::AppDatabase::initialize(dir / ".system/quorvellin.db").value();
  const auto id = shared::ConceptId::try_new("topic").value();
  const auto now = shared::Timestamp::from_unix_seconds(1'700'000'000);
  ASSERT_TRUE(
      knowledge::SqliteConceptMetadataRepository(database)
          .save(knowledge::ConceptMetadataRecord{
              id, "Topic", knowledge::ConceptLevel::Idea, std::nullopt, {}, "Low", false, now, now, std::nullopt})
          .has_value());

  const auto recorder = make_knowledge_scoring_event_recorder();
  const knowledge::DatabaseAddAnnotationPort port(database, *recorder);
  EXPECT_EQ(port.add_pending_annotation(id, "note", now).error(),
            shared::DomainError::infrastructure("concept scoring is not connected to the knowledge model yet"));
  EXPECT_TRUE(knowledge::SqliteAnnotationRepository(database).list_by_concept(id).value().empty());
}

}  // namespace
}  // namespace qv::lib
