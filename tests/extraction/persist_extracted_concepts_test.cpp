/*
 * Runs persist_extracted_concepts on the fixture's workspace of pages and metadata rows and checks
 * what is written, which events are reported and how the writes are undone. The helper wraps an
 * answer as already validated, without running the validator, so unknown ids reach the writing
 * code. New concepts are written first, which lets folded examples and links of the same answer
 * refer to them. A successful outcome carries a rollback plan the caller can run later; a failed
 * call leaves nothing to undo.
 */
#include <gtest/gtest.h>

#include "extraction/application/persist_extracted_concepts.hpp"
#include "extraction/extraction_fixture.hpp"

namespace qv::extraction::test {
namespace {

using Kind = ConceptMutationRollback::Kind;

// These texts differ from the stored bodies, so an overwritten page would show.
llm::LlmExtractedConcept proposed(std::string id, std::string level = "Idea") {
  llm::LlmExtractedConcept item;
  item.concept_id = id;
  item.name = "Name " + id;
  item.level = std::move(level);
  item.definition = "Proposed definition of " + id;
  item.context_description = "Proposed context";
  item.citations = {{"n1", "proposed quote"}};
  return item;
}

std::vector<Kind> kinds(const ExtractConceptsOutcome& outcome) {
  std::vector<Kind> out;
  for (const auto& entry : outcome.rollback_plan.concepts) out.push_back(entry.kind);
  return out;
}

class Persist : public ExtractionWorkspace {
 protected:
  shared::Result<ExtractConceptsOutcome> persist(llm::ExtractConceptsResponse answer) {
    return persist_extracted_concepts(ValidatedExtraction{std::move(answer), {}}, "n1", repositories(), {},
                                      llm::LlmLocale::En);
  }
};

TEST_F(Persist, ExistingPagesAndRowsDecideWhatAProposalWrites) {
  // The evidence cites a note other than n1, which makes the mention from n1 a cross-source one.
  add_concept("active", "Active", knowledge::ConceptLevel::Idea, "## Definition\na\n\n## Evidence\n- [other-note] q\n");
  // A page without a row, and a deleted row whose page is still there.
  const auto when = shared::Timestamp::from_unix_seconds(1'690'000'000);
  // Saved through the page store alone, so there is no row. Its level Theme differs from the
  // proposed Idea and shows which one the new row takes.
  ASSERT_TRUE(files_
                  .save(knowledge::StoredConceptWiki::try_new_with_level(
                            concept_id("page-only"), "Page Only", knowledge::ConceptLevel::Theme, std::nullopt, "High",
                            {}, "## Definition\nkept\n", when, when)
                            .value())
                  .has_value());
  add_concept("deleted", "Deleted", knowledge::ConceptLevel::Example, "## Definition\nold\n");
  ASSERT_TRUE(metadata_store_.mark_deleted_by_id(concept_id("deleted"), when).has_value());

  llm::ExtractConceptsResponse answer;
  // The second `fresh` meets the concept the first one just created and is skipped like `active`.
  answer.concepts = {proposed("active"), proposed("fresh"), proposed("fresh"), proposed("page-only"),
                     proposed("deleted", "Theme")};
  auto outcome = persist(std::move(answer));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->skipped_concept_ids, (std::vector<std::string>{"active", "fresh"}));
  EXPECT_EQ(kinds(*outcome), (std::vector<Kind>{Kind::WikiCreated, Kind::MetadataOnly, Kind::MetadataOnly}));
  // Skipped proposals are still mentions: 5 proposals give 5 events, though only 3 rollback
  // entries.
  ASSERT_EQ(outcome->reference_events.size(), 5u);
  EXPECT_EQ(outcome->reference_events[0].kind, ConceptReferenceKind::CrossSourceMentioned);
  EXPECT_EQ(outcome->reference_events[1].kind, ConceptReferenceKind::Mentioned);
  // The existing pages are left as they are; the rows follow them.
  EXPECT_EQ(files_.find_by_id(concept_id("page-only")).value()->body(), "## Definition\nkept\n");
  EXPECT_EQ(metadata_store_.find_by_id(concept_id("page-only")).value()->level, knowledge::ConceptLevel::Theme);
  const auto revived = metadata_store_.find_by_id(concept_id("deleted")).value().value();
  EXPECT_FALSE(revived.deleted_at.has_value());
  // The proposal says Theme, but the page says Example and decides.
  EXPECT_EQ(revived.level, knowledge::ConceptLevel::Example);

  // The undo removes the new page and deletes its row, and puts the old rows back.
  ASSERT_TRUE(outcome->rollback(repositories()).has_value());
  EXPECT_FALSE(files_.find_by_id(concept_id("fresh")).value().has_value());
  EXPECT_TRUE(metadata_store_.find_by_id(concept_id("fresh")).value()->deleted_at.has_value());
  // There was no row before the call; the undo leaves one marked deleted instead of removing it.
  EXPECT_TRUE(metadata_store_.find_by_id(concept_id("page-only")).value()->deleted_at.has_value());
  EXPECT_TRUE(metadata_store_.find_by_id(concept_id("deleted")).value()->deleted_at.has_value());
}

TEST_F(Persist, AFoldedExampleExtendsAConceptOfTheSameAnswer) {
  llm::ExtractConceptsResponse answer;
  answer.concepts = {proposed("parent")};
  answer.folded_examples = {{"parent", "  Small   case ", "seen\tin the note", {"n1", "the example"}}};
  answer.links = {{"parent", "parent-two", "first"}};
  answer.concepts.push_back(proposed("parent-two"));
  auto outcome = persist(std::move(answer));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The fold comes after both creations and changes a page that the same call wrote.
  EXPECT_EQ(kinds(*outcome), (std::vector<Kind>{Kind::WikiCreated, Kind::WikiCreated, Kind::WikiUpdated}));
  const auto body = files_.find_by_id(concept_id("parent")).value()->body();
  EXPECT_NE(body.find("- [n1] the example"), std::string::npos);
  // Runs of blanks and the tab become single spaces before the two texts are joined.
  EXPECT_NE(body.find("Folded example: Small case - seen in the note"), std::string::npos);
  // The event of a link belongs to its target, not to the concept it starts from.
  EXPECT_EQ(outcome->reference_events.back().kind, ConceptReferenceKind::Linked);
  EXPECT_EQ(outcome->reference_events.back().concept_id.as_str(), "parent-two");
}

// A stage that fails after earlier writes undoes them before the error comes back.
TEST_F(Persist, AFailedStageUndoesTheWritesBeforeIt) {
  add_concept("deleted", "Deleted", knowledge::ConceptLevel::Idea, "## Definition\nold\n");
  ASSERT_TRUE(
      metadata_store_.mark_deleted_by_id(concept_id("deleted"), shared::Timestamp::from_unix_seconds(1)).has_value());
  const auto before = snapshot();
  const std::vector<std::pair<llm::ExtractConceptsResponse, std::string>> cases = [] {
    std::vector<std::pair<llm::ExtractConceptsResponse, std::string>> out;
    llm::ExtractConceptsResponse updated;
    updated.concepts = {proposed("fresh")};
    // A row marked deleted counts as missing here, even though its page is still stored.
    updated.updated_concepts = {{"deleted", std::nullopt, "h", {}}};
    out.emplace_back(updated, "updated concept 'deleted' does not exist in metadata repository");
    llm::ExtractConceptsResponse folded;
    folded.concepts = {proposed("fresh")};
    folded.folded_examples = {{"ghost", "s", "e", {"n1", "q"}}};
    out.emplace_back(folded, "folded example parent 'ghost' does not exist in metadata repository");
    llm::ExtractConceptsResponse linked;
    linked.concepts = {proposed("fresh")};
    // The error names the second link for its blank reason, not the first for its unknown target.
    linked.links = {{"fresh", "ghost", "reason"}, {"fresh", "other", " \n "}};
    out.emplace_back(linked, "related concept link 'fresh' -> 'other' must include a reason");
    return out;
  }();
  for (const auto& [answer, message] : cases) {
    auto outcome = persist(answer);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), message);
    // The cases share one workspace, so anything a failed case left behind would show here and in
    // the later ones.
    EXPECT_EQ(snapshot(), before) << message;
  }
}

}  // namespace
}  // namespace qv::extraction::test
