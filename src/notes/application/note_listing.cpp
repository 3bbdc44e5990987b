/*
 * Turns note-backed records into sidebar rows and opened documents. Listing translates the
 * caller's query into a repository query and derives each row's title and folder from its path
 * alone, without opening the file. Loading goes from the source id to the record, from there to
 * the path and the file, and then reads the title and body through the repository that fits the
 * record's type. The record lookup and the path check are separate functions that the other note
 * operations use too.
 */
#include "notes/application/note_listing.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/contained_paths.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::DataSourceType;
using shared::DomainError;
using shared::Result;

namespace {

// The last segment without its last extension, as the sidebar shows it.
std::string title_from_file_path(std::string_view file_path) {
  // "notes/work/plan.v2.md" gives "plan.v2", since only the last extension is cut, and
  // "notes/.draft" stays ".draft". When no usable name remains, as in "notes/", the whole path is
  // the title.
  const auto slash = file_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(file_path);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (!shared::is_valid_utf8(name)) return std::string(file_path);
  return std::string(name);
}

std::string folder_from_file_path(std::string_view file_path) {
  const std::string path(file_path);
  const auto slash = path.rfind('/');
  // "notes/work/a.md" gives "notes/work"; a bare "a.md" has no folder part and is placed under
  // "notes".
  if (slash == std::string::npos || slash == 0) return "notes";
  return path.substr(0, slash);
}

// The record has already been found when this runs, so an empty result means that record and file
// disagree. That is reported as broken rather than as invalid input; an error from the repository
// passes through unchanged.
template <class Note>
Result<Note> require_found(Result<std::optional<Note>> found, std::string_view kind, const shared::SourceId& id) {
  auto note = QV_TRY(std::move(found));
  if (!note) {
    return shared::broken(fmt::format("{} disappeared while loading note '{}'", kind, id.as_str()));
  }
  return std::move(*note);
}

}  // namespace

Result<DataSourceRecord> find_note_record(const shared::SourceId& source_id,
                                          const ingest::DataSourceRepository& repository) {
  auto record = QV_TRY(repository.find_by_id(source_id));
  if (!record) return shared::invalid(fmt::format("note '{}' was not found", source_id.as_str()));
  // Callers rely on this test to keep sources of other types away from code that expects a note
  // file.
  if (!record->source_type.is_note_backed()) {
    return shared::invalid(fmt::format("data source '{}' is not note-backed", source_id.as_str()));
  }
  return std::move(*record);
}

Result<std::string> require_note_file_path(const DataSourceRecord& record) {
  // A note-backed record must have a path, so its absence is a broken state and not a mistake of
  // the caller.
  if (!record.file_path) {
    return shared::broken(fmt::format("note-backed data source '{}' is missing file_path", record.source_id.as_str()));
  }
  return *record.file_path;
}

Result<std::vector<NoteSummary>> list_notes(const NoteListQuery& query,
                                            const ingest::DataSourceRepository& repository) {
  ingest::NoteBackedDataSourceQuery listing;
  listing.filter_type = query.filter;
  if (query.folder_path) {
    std::string folder = QV_TRY(normalize_folder_path(*query.folder_path));
    // The root without folder_only sets no folder filter, so notes at every depth are listed. Any
    // other folder is passed on together with folder_only, which has no effect when the query
    // names no folder.
    if (folder != "notes") {
      listing.folder_path = std::move(folder);
    } else if (query.folder_only) {
      // The root's own notes: those whose path has no folder below it.
      listing.folder_path = "notes";
    }
    listing.folder_only = query.folder_only;
  }
  if (query.query) {
    listing.query = std::string(shared::trim_white_space(*query.query));
    // A search is matched against titles and paths, none longer than this; a
    // longer one would also pass the database's limit for a pattern.
    QV_TRY(shared::check_byte_limit("note search text", *listing.query, kNoteSearchByteLimit));
  }
  if (query.limit) {
    // The limit arrives unsigned, and a value above the signed 64-bit maximum is refused here
    // instead of being narrowed. An absent limit leaves the listing's own default.
    if (*query.limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return shared::invalid("note list limit overflowed i64");
    }
    listing.limit = static_cast<std::size_t>(*query.limit);
  }
  const auto items = QV_TRY(repository.list_note_backed_summaries(listing));
  std::vector<NoteSummary> summaries;
  summaries.reserve(items.size());
  for (const auto& item : items) summaries.push_back(note_summary_from_list_item(item));
  return summaries;
}

NoteSummary note_summary_from_list_item(const ingest::NoteBackedDataSourceListItem& item) {
  // The values follow the field order of NoteSummary, so reordering that struct means reordering
  // them here. The title comes from the path, so a stored title that differs does not show.
  return NoteSummary{item.source_id,
                     item.source_type,
                     item.pipeline_policy_state,
                     item.pipeline_policy,
                     title_from_file_path(item.file_path),
                     item.file_path,
                     folder_from_file_path(item.file_path),
                     item.char_count,
                     item.updated_at.to_string()};
}

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = shared::trim_white_space(*text);
  // "  plan " becomes "plan", and text of only white space becomes absent, so callers need not
  // test for both absent and empty.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<NoteDocument> load_note_by_source_id(const workspace::WorkspaceLayout& layout, const shared::SourceId& source_id,
                                            const ingest::DataSourceRepository& repository,
                                            const NoteFileRepositories& notes) {
  const DataSourceRecord record = QV_TRY(find_note_record(source_id, repository));
  const std::string file_path = QV_TRY(require_note_file_path(record));
  const fs::path resolved = QV_TRY(
      resolve_notes_path(layout.root(), layout.notes_dir(), file_path, shared::MarkdownFileRequirement::Required));
  std::error_code error;
  // The error code overload does not throw; a failed lookup also returns false and is reported as
  // a missing file.
  if (!fs::is_regular_file(resolved, error)) {
    return shared::broken(fmt::format("note-backed file '{}' is missing", file_path));
  }
  // The policy fields come from the record, not from the file. Title and body start empty and are
  // filled by the switch below, where each case returns an error or sets both.
  NoteDocument document{record.source_id,
                        record.source_type,
                        record.pipeline_policy_state,
                        record.pipeline_policy,
                        {},
                        file_path,
                        {},
                        record.updated_at.to_string()};
  switch (record.source_type) {
    case DataSourceType::JournalEntry: {
      auto entry =
          QV_TRY(require_found(notes.journal_entries.find_by_file_path(file_path), "journal entry", source_id));
      document.title = entry.title();
      document.body = entry.body();
      break;
    }
    case DataSourceType::ImportedFile: {
      auto file = QV_TRY(require_found(notes.imported_files.find_by_file_path(file_path), "imported file", source_id));
      document.title = file.title();
      document.body = file.body();
      break;
    }
    case DataSourceType::WebSnapshot: {
      auto snapshot =
          QV_TRY(require_found(notes.web_snapshots.find_by_file_path(file_path), "web snapshot", source_id));
      document.title = snapshot.title();
      document.body = snapshot.body();
      break;
    }
    // find_note_record has already refused sources that are not note-backed; this covers a type
    // that passes there but has no repository here.
    default:
      return shared::invalid(fmt::format("data source '{}' is not note-backed", source_id.as_str()));
  }
  return document;
}

}  // namespace qv::notes
