#include "knowledge/application/apply_revision_request_handoff.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using revision_request::RevisionRequestHandoff;
using test::at;
using test::cid;

const shared::Timestamp kApplied = at("2025-07-01T09:30:00Z");

RevisionRequestHandoff handoff(std::string_view concept_id, std::string body, std::optional<std::int64_t> id = 7) {
  return RevisionRequestHandoff{id,
                                3,
                                cid(concept_id),
                                "Clarified the definition",
                                "user asked",
                                std::move(body),
                                revision_request::RevisionHandoffProposedBy::User,
                                revision_request::RevisionHandoffStatus::Applying,
                                at("2025-06-30T00:00:00Z"),
                                std::nullopt};
}

const std::string kRevisedBody =
    "## Definition\nReview at growing intervals, timed to forgetting.\n\n## Evidence\n\n## History\n";

class KnowledgeRevisionServiceTest : public test::KnowledgeWorkspace {
 protected:
  void SetUp() override { add_fixture_concepts(); }
  KnowledgeRevisionService service_{metadata_, wiki_};
};

TEST_F(KnowledgeRevisionServiceTest, ApplyWritesBodyAndHistoryAndRollbackRestoresBoth) {
  const auto page_before = page_on_disk("spaced-repetition");
  const auto row_before = row_of("spaced-repetition");

  const auto result = service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).value();
  EXPECT_EQ(result.handoff_id, 7);
  EXPECT_EQ(result.applied_at, kApplied);
  EXPECT_EQ(result.previous.page, page_before);
  EXPECT_EQ(result.previous.metadata, row_before);

  const auto page = page_on_disk("spaced-repetition");
  EXPECT_EQ(page.body(),
            kRevisedBody + "- 2025-07-01T09:30:00+00:00 RevisionApplied: Clarified the definition (user asked)\n");
  EXPECT_EQ(page.updated_at(), kApplied);
  EXPECT_EQ(page.tags(), page_before.tags());
  ConceptMetadataRecord expected_row = row_before;
  expected_row.updated_at = kApplied;
  EXPECT_EQ(row_of("spaced-repetition"), expected_row);

  ASSERT_TRUE(service_.rollback_applied_handoff(result.previous).has_value());
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(row_of("spaced-repetition"), row_before);
}

TEST_F(KnowledgeRevisionServiceTest, TheSameNoteIsRecordedOnceWhileTheBodyStillChanges) {
  ASSERT_TRUE(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).has_value());
  const std::string first = page_on_disk("spaced-repetition").body();
  const std::string second_body = "Intro line.\n" + first;
  ASSERT_TRUE(
      service_.apply_handoff(handoff("spaced-repetition", second_body), at("2025-07-02T00:00:00Z")).has_value());
  const auto page = page_on_disk("spaced-repetition");
  EXPECT_EQ(page.body(), second_body);
  EXPECT_EQ(page.updated_at(), at("2025-07-02T00:00:00Z"));
}

TEST_F(KnowledgeRevisionServiceTest, RefusedHandoffsWriteNothing) {
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), at("2025-02-01T00:00:00Z")).has_value());
  const auto page_before = page_on_disk("spaced-repetition");
  const struct {
    RevisionRequestHandoff handoff;
    shared::DomainError error;
  } cases[] = {
      {handoff("flashcards", "## Definition\nNew.\n"),
       shared::DomainError::validation("concept 'flashcards' was deleted")},
      {handoff("nobody", "x"), shared::DomainError::validation("concept 'nobody' was not found")},
      {handoff("spaced-repetition", "## Definition\nOnly.\n"),
       shared::DomainError::validation(
           "revision request handoff must preserve existing wiki sections: Evidence, History")},
      {handoff("spaced-repetition",
               "## Definition\r\nReview at growing intervals.\r\n\r\n## Evidence\r\n\r\n## History\r\n"),
       shared::DomainError::validation("revision request handoff must change the wiki body")},
      // Without a stored id there is no record to roll back with, so nothing is written at all.
      {handoff("spaced-repetition", kRevisedBody, std::nullopt),
       shared::DomainError::infrastructure("revision handoff was expected to have a persisted id")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_.apply_handoff(c.handoff, kApplied).error(), c.error) << c.error.message();
  }
  EXPECT_EQ(wiki_.saves(), 0);
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(row_of("spaced-repetition").updated_at, page_before.updated_at());
}

TEST_F(KnowledgeRevisionServiceTest, AFailedRowWriteRestoresThePage) {
  const auto page_before = page_on_disk("spaced-repetition");
  const auto row_before = row_of("spaced-repetition");
  refuse_row_updates();

  EXPECT_EQ(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).error(),
            shared::DomainError::infrastructure(
                "failed to save revision-applied metadata for concept 'spaced-repetition' after wiki save; wiki "
                "rollback applied: infrastructure error: failed to save concept metadata record: row write refused"));
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(row_of("spaced-repetition"), row_before);

  wiki_.fail_save_number(2);
  EXPECT_EQ(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).error().message(),
            "failed to save revision-applied metadata for concept 'spaced-repetition' after wiki save: infrastructure "
            "error: failed to save concept metadata record: row write refused; wiki rollback failed: infrastructure "
            "error: wiki disk refused the page");
  EXPECT_EQ(page_on_disk("spaced-repetition").updated_at(), kApplied) << "the new page stays when the restore fails";

  // A rollback whose page write fails leaves the row alone.
  wiki_.fail_save_number(1);
  EXPECT_EQ(service_.rollback_applied_handoff({page_before, row_before}).error(),
            shared::DomainError::infrastructure("wiki disk refused the page"));
}

}  // namespace
}  // namespace qv::knowledge
