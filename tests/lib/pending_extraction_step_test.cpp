/*
 * Runs the pending extraction step against a real workspace folder and database, with only the
 * provider scripted. It first runs the step with nothing to do, then stores a note and its source
 * record, scripts one concept as the answer and runs the step again. The results are read back
 * through repositories and plain SQL.
 */
#include <gtest/gtest.h>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "lib/extraction_wiring.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"

namespace qv::lib {
namespace {

// The dream's step over the program's stores: pending notes are extracted and
// marked processed, without any use of a concept recorded in the scores.
TEST(PendingExtractionStep, ExtractsPendingNotesWithoutScoring) {
  qv::test::TempDir dir;
  const auto layout = workspace::WorkspaceLayout::create(dir.path()).value();
  const auto database = shared::AppDatabase::initialize(layout.database_file()).value();
  qv::test::ScriptedExtractionProvider provider;
  ingest::SourceScopedExtractionDispatchState dispatch;
  auto step = make_pending_extraction_step(layout, database, settings::PersistedSettingsConfig{}, provider,
                                           std::nullopt, dispatch);

  // With no source stored and no answer scripted yet, the step must still succeed.
  auto idle = step->process_pending_sources(shared::Timestamp::now());
  ASSERT_TRUE(idle.has_value()) << idle.error().display();

  const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000);
  const workspace::MarkdownJournalEntryRepository journal(dir.path());
  const auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(
                         shared::SourceId::from_string("note-1"), "Note", "Walking a route helps recall.\n",
                         ingest::PipelinePolicyState::Normal, ingest::PipelinePolicy::Normal, at, at)
                         .value();
  ingest::DataSourceRecord record;
  // The record and the note share one id, which ties the database row to the Markdown file.
  record.source_id = entry.id();
  record.source_type = ingest::DataSourceType::JournalEntry;
  // The hash covers the body alone, and the same value is expected as last_processed_hash after
  // the run.
  record.content_hash = shared::sha256_hex(entry.body()).value();
  // Saving returns the path of the note, so the record points at the file actually written.
  record.file_path = journal.save(entry).value();
  record.created_at = at;
  record.updated_at = at;
  const ingest::SqliteDataSourceRepository sources(database);
  ASSERT_TRUE(sources.save(record).has_value());
  // The citation names the stored note's id. Its quote differs from the body only in the case of
  // the first letter, and the concept is still expected to be kept.
  provider.answer(R"({"concepts": [{"conceptId": "memory-route", "name": "Memory Route", "level": "Idea",
      "definition": "Recall helped by walking an imagined route.", "contextDescription": "The note.",
      "citations": [{"sourceId": "note-1", "quote": "walking a route"}], "tags": [], "surprise": "low"}],
    "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})");

  auto outcome = step->process_pending_sources(at);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->processed_source_ids, std::vector<std::string>{"note-1"});
  EXPECT_TRUE(outcome->failed_source_ids.empty());
  // A new repository over the same folder looks the concept up, so the check does not rely on the
  // step's own report.
  EXPECT_TRUE(workspace::MarkdownConceptWikiRepository(dir.path())
                  .find_by_id(shared::ConceptId::try_new("memory-route").value())
                  .value()
                  .has_value());
  EXPECT_EQ(sources.find_by_id(entry.id()).value()->last_processed_hash, record.content_hash);
  auto connection = database.connection().value();
  auto logs = connection->prepare("SELECT COUNT(*) FROM reference_logs").value();
  // COUNT(*) gives one row even for an empty table, so the step must yield a row and the text must
  // be "0".
  ASSERT_TRUE(logs.step().value());
  EXPECT_EQ(logs.column_text(0), "0");
}

}  // namespace
}  // namespace qv::lib
