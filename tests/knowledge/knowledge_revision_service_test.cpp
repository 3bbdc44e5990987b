/*
 * Applies proposed page revisions to a concept's wiki page and its metadata row, and checks what
 * is on disk and in the database afterwards. A test builds a handoff, whose base is captured from
 * the page and row at that moment, may then change something, and calls the service. A handoff
 * that is meant to be stale must therefore be built before the change. Page writes of the service
 * go through wiki_, which counts them, can refuse a chosen one and can run a hook just before the
 * file is replaced. Most expectations compare whole pages and rows, so an unexpected change in
 * another field fails too.
 */
#include <fstream>

#include "knowledge/application/apply_revision_request_handoff.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using knowledge::RevisionRequestHandoff;
using test::at;
using test::cid;

// Later than the handoff's own time of 2025-06-30, so a page or row that carries it was stamped by
// the apply and not by the proposal.
const shared::Timestamp kApplied = at("2025-07-01T09:30:00Z");

// Keeps the three headings of the fixture page, which the service requires, and ends with the
// History heading. A new history entry therefore lands at the very end, and a test can write the
// expected body as this text plus one line.
const std::string kRevisedBody =
    "## Definition\nReview at growing intervals, timed to forgetting.\n\n## Evidence\n\n## History\n";

class KnowledgeRevisionServiceTest : public test::KnowledgeWorkspace {
 protected:
  void SetUp() override { add_fixture_concepts(); }

  // A claimed handoff proposed for the page as it is now (the page its model
  // was shown); a concept without a page gets none.
  RevisionRequestHandoff handoff(std::string_view concept_id, std::string body,
                                 std::optional<std::int64_t> id = 7) const {
    // The two texts come back in the page's history entry as "Clarified the definition (user
    // asked)". The id defaults to 7; passing nullopt gives a handoff that was never stored.
    RevisionRequestHandoff proposed{id,
                                    3,
                                    cid(concept_id),
                                    "Clarified the definition",
                                    "user asked",
                                    std::move(body),
                                    knowledge::RevisionHandoffProposedBy::User,
                                    knowledge::RevisionHandoffStatus::Applying,
                                    at("2025-06-30T00:00:00Z"),
                                    std::nullopt};
    // The base records three separate things: the body, the hash of the page's content and the
    // time of the row. An edit to the file and a change to the row alone can thus both be told
    // from it. The row is read only when a page exists, which lets a test build a handoff for an
    // unknown concept.
    if (auto read = files_.find_with_hash(cid(concept_id)).value()) {
      proposed.base =
          knowledge::RevisionHandoffBase{read->page.body(), read->content_hash, row_of(concept_id).updated_at};
    }
    return proposed;
  }

  // Built on wiki_ and not on files_, so only the service's own page writes are counted. Pages
  // that a test saves through files_ leave wiki_.saves() at 0.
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
  // The entry carries the apply time, written with the offset +00:00 instead of Z, then the
  // summary and the reason in brackets.
  EXPECT_EQ(page.body(),
            kRevisedBody + "- 2025-07-01T09:30:00+00:00 RevisionApplied: Clarified the definition (user asked)\n");
  EXPECT_EQ(page.updated_at(), kApplied);
  EXPECT_EQ(page.tags(), page_before.tags());
  // Starts from the old row and changes only the time, so the test fails if the apply touches any
  // other column.
  ConceptMetadataRecord expected_row = row_before;
  expected_row.updated_at = kApplied;
  EXPECT_EQ(row_of("spaced-repetition"), expected_row);

  // The rollback is given nothing but the previous page and row from the result, so these two must
  // be complete enough to restore both stores, times included.
  ASSERT_TRUE(service_.rollback_applied_handoff(result.previous).has_value());
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(row_of("spaced-repetition"), row_before);
}

TEST_F(KnowledgeRevisionServiceTest, EveryAppliedRevisionIsAHistoryEntryEvenWithTheSameSummaries) {
  ASSERT_TRUE(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).has_value());
  const std::string first = page_on_disk("spaced-repetition").body();
  // The second body is built on the page as the first apply left it, so it already holds the first
  // history entry. The second handoff also takes its base from that page and is not stale. The
  // expected result is two entries that differ only in their time.
  const std::string second_body = "Intro line.\n" + first;
  ASSERT_TRUE(
      service_.apply_handoff(handoff("spaced-repetition", second_body), at("2025-07-02T00:00:00Z")).has_value());
  const auto page = page_on_disk("spaced-repetition");
  EXPECT_EQ(page.body(),
            second_body + "- 2025-07-02T00:00:00+00:00 RevisionApplied: Clarified the definition (user asked)\n");
  EXPECT_EQ(page.updated_at(), at("2025-07-02T00:00:00Z"));
}

TEST_F(KnowledgeRevisionServiceTest, RefusedHandoffsWriteNothing) {
  // Marks only the row as deleted; the refusal for this concept must come from the deletion time
  // and name it as deleted, unlike the unknown concept, which is reported as not found.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), at("2025-02-01T00:00:00Z")).has_value());
  // This page has a long definition and an evidence line, so the cases below have real content to
  // lose. The fixture page is too short to show the difference between a rewrite and a loss.
  add_concept(test::make_page("forgetting-curve", "Forgetting Curve", ConceptLevel::Idea, {},
                              "## Definition\nMemory of new material decays quickly at first and then more slowly, "
                              "unless it is reviewed.\n\n## Evidence\n- [s1] half is gone within a day\n\n"
                              "## History\n"));
  const auto page_before = page_on_disk("spaced-repetition");
  const auto curve_before = page_on_disk("forgetting-curve");
  // A full handoff in all other respects; only the base is taken away, and that alone must be
  // enough to refuse it.
  auto unchecked = handoff("spaced-repetition", kRevisedBody);
  unchecked.base.reset();
  // Each case pairs a handoff with the complete error, kind and message, so a validation error
  // cannot pass for an infrastructure one. The body with CR LF line ends is the stored page's own
  // text: once the line ends are normalised nothing differs, and it is refused as no change.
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
      // Every heading is kept and the content is gone.
      {handoff("forgetting-curve", "## Definition\nDecay.\n\n## Evidence\n\n## History\n"),
       shared::DomainError::validation(
           "revision request handoff must keep the page's content: the new body replaces most of the page's lines")},
      {handoff("forgetting-curve",
               "I'm sorry, but I cannot revise this page.\n\n## Definition\nMemory of new material decays quickly "
               "at first and then more slowly, unless it is reviewed.\n\n## Evidence\n\n## History\n"),
       shared::DomainError::validation(
           "revision request handoff must be a page body, not a refusal: 'I'm sorry, but I cannot revise this page.'")},
      // Nothing says which page the model saw.
      {unchecked, shared::DomainError::validation("the page of concept 'spaced-repetition' changed after the model "
                                                  "read it; the revision was not applied")},
      // Without a stored id there is no record to roll back with, so nothing is written at all.
      {handoff("spaced-repetition", kRevisedBody, std::nullopt),
       shared::DomainError::infrastructure("revision handoff was expected to have a persisted id")},
  };
  // The cases share one workspace without a reset in between, which works only because each
  // refusal leaves the page and row as they were.
  for (const auto& c : cases) {
    EXPECT_EQ(service_.apply_handoff(c.handoff, kApplied).error(), c.error) << c.error.message();
  }
  EXPECT_EQ(wiki_.saves(), 0);
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(page_on_disk("forgetting-curve"), curve_before);
  EXPECT_EQ(row_of("spaced-repetition").updated_at, page_before.updated_at());
}

// The model may take minutes; whatever changed the page or its row meanwhile
// (an edit, a tag, a merge, another revision) is kept and the answer is not applied.
TEST_F(KnowledgeRevisionServiceTest, APageOrRowChangedSinceTheModelReadItIsNotWritten) {
  // One message covers the three kinds of change; the caller learns that the page is stale but not
  // what changed.
  const shared::DomainError changed = shared::DomainError::validation(
      "the page of concept 'spaced-repetition' changed after the model read it; the revision was not applied");
  enum class Change { TextEdit, TagOnThePage, RowAlone };
  const std::pair<const char*, Change> cases[] = {{"a text edit", Change::TextEdit},
                                                  {"a tag on the page alone", Change::TagOnThePage},
                                                  {"the row alone", Change::RowAlone}};
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Puts the page and row back to their starting state, as the case before has left its own
    // change in them.
    add_fixture_concepts();
    // Taken before the change below, so its base describes the state that is about to go stale.
    const auto proposed = handoff("spaced-repetition", kRevisedBody);
    const auto page = page_on_disk("spaced-repetition");
    switch (change) {
      case Change::TextEdit:
        add_concept(test::make_page("spaced-repetition", "Spaced Repetition", ConceptLevel::Idea, page.tags(),
                                    "## Definition\nReview at growing intervals; the user's own words.\n\n"
                                    "## Evidence\n\n## History\n",
                                    at("2025-06-30T12:00:00Z")));
        break;
      // The page is saved with its old time and body, and the row is not touched. Of the three
      // values in the base only the content hash can reveal this change.
      case Change::TagOnThePage:
        ASSERT_TRUE(
            files_
                .save(page.apply_metadata_update(std::nullopt, "Medium", {"memory", "study", "new"}, page.updated_at())
                          .value())
                .has_value());
        break;
      // The file stays the same here, so the body and hash still match and only the row's time
      // differs from the base.
      case Change::RowAlone: {
        auto row = row_of("spaced-repetition");
        row.updated_at = at("2025-06-30T12:00:00Z");
        ASSERT_TRUE(metadata_.save(row).has_value());
        break;
      }
    }
    // Read after the change, so the comparison below shows that the other writer's version
    // survives and not the fixture's.
    const auto page_before = page_on_disk("spaced-repetition");
    const auto row_before = row_of("spaced-repetition");
    EXPECT_EQ(service_.apply_handoff(proposed, kApplied).error(), changed);
    EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
    EXPECT_EQ(row_of("spaced-repetition"), row_before);
  }
  EXPECT_EQ(wiki_.saves(), 0);
}

// A kill after the page write and before the apply was recorded: the same
// handoff applied again finds its own page and reports it as applied, without
// writing the page twice.
TEST_F(KnowledgeRevisionServiceTest, APageAnInterruptedApplyWroteIsTakenAsApplied) {
  const auto page_before = page_on_disk("spaced-repetition");
  const auto row_before = row_of("spaced-repetition");
  for (const bool row_written : {true, false}) {
    SCOPED_TRACE(row_written ? "killed after the row write" : "killed between page and row");
    add_fixture_concepts();
    const auto proposed = handoff("spaced-repetition", kRevisedBody);
    ASSERT_TRUE(service_.apply_handoff(proposed, kApplied).has_value());
    const auto applied_page = page_on_disk("spaced-repetition");
    // Putting the old row back beside the new page gives the state of a process killed between the
    // two writes. In the other round both writes are in place and only the record of the apply is
    // missing.
    if (!row_written) {
      ASSERT_TRUE(metadata_.save(row_before).has_value());
    }
    // The count keeps growing over both rounds, so the check is against its value now and not
    // against a fixed number.
    const int saves = wiki_.saves();

    // The later time must not show up anywhere: the result reports 2025-07-01, when the page was
    // really written, and not 2025-07-05.
    const auto again = service_.apply_handoff(proposed, at("2025-07-05T00:00:00Z"));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->applied_at, kApplied);
    EXPECT_EQ(again->previous.page.body(), page_before.body());
    // In the first round the row already carries the new time, so the earlier time cannot be read
    // from it any more. The handoff's base still holds it.
    EXPECT_EQ(again->previous.metadata, row_before);
    EXPECT_EQ(wiki_.saves(), saves);
    EXPECT_EQ(page_on_disk("spaced-repetition"), applied_page);
    // Also holds in the round where the row was put back, so the repeated apply finishes the
    // missing row write.
    EXPECT_EQ(row_of("spaced-repetition").updated_at, kApplied);
  }
}

TEST_F(KnowledgeRevisionServiceTest, AFailedRowWriteRestoresThePage) {
  const auto page_before = page_on_disk("spaced-repetition");
  const auto row_before = row_of("spaced-repetition");
  // The page is written before the row, so refusing the row is what forces the service to undo a
  // page that is already saved.
  refuse_row_updates();

  EXPECT_EQ(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).error(),
            shared::DomainError::infrastructure(
                "failed to save revision-applied metadata for concept 'spaced-repetition' after wiki save; wiki "
                "rollback applied: infrastructure error: failed to save concept metadata record: row write refused"));
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before);
  EXPECT_EQ(row_of("spaced-repetition"), row_before);

  // The number counts from this call, as the apply above has already saved twice. Save 1 is the
  // new page and save 2 is the restore after the refused row, so failing the second leaves the new
  // page on disk with the old row. The message must name both failures.
  wiki_.fail_save_number(2);
  EXPECT_EQ(service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied).error().message(),
            "failed to save revision-applied metadata for concept 'spaced-repetition' after wiki save: infrastructure "
            "error: failed to save concept metadata record: row write refused; wiki rollback failed: infrastructure "
            "error: wiki disk refused the page");
  EXPECT_EQ(page_on_disk("spaced-repetition").updated_at(), kApplied) << "the new page stays when the restore fails";

  // A rollback whose page write fails leaves the row alone.
  wiki_.fail_save_number(1);
  // Row updates are still refused, so a rollback that tried the row first would report that
  // refusal and not the disk's.
  EXPECT_EQ(service_.rollback_applied_handoff({page_before, row_before}).error(),
            shared::DomainError::infrastructure("wiki disk refused the page"));
}

// An outside editor's save that lands after the checks, while the new page is
// made durable, is seen right before the rename: it stays, and nothing of the
// revision is written.
TEST_F(KnowledgeRevisionServiceTest, AnOutsideSaveJustBeforeTheRenameIsKept) {
  const auto row_before = row_of("spaced-repetition");
  const std::filesystem::path path = dir_ / "wiki/spaced-repetition.md";
  // Appends to the real page file after the service has compared it with the base. The temporary
  // stream is closed at the end of the statement, so the text is on disk before the replace step
  // looks at the file again.
  wiki_.before_replace = [&] { std::ofstream(path, std::ios::app) << "Saved in my editor.\n"; };
  const auto applied = service_.apply_handoff(handoff("spaced-repetition", kRevisedBody), kApplied);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(),
            "the page of concept 'spaced-repetition' changed after the model read it; the revision was not applied");
  // The fixture body with the editor's line at its end: neither the revised text nor a history
  // entry has got in.
  EXPECT_EQ(page_on_disk("spaced-repetition").body(),
            "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\nSaved in my editor.\n");
  EXPECT_EQ(row_of("spaced-repetition"), row_before);
}

}  // namespace
}  // namespace qv::knowledge
