/*
 * Checks how a model's answer about a note becomes wiki pages, database rows, relationships,
 * resolved annotations and scoring events, and how these are taken back when a step fails. A
 * typical test queues an answer or an error in provider_, runs the extraction for a source and
 * compares the files and rows, or a snapshot of the workspace, with what it expects. Failures are
 * planned by operation name and call count through plan_, which has to be armed before the run.
 * Other tests call the page composition functions directly, without a provider.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "extraction/application/concept_page_composition.hpp"
#include "extraction/application/extraction_result_validator.hpp"
#include "extraction/application/process_pending_extractions.hpp"
#include "extraction/extraction_fixture.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::extraction::test {
namespace {

using ingest::DataSourceUpdateTrigger;

// The evidence already cites older-note, so a citation from n1 is a second source for this
// concept. That is what makes the scoring event of its update CrossSourceMentioned.
const std::string kLearningBody =
    "## Definition\nHow we learn.\n\n## Evidence\n- [older-note] an older quote\n\n## History\n";

// Two new concepts citing the note, an update of "learning", a legacy link, a
// typed relationship and the resolution of the pending annotation.
std::string full_answer(std::int64_t annotation_id) {
  // Literal braces are doubled for fmt, and {0} puts the same annotation id in twice, so a
  // repeated id is part of the normal case. The first quote has stray spaces and a JSON newline,
  // and one level is in lower case, to show what is tidied up before storing.
  return fmt::format(R"({{
    "concepts": [
      {{"conceptId": "spaced-practice", "name": "Spaced Practice", "level": "Idea",
        "definition": "Practice spread over growing intervals.", "contextDescription": "The note studies it.",
        "citations": [{{"sourceId": "n1", "quote": "  spread   it\nout "}}], "tags": ["study"], "surprise": "high"}},
      {{"conceptId": "memory-palace", "name": "Memory Palace", "level": "theme",
        "definition": "Placing items along an imagined route.", "contextDescription": "A technique the note names.",
        "citations": [{{"sourceId": "n1", "quote": "walk the route"}}], "tags": [], "surprise": "low"}}
    ],
    "updatedConcepts": [
      {{"conceptId": "learning", "historyDescription": "Named by the study note.",
        "newCitations": [{{"sourceId": "n1", "quote": "learning needs spacing"}}]}}
    ],
    "links": [{{"fromConceptId": "memory-palace", "toConceptId": "learning", "reason": "a way to learn"}}],
    "relationships": [{{"fromConceptId": "spaced-practice", "toConceptId": "learning", "relationType": "narrower_than",
                        "sourceEvidence": "part of learning"}}],
    "resolvedAnnotationIds": [{0}, {0}]
  }})",
                     annotation_id);
}

// The common starting point: one theme with a page, one pending annotation on it and one
// unprocessed note. The concept comes first because the annotation refers to it.
class ExtractionRun : public ExtractionWorkspace {
 protected:
  void SetUp() override {
    add_concept("learning", "Learning", knowledge::ConceptLevel::Theme, kLearningBody);
    annotation_ = add_pending_annotation("learning", "mention spacing");
    add_note("n1", "Spacing practice out helps learning.\n");
  }
  // The id the store gave the annotation; full_answer needs it, since an id that was not offered
  // makes the run fail.
  std::int64_t annotation_ = 0;
};

TEST_F(ExtractionRun, NoteBecomesPagesRowsRelationshipsAndProcessedSource) {
  provider_.answer(full_answer(annotation_));
  // The spaces around the id are trimmed: the reply names the source as plain "n1".
  auto reply = run("  n1  ");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->processed_source_ids, std::vector<std::string>{"n1"});
  EXPECT_TRUE(reply->cooldown_skipped_source_ids.empty());

  // The first value() opens the result of the read, the second the optional page, so a missing
  // page ends the test here.
  const auto page = files_.find_by_id(concept_id("spaced-practice")).value().value();
  // The quote "  spread   it\nout " arrives as one line, "spread it out"; a newline kept inside it
  // would break the evidence list item.
  EXPECT_EQ(page.body(),
            "## Definition\nPractice spread over growing intervals.\n\n## Context\nThe note studies it.\n\n"
            "## Evidence\n- [n1] spread it out\n");
  // The answer said "high" and the page holds "High", just as "theme" became the level Theme
  // below.
  EXPECT_EQ(page.surprise(), "High");
  EXPECT_EQ(metadata_store_.find_by_id(concept_id("memory-palace")).value()->level, knowledge::ConceptLevel::Theme);
  // An update adds its quote and its history line to the page that is there instead of writing a
  // new one.
  const auto learning = files_.find_by_id(concept_id("learning")).value().value();
  EXPECT_NE(learning.body().find("- [n1] learning needs spacing"), std::string::npos);
  EXPECT_NE(learning.body().find("Named by the study note."), std::string::npos);

  // The untyped link ran from memory-palace to learning, yet its related_to id has learning first.
  // The typed relationship keeps the direction of the answer, from spaced-practice to learning.
  EXPECT_EQ(
      rows("SELECT id FROM concept_relationships ORDER BY id"),
      (std::vector<std::string>{"learning--related_to--memory-palace", "spaced-practice--narrower_than--learning"}));
  EXPECT_EQ(rows("SELECT status FROM annotations"), std::vector<std::string>{"resolved"});

  const auto marked = source("n1");
  // Equal hashes record that this very content was processed; a later edit changes the content
  // hash and makes the two differ.
  EXPECT_EQ(marked.last_processed_hash, marked.content_hash);
  EXPECT_EQ(marked.last_processed_at, shared::Timestamp::from_unix_seconds(1'700'000'100));

  // The uses of concepts reach scoring in recording order: the proposals, the
  // update (the page cites another note), the link.
  std::vector<std::pair<std::string, knowledge::ConceptReferenceEvent>> expected{
      {"spaced-practice", knowledge::ConceptReferenceEvent::Mentioned},
      {"memory-palace", knowledge::ConceptReferenceEvent::Mentioned},
      {"learning", knowledge::ConceptReferenceEvent::CrossSourceMentioned},
      {"learning", knowledge::ConceptReferenceEvent::Linked},
  };
  // The comparison includes the order and the number of events. The typed relationship from
  // spaced-practice to learning adds none of its own, so four are expected and not five.
  EXPECT_EQ(scoring_.events, expected);

  // The request carried the existing concepts, the pending annotation and the policy.
  const auto request = provider_.requests().at(0);
  EXPECT_EQ(request.source.source_id, "n1");
  EXPECT_EQ(request.source.source_type, "JournalEntry");
  // One concept, "learning": the request is put together before the answer's two new concepts
  // exist.
  ASSERT_EQ(request.existing_concepts.size(), 1u);
  ASSERT_EQ(request.pending_annotations.size(), 1u);
  EXPECT_EQ(request.pending_annotations[0].annotation_id, annotation_);
  EXPECT_EQ(request.workspace_schema_prompt, "policy text");
}

// Each row fails one write or read of the run; whatever was written before is
// undone, and the source stays pending.
struct UndoCase {
  // The operation's name as plan_ knows it, such as "wiki.save".
  const char* operation;
  // Which call of that operation fails, counted from 1 after arming: 2 lets the first one through.
  int nth;
  // A piece of the expected error message, looked for with find, so the text around it may differ.
  const char* message_part;
};

// Inherits the set-up of ExtractionRun, so each case starts from a workspace of its own and no
// failure carries over to the next one.
class ExtractionUndo : public ExtractionRun, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(ExtractionUndo, FailureLeavesTheWorkspaceAsItWas) {
  // Taken after SetUp and before the run, so it holds the starting concept, annotation and note.
  const auto before = snapshot();
  provider_.answer(full_answer(annotation_));
  plan_.arm(GetParam().operation, GetParam().nth);
  auto reply = run("n1");
  // Disarmed before the workspace is read again and the run repeated, so that a failure left over
  // in the plan cannot hit either of them.
  plan_.disarm();
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find(GetParam().message_part), std::string::npos) << reply.error().message();
  EXPECT_EQ(snapshot(), before);
  // Without a processed hash the source is still pending, which lets the second run pick it up.
  EXPECT_FALSE(source("n1").last_processed_hash.has_value());

  // The same answer goes through once nothing fails.
  provider_.answer(full_answer(annotation_));
  // A stray page, row or relationship left by the undo could get in the way of this second run, so
  // its success checks the undo once more.
  auto again = run("n1");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(again->processed_source_ids, std::vector<std::string>{"n1"});
}

// The three pairs of wiki.save and metadata.save match the three pages of full_answer, two new and
// one updated. A refused page save has nothing of its own to put back, while a refused row save
// comes after its page was written, hence "wiki rollback applied". The later cases fail further
// on, with more to undo: at relationships.save 2, for instance, the pages and the first
// relationship are already stored.
INSTANTIATE_TEST_SUITE_P(
    EveryWrite, ExtractionUndo,
    ::testing::Values(
        UndoCase{"wiki.save", 1, "wiki.save refused"}, UndoCase{"metadata.save", 1, "wiki rollback applied"},
        UndoCase{"wiki.save", 2, "wiki.save refused"}, UndoCase{"metadata.save", 2, "wiki rollback applied"},
        UndoCase{"wiki.save", 3, "wiki.save refused"}, UndoCase{"metadata.save", 3, "wiki rollback applied"},
        UndoCase{"relationships.find_by_id", 1, "failed to inspect concept relationship before save"},
        UndoCase{"relationships.save", 2, "failed to save concept relationship; extraction rollback applied"},
        UndoCase{"annotations.save", 1, "failed to resolve annotations; extraction rollback applied"},
        UndoCase{"scoring.update", 3, "post-extraction scoring finalization failed; extraction rollback applied"},
        UndoCase{"source.mark_processed", 1, "post-extraction scoring finalization failed"}));

TEST_F(ExtractionRun, FailedUndoNamesBothErrors) {
  provider_.answer(full_answer(annotation_));
  // Marking the source comes after the pages, relationships, annotations and scores, so a failure
  // here calls for the longest undo.
  plan_.arm("source.mark_processed", 1);
  // The undo cannot delete the last new page; it still restores everything else.
  plan_.also("wiki.delete", 1);
  auto reply = run("n1");
  ASSERT_FALSE(reply.has_value());
  // The message is compared in full: first the error that ended the run, then the one that stopped
  // part of the undo. Losing either would hide why the run failed or why a page was left behind.
  EXPECT_EQ(reply.error().message(),
            "post-extraction scoring finalization failed after extracted concept changes were applied: infrastructure "
            "error: source.mark_processed refused by the test; extraction rollback failed: infrastructure error: "
            "failed to roll back extracted concept changes: infrastructure error: wiki.delete refused by the test");
  // The refused first delete was that of memory-palace, the second page created, so the undo
  // removes new pages in reverse order. It goes on after the refusal: spaced-practice, the
  // relationships and the annotation are still put back.
  EXPECT_TRUE(files_.find_by_id(concept_id("memory-palace")).value().has_value());
  EXPECT_FALSE(files_.find_by_id(concept_id("spaced-practice")).value().has_value());
  EXPECT_EQ(rows("SELECT status FROM annotations"), std::vector<std::string>{"pending"});
  EXPECT_TRUE(rows("SELECT id FROM concept_relationships").empty());
}

TEST_F(ExtractionRun, SkippedSourcesBuildNoProvider) {
  // This error comes up when the runtime is loaded. A run that succeeds in spite of it shows that
  // the source was skipped before that point.
  runtime_error_ = shared::DomainError::validation("act-r decay must be a finite positive number");
  // Processed 599 seconds ago and changed since: in cooldown for Explicit and Idle.
  auto record = source("n1");
  // The run's clock stands at 1'700'000'100, so the source was processed 599 seconds earlier, one
  // second short of the 600 at which it is ready again.
  record.last_processed_at = shared::Timestamp::from_unix_seconds(1'700'000'100 - 599);
  // A hash that differs from the content's own is what counts as a change; the cooldown is then
  // the one reason left to skip the source.
  record.last_processed_hash = "older";
  ASSERT_TRUE(data_sources_.save(record).has_value());
  for (const auto trigger : {DataSourceUpdateTrigger::Explicit, DataSourceUpdateTrigger::Idle}) {
    auto reply = run("n1", trigger);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->cooldown_skipped_source_ids, std::vector<std::string>{"n1"});
    EXPECT_TRUE(reply->processed_source_ids.empty());
  }
  // Unknown and not pending: empty lists.
  auto unknown = run("nobody");
  // An unknown id is a success with nothing done, unlike a blank one, which is an error at the end
  // of this test.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->cooldown_skipped_source_ids.empty() && unknown->processed_source_ids.empty());
  EXPECT_EQ(provider_.calls(), 0u);

  // At 600 seconds, or with the dream's trigger, the source is ready, so the
  // runtime is loaded and its error ends the run.
  auto at_limit = run("n1", DataSourceUpdateTrigger::Explicit, shared::Timestamp::from_unix_seconds(1'700'000'100 + 1));
  // The clock is one second later here: 1'700'000'101 less 1'699'999'501 is 600, so the limit
  // itself already counts as ready.
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().message(), "act-r decay must be a finite positive number");
  // The clock is back at 599 seconds, where the other two triggers were skipped; Dream ignores the
  // cooldown and so meets the runtime error.
  EXPECT_FALSE(run("n1", DataSourceUpdateTrigger::Dream).has_value());

  // Trimming leaves nothing of this id, and an empty id is refused instead of being treated as
  // unknown.
  auto blank = run("   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "concept extraction source_id must not be empty");
}

TEST_F(ExtractionRun, AnswerResolvingAnAnnotationNotOfferedWritesNothing) {
  const auto before = snapshot();
  // The answer is valid apart from the id 999. Ids are checked against the annotations sent with
  // the request, so a model cannot resolve one it was not shown.
  provider_.answer(R"({"concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": [999]})");
  auto reply = run("n1");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "resolved annotation id '999' was not present in the extract request");
  EXPECT_EQ(snapshot(), before);
}

// Two 40 KB concepts cannot both join "learning" in the prompt: the one the
// note names through an alias wins the tie, and only the annotations of the
// concepts carried are offered.
TEST_F(ExtractionRun, ThePromptCarriesTheConceptsTheNoteNamesWithinItsBudget) {
  {
    // The inner scope lets go of the connection before the run starts.
    auto connection = database_.connection().value();
    // zeroblob(20000) in hex is 40,000 characters of '0', each replaced by 'x', which gives both
    // concepts descriptions of the same length. The rows are written directly, without page files.
    ASSERT_TRUE(connection
                    ->execute_batch(
                        "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, "
                        "updated_at) SELECT id, name, 'Idea', replace(hex(zeroblob(20000)), '0', 'x'), '[]', 'Low', "
                        "'2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00' FROM "
                        "(SELECT 'big-a' AS id, 'Big A' AS name UNION ALL SELECT 'memo', 'Memo')")
                    .has_value());
  }
  // The note begins "Spacing practice out", which matches the alias spacing-practice of memo.
  // Nothing in the note names big-a.
  exec_alias("spacing-practice", "memo");
  // Belongs to the concept that is left out, so offering it would ask the model about a concept it
  // cannot see.
  add_pending_annotation("big-a", "not offered");
  const auto memo_note = add_pending_annotation("memo", "offered");
  provider_.answer(R"({"concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})");
  ASSERT_TRUE(run("n1").has_value());

  const auto request = provider_.requests().at(0);
  std::vector<std::string> carried;
  for (const auto& summary : request.existing_concepts) carried.push_back(summary.concept_id);
  // big-a comes before memo by id, by name and by insertion, so memo can be here just because the
  // note names it. The short "learning" fits beside it.
  EXPECT_EQ(carried, (std::vector<std::string>{"learning", "memo"}));
  std::vector<std::int64_t> offered;
  for (const auto& annotation : request.pending_annotations) offered.push_back(annotation.annotation_id);
  // Two of the three pending annotations, those of learning and memo; the one on big-a is held
  // back together with its concept.
  EXPECT_EQ(offered, (std::vector<std::int64_t>{annotation_, memo_note}));
}

TEST_F(ExtractionRun, ProviderErrorIsAnInfrastructureErrorWithItsDisplay) {
  // The provider fails in place of answering; its kind and its text both show up in the message
  // below.
  provider_.fail(llm::LlmProviderError::authentication_required(llm::LlmProviderKind::ClaudeApi, "no key"));
  auto reply = run("n1");
  ASSERT_FALSE(reply.has_value());
  // The provider's own error type does not leave the run: callers get a DomainError that carries
  // the provider's display text.
  EXPECT_EQ(reply.error().kind(), shared::DomainError::Kind::Infrastructure);
  EXPECT_EQ(reply.error().message(), "provider `ClaudeApi` requires authentication: no key");
  // The code is the failure's kind, whatever its text.
  EXPECT_EQ(shared::sanitize_domain_error(reply.error()), "auth.provider.required");
}

TEST_F(ExtractionRun, MergedAwayIdsWriteToTheirCanonicalConcept) {
  // From here on old-learning stands for learning, as after a merge of the two.
  exec_alias("old-learning", "learning");
  // The model uses the old id twice, for a new concept and for an update, so both ways of writing
  // have to follow the alias.
  provider_.answer(R"({"concepts": [{"conceptId": "old-learning", "name": "Old Learning", "level": "Idea",
      "definition": "A definition that is long enough.", "contextDescription": "Context.",
      "citations": [{"sourceId": "n1", "quote": "q"}], "tags": [], "surprise": "medium"}],
    "updatedConcepts": [{"conceptId": "old-learning", "historyDescription": "Seen again.", "newCitations": []}],
    "links": [], "resolvedAnnotationIds": []})");
  auto reply = run("n1");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // Neither a page nor a row may come back under the old id, or the merge would be undone by the
  // next extraction.
  EXPECT_FALSE(files_.find_by_id(concept_id("old-learning")).value().has_value());
  EXPECT_FALSE(metadata_store_.find_by_id(concept_id("old-learning")).value().has_value());
  EXPECT_NE(files_.find_by_id(concept_id("learning")).value()->body().find("Seen again."), std::string::npos);
}

TEST_F(ExtractionRun, NotePathLeavingTheNotesFolderIsRefusedBeforeTheProvider) {
  std::filesystem::create_directories(dir_ / "outside");
  // The path notes/link/n1.md looks as if it lay inside the notes folder; that it leads out shows
  // up once the link is resolved.
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "notes" / "link");
  // Four ways out: a ".." step, another folder of the workspace, a link inside the notes folder
  // and an absolute path.
  for (const std::string path : {"notes/../SCHEMA.md", "wiki/learning.md", "notes/link/n1.md", "/etc/passwd"}) {
    auto record = source("n1");
    record.file_path = path;
    ASSERT_TRUE(data_sources_.save(record).has_value());
    auto reply = run("n1");
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(reply.error().message(),
              fmt::format("data source 'n1' file_path '{}' is outside the notes folder", path));
  }
  // Checked after the loop for the four paths together: no request was made, so no text from
  // outside the folder went to the provider.
  EXPECT_EQ(provider_.calls(), 0u);
}

TEST_F(ExtractionRun, NoteOfAnotherSourceIsAValidationError) {
  auto record = add_note("n2", "Other text.\n");
  // The copied record keeps the path notes/n2.md, so the source n3 now points at a file whose own
  // id is n2.
  record.source_id = shared::SourceId::from_string("n3");
  ASSERT_TRUE(data_sources_.save(record).has_value());
  auto reply = run("n3");
  ASSERT_FALSE(reply.has_value());
  // The ids are compared before extraction, so evidence taken from one note is not filed under the
  // id of another.
  EXPECT_EQ(reply.error().message(),
            "JournalEntry backing markdown id 'n2' does not match data source id 'n3' for 'notes/n2.md'");
}

// The dream's batch: every pending source, no cooldown, no scores, failures listed.
TEST_F(ExtractionRun, DreamBatchListsFailedSourcesAndGoesOn) {
  add_note("n2", "Second note.\n", shared::Timestamp::from_unix_seconds(1'700'000'001));
  auto missing = add_note("n3", "Third note.\n", shared::Timestamp::from_unix_seconds(1'700'000'002));
  // The record of n3 stays while its file is gone, so this source fails when its note is read and
  // uses up no provider answer.
  std::filesystem::remove(dir_ / "notes" / "n3.md");
  const std::string empty = R"({"concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})";
  // Replies are used in the order they are queued: n1 meets the "busy" error, and n2 gets the
  // empty answer and succeeds.
  provider_.fail(llm::LlmProviderError::execution_failed(llm::LlmProviderKind::Mock, "busy")).answer(empty);
  // The empty last member leaves out the scoring service; the test's scoring_ therefore has to
  // stay without events.
  const PendingExtractionBatchServices services{data_sources_, readers(), provider_, repositories(), {}};
  auto outcome =
      process_pending_concept_extractions_at(DataSourceUpdateTrigger::Dream, std::nullopt, services, {},
                                             llm::LlmLocale::En, shared::Timestamp::from_unix_seconds(1'700'000'500));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->processed_source_ids, std::vector<std::string>{"n2"});
  // The order matters here: n3, whose note could not be read, is listed before n1, whose provider
  // call failed.
  EXPECT_EQ(outcome->failed_source_ids, (std::vector<std::string>{"n3", "n1"}));
  EXPECT_TRUE(scoring_.events.empty());
  // An answer without a single concept still counts as processed, while the failed n1 stays
  // pending for a later batch.
  EXPECT_TRUE(source("n2").last_processed_hash.has_value());
  EXPECT_FALSE(source("n1").last_processed_hash.has_value());
}

// Page composition.

TEST(ConceptPageComposition, NewPageBodiesFollowTheLocaleAndTheCustomSections) {
  llm::LlmExtractedConcept proposal;
  proposal.definition = "  A definition.  ";
  proposal.context_description = "Context.";
  // Without citations there is no Evidence heading, and the body ends without a newline.
  EXPECT_EQ(new_concept_page_body(proposal, llm::LlmLocale::En, {}),
            "## Definition\nA definition.\n\n## Context\nContext.");
  // The quote is trimmed but the source id is written as given, so " s1" keeps its space inside
  // the brackets. A blank quote still gets its line, with nothing after the id.
  proposal.citations = {{" s1", "  quoted  "}, {"s2", " "}};
  // A section is matched to the configured headings without its hash marks and regardless of case,
  // so "# open QUESTIONS" fills "Open Questions". "Unconfigured" matches none and is dropped.
  proposal.custom_sections = {{"# open QUESTIONS", "  Why?  "}, {"Unconfigured", "dropped"}};
  // The locale changes the fixed headings alone; configured ones keep their own wording. "Sources"
  // has no content in the proposal and still gets its heading, so the page has a place for it.
  EXPECT_EQ(new_concept_page_body(proposal, llm::LlmLocale::Ja, {"Open Questions", "Sources"}),
            "## 定義\nA definition.\n\n## 文脈\nContext.\n\n## 根拠\n- [ s1] quoted\n- [s2] \n\n"
            "## Open Questions\nWhy?\n\n## Sources\n");
  // The heading is indented and has trailing spaces, and it still counts as present. Otherwise the
  // page would get a second "Sources" section.
  std::string body = "## Definition\nx\n  ## Sources  \n";
  append_custom_sections(body, {"Sources"}, {{"Sources", "ignored"}});
  EXPECT_EQ(body, "## Definition\nx\n  ## Sources  \n");
  // Runs of spaces, tabs and newlines become one space, and the full-width space U+3000 counts as
  // whitespace too.
  EXPECT_EQ(normalize_inline_whitespace("  two\n\t words\u3000 "), "two words");
  EXPECT_EQ(normalize_inline_whitespace(" \n "), "");
}

TEST_F(ExtractionRun, RowFailureAfterPageSavePutsThePageBack) {
  const auto found = files_.find_by_id(concept_id("learning")).value().value();
  // Makes a changed copy; found stays as it was and serves as the page to go back to.
  auto changed = found.apply_metadata_update(std::string("changed"), "High", {}, found.updated_at()).value();
  plan_.arm("metadata.save", 1);
  // The third argument is the page before the change. With a page there, the undo writes it back;
  // with nullopt, as further down, the page is new and the undo deletes it.
  auto saved = save_concept_wiki_and_metadata(changed, changed.to_metadata_record(), found, wiki_, metadata_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "failed to save metadata for concept 'learning' after wiki save; wiki rollback applied: infrastructure "
            "error: metadata.save refused by the test");
  // Compares the whole stored page, not just the changed fields, with the one read at the start.
  EXPECT_EQ(files_.find_by_id(concept_id("learning")).value(), found);

  auto fresh = knowledge::StoredConceptWiki::try_new_with_level(
                   concept_id("fresh"), "Fresh", knowledge::ConceptLevel::Idea, std::nullopt, "Low", {},
                   "## Definition\nnew\n", found.created_at(), found.created_at())
                   .value();
  // Arming starts the count afresh, so 1 means the next metadata.save although there was one
  // earlier in this test.
  plan_.arm("metadata.save", 1);
  saved = save_concept_wiki_and_metadata(fresh, fresh.to_metadata_record(), std::nullopt, wiki_, metadata_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(files_.find_by_id(concept_id("fresh")).value().has_value());
  plan_.arm("metadata.save", 1);
  // Now the undo is refused as well, so the message has to name both errors, as the page remains
  // without its row.
  plan_.also("wiki.delete", 1);
  saved = save_concept_wiki_and_metadata(fresh, fresh.to_metadata_record(), std::nullopt, wiki_, metadata_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "failed to save metadata for new concept 'fresh' after wiki save: infrastructure error: metadata.save "
            "refused by the test; wiki rollback failed: infrastructure error: wiki.delete refused by the test");
}

// Two proposals: the first names a concept whose page file is no page (a link,
// a directory), the second a new concept.
std::string answer_naming(std::string_view odd_id) {
  // The odd id goes in twice, as a new concept and as an update, so neither way of writing may
  // touch its entry. The second concept shows that the rest of the answer is still applied.
  return fmt::format(R"({{
    "concepts": [
      {{"conceptId": "{0}", "name": "Odd", "level": "Idea", "definition": "Whatever the odd entry holds.",
        "contextDescription": "Named by the note.", "citations": [{{"sourceId": "n1", "quote": "q"}}],
        "tags": [], "surprise": "medium"}},
      {{"conceptId": "spaced-practice", "name": "Spaced Practice", "level": "Idea",
        "definition": "Practice spread over growing intervals.", "contextDescription": "The note studies it.",
        "citations": [{{"sourceId": "n1", "quote": "spread it out"}}], "tags": [], "surprise": "high"}}
    ],
    "updatedConcepts": [{{"conceptId": "{0}", "historyDescription": "Seen again.", "newCitations": []}}],
    "links": [], "resolvedAnnotationIds": []
  }})",
                     odd_id);
}

TEST_F(ExtractionRun, ConceptWhosePageIsALinkOrADirectoryIsLeftAlone) {
  // A link to a page the user keeps elsewhere, a link to the page of another
  // concept, and a directory under a page's name; the second concept has its row.
  const auto outside = dir_ / "outside.md";
  {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a link points to it.
    std::ofstream(outside) << "---\nid: linked\nname: Linked\n---\n## Definition\nmine\n";
  }
  std::filesystem::create_symlink(outside, dir_ / "wiki/linked.md");
  add_concept("was-a-page", "Was a page", knowledge::ConceptLevel::Theme, "## Definition\nw\n");
  // Removes the page file alone; the concept's row stays, so this case has a known concept behind
  // a link.
  std::filesystem::remove(dir_ / "wiki/was-a-page.md");
  // The target is relative to the link's own folder, so it is the page of "learning" in the same
  // wiki. Writing through the link would change the wrong concept.
  std::filesystem::create_symlink("learning.md", dir_ / "wiki/was-a-page.md");
  // The inner folder gives the check further down something that would be lost if the directory
  // were replaced.
  std::filesystem::create_directories(dir_ / "wiki/folder.md/inside");
  for (const char* odd : {"linked", "was-a-page", "folder"}) {
    SCOPED_TRACE(odd);
    // The round before marked n1 as processed; adding it again makes it pending, without which the
    // next run would have nothing to do.
    add_note("n1", "Spacing practice out helps learning.\n");
    // Taken after the note is added again, so that this change does not count as one made by the
    // run.
    const WorkspaceSnapshot before = snapshot();
    qv::test::CollectedDiagnostics diagnostics;
    provider_.answer(answer_naming(odd));
    auto reply = run("n1");
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    EXPECT_EQ(reply->processed_source_ids, std::vector<std::string>{"n1"});
    // The other concept was made; the odd entry and what it points to are as they were.
    ASSERT_TRUE(files_.find_by_id(concept_id("spaced-practice")).value().has_value());
    WorkspaceSnapshot after = snapshot();
    // The page and the row of the new concept are the permitted differences. Once they are taken
    // out, the rest has to equal the earlier snapshot, including the page and row of "learning".
    after.wiki_files.erase("spaced-practice.md");
    // The bar ends the id in the row text, so a concept whose longer id merely begins the same way
    // would stay in the comparison.
    std::erase_if(after.active_rows, [](const std::string& row) { return row.starts_with("spaced-practice|"); });
    EXPECT_EQ(after, before);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "wiki/linked.md"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "wiki/was-a-page.md"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "wiki/folder.md/inside"));
    // The run succeeds although it skips the entry, so this diagnostic is what tells the user why
    // nothing was written there.
    EXPECT_NE(diagnostics.text().find(fmt::format("'wiki/{}.md' is not a page", odd)), std::string::npos)
        << diagnostics.text();
    // Made again in the next round.
    ASSERT_TRUE(files_.delete_by_id(concept_id("spaced-practice")).has_value());
    // Deleting the page file leaves the row behind, so the row is removed separately.
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch("DELETE FROM concepts WHERE concept_id = 'spaced-practice'").has_value());
  }
  std::ifstream in(outside);
  std::ostringstream kept;
  kept << in.rdbuf();
  // The run could have written to this file through the link without replacing the link itself, so
  // its text is compared too.
  EXPECT_EQ(kept.str(), "---\nid: linked\nname: Linked\n---\n## Definition\nmine\n");
}

// A level word that names no level keeps the level the concept has, with one warning.
TEST_F(ExtractionRun, UnknownLevelWordKeepsTheLevel) {
  // Set up before the run, so that it collects the warnings the run gives.
  qv::test::CollectedDiagnostics diagnostics;
  // Both level words end in a punctuation mark, "Idea!" and "Theme.", and so match no level
  // exactly. One belongs to a new concept, the other to an existing one.
  provider_.answer(R"({"concepts": [
      {"conceptId": "new-one", "name": "New One", "level": "Idea!", "definition": "A definition that is long enough.",
       "contextDescription": "Context.", "citations": [{"sourceId": "n1", "quote": "q"}], "tags": [],
       "surprise": "medium"}],
    "updatedConcepts": [{"conceptId": "learning", "level": "Theme.", "historyDescription": "Seen again.",
                         "newCitations": []}],
    "links": [], "resolvedAnnotationIds": []})");
  auto reply = run("n1");
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // The level is held in the row and in the page; both are checked, as they could drift apart.
  EXPECT_EQ(metadata_store_.find_by_id(concept_id("learning")).value()->level, knowledge::ConceptLevel::Theme);
  const auto learning = files_.find_by_id(concept_id("learning")).value().value();
  EXPECT_EQ(learning.level(), knowledge::ConceptLevel::Theme);
  // The bad word costs the update its level and nothing else: the history line is still written.
  EXPECT_NE(learning.body().find("Seen again."), std::string::npos);
  EXPECT_EQ(metadata_store_.find_by_id(concept_id("new-one")).value()->level, knowledge::ConceptLevel::Idea);
  const std::string text = diagnostics.text();
  EXPECT_NE(text.find("invalid concept level concept_id=learning value=\"Theme.\"; fallback=Theme"), std::string::npos)
      << text;
  EXPECT_NE(text.find("invalid concept level concept_id=new-one value=\"Idea!\"; fallback=Idea"), std::string::npos)
      << text;
  const auto lines = diagnostics.lines();
  // One warning for each of the two concepts. A larger count would mean that a level is parsed
  // again, with a warning, when the row is written after the page.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("invalid concept level") != std::string::npos; }),
      2);
}

TEST(ConceptPageComposition, FixedSurpriseSurvivesInTheRow) {
  const auto when = shared::Timestamp::from_unix_seconds(1);
  auto page =
      knowledge::StoredConceptWiki::try_new_with_level(concept_id("a"), "A", knowledge::ConceptLevel::Idea,
                                                       std::nullopt, "High", {}, "## Definition\nd\n", when, when)
          .value();
  auto stored = page.to_metadata_record();
  // The row now differs from its page, which says "High", and the flag below marks the row's value
  // as the one that holds.
  stored.surprise = "Low";
  stored.surprise_overridden = true;
  // The stored row is marked as deleted, to show that an update brings the concept back.
  stored.deleted_at = when;
  // Three sources meet in the new row: surprise comes from the stored row because of its flag, the
  // level from the argument and not from the page's Idea, and the deletion mark is cleared.
  const auto row = updated_metadata_record(page, stored, knowledge::ConceptLevel::Theme);
  EXPECT_EQ(row.surprise, "Low");
  EXPECT_TRUE(row.surprise_overridden);
  EXPECT_EQ(row.level, knowledge::ConceptLevel::Theme);
  EXPECT_FALSE(row.deleted_at.has_value());
}

}  // namespace
}  // namespace qv::extraction::test
