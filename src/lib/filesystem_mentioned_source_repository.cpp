/*
 * Turns a source id into the document a question can quote. The database record decides first
 * whether the id qualifies; only then are the Markdown repositories built and the note loaded from
 * the workspace. An id that does not qualify is a success with an empty value, while a failed
 * lookup or load comes back as an error.
 */
#include "lib/filesystem_mentioned_source_repository.hpp"

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "notes/application/note_listing.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::lib {

using dialogue::MentionedSourceDocument;

shared::Result<std::optional<MentionedSourceDocument>> FilesystemMentionedSourceRepository::find_by_source_id(
    std::string_view source_id) const {
  const ingest::SqliteDataSourceRepository data_sources(database_);
  const auto id = shared::SourceId::from_string(source_id);
  const auto record = QV_TRY(data_sources.find_by_id(id));
  // An unknown id and a record that is no longer live give the same empty success, so the caller
  // cannot tell them apart.
  if (!record || !record->is_live()) return std::optional<MentionedSourceDocument>();
  // There is no default case, so a source type added without one would pass through to the loading
  // below.
  switch (record->source_type) {
    case ingest::DataSourceType::JournalEntry:
    case ingest::DataSourceType::ImportedFile:
    case ingest::DataSourceType::WebSnapshot:
      break;
    case ingest::DataSourceType::WatchedFile:
    case ingest::DataSourceType::ConversationLog:
      return std::optional<MentionedSourceDocument>();
  }
  const workspace::MarkdownJournalEntryRepository journal_entries(layout_.root());
  const workspace::MarkdownImportedFileRepository imported_files(layout_.root());
  const workspace::MarkdownWebSnapshotRepository web_snapshots(layout_.root());
  const auto note = QV_TRY(
      notes::load_note_by_source_id(layout_, id, data_sources, {journal_entries, imported_files, web_snapshots}));
  return std::optional<MentionedSourceDocument>(MentionedSourceDocument{
      note.source_id.as_str(), std::string(note.source_type.as_str()), note.title, note.file_path, note.body});
}

}  // namespace qv::lib
