#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::notes {

// One row of the sidebar's note list.
struct NoteSummary {
  shared::SourceId source_id = shared::SourceId::from_string("");
  ingest::DataSourceType source_type = ingest::DataSourceType::JournalEntry;
  ingest::PipelinePolicyState pipeline_policy_state = ingest::PipelinePolicyState::Inherit;
  ingest::PipelinePolicy pipeline_policy = ingest::PipelinePolicy::Normal;
  // The file stem of the note path; the stored title is not used in the list.
  std::string title;
  std::string file_path;
  std::string folder_path;
  std::int64_t char_count = 0;
  std::string updated_at;
};

// One note opened in the editor, with the title and body of its file.
struct NoteDocument {
  shared::SourceId source_id = shared::SourceId::from_string("");
  ingest::DataSourceType source_type = ingest::DataSourceType::JournalEntry;
  ingest::PipelinePolicyState pipeline_policy_state = ingest::PipelinePolicyState::Inherit;
  ingest::PipelinePolicy pipeline_policy = ingest::PipelinePolicy::Normal;
  std::string title;
  std::string file_path;
  std::string body;
  std::string updated_at;
};

// The longest search text: as long as the longest path a search can match.
inline constexpr std::size_t kNoteSearchByteLimit = 4 * 1024;

struct NoteListQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> folder_path;
  // With a folder: only its own notes, none of its subfolders'.
  bool folder_only = false;
  std::optional<std::string> query;
  ingest::NoteBackedTypeFilter filter = ingest::NoteBackedTypeFilter::All;
};

// The three stored forms a note may take, read by the type of its record.
struct NoteFileRepositories {
  const ingest::JournalEntryRepository& journal_entries;
  const ingest::ImportedFileRepository& imported_files;
  const ingest::WebSnapshotRepository& web_snapshots;
};

// The record of a note-backed source, deleted or not; "note '{}' was not found"
// or "data source '{}' is not note-backed" otherwise.
shared::Result<ingest::DataSourceRecord> find_note_record(const shared::SourceId& source_id,
                                                          const ingest::DataSourceRepository& repository);

shared::Result<std::vector<NoteSummary>> list_notes(const NoteListQuery& query,
                                                    const ingest::DataSourceRepository& repository);

shared::Result<NoteDocument> load_note_by_source_id(const workspace::WorkspaceLayout& layout,
                                                    const shared::SourceId& source_id,
                                                    const ingest::DataSourceRepository& repository,
                                                    const NoteFileRepositories& notes);

NoteSummary note_summary_from_list_item(const ingest::NoteBackedDataSourceListItem& item);

// Trimmed; blank text counts as absent.
std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text);

// The record's note path, or "note-backed data source '{}' is missing file_path".
shared::Result<std::string> require_note_file_path(const ingest::DataSourceRecord& record);

}  // namespace qv::notes
