/*
 * Rewrites the note of a captured web page and then its data-source row, all within one hold of
 * the workspace mutation lock. The row leads to the file, and the file supplies what the request
 * does not carry: address, capture time, creation time and, if needed, the title. If the row
 * cannot be saved, restore_previous_snapshot undoes the file write, so that file and row keep
 * describing the same note.
 */
#include "ingest/application/save_web_snapshot_note.hpp"

#include <fmt/format.h>

#include "ingest/application/save_journal_entry.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

namespace {

using shared::DomainError;
using shared::Result;

// Whitespace runs inside become one space; whitespace at either end goes.
std::string collapse_white_space(std::string_view text) {
  // A space is owed rather than written: it goes out only before the next visible character, so
  // trailing white space leaves nothing behind. Leading white space owes none because the output
  // is still empty. "  A \n B " becomes "A B".
  std::string out;
  bool pending_space = false;
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    if (point.value >= 0 && is_unicode_white_space(point.value)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(point.start, point.end - point.start));
    }
    return true;
  });
  return out;
}

}  // namespace

Result<void> restore_previous_snapshot(const WebSnapshotRepository& snapshots, std::string_view path,
                                       const StoredWebSnapshot& previous, const StoredWebSnapshot& written,
                                       const DomainError& /*row_error*/) {
  // The save that failed still holds the lock; a caller without it takes it here.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  // A file that cannot be read, is gone or differs from what the save wrote is left alone, and
  // that counts as success. The comparison covers the whole note, so a note read back must equal
  // the one that was written, or the restore would not take place.
  const auto on_disk = snapshots.find_by_file_path(path);
  if (!on_disk || !*on_disk) return {};
  if (!(**on_disk == written)) return {};
  QV_TRY(snapshots.replace_at_unlocked(previous, path, path));
  return {};
}

namespace {

Result<shared::SourceId> save_web_snapshot_note_locked(const SaveWebSnapshotNoteRequest& request,
                                                       const WebSnapshotRepository& snapshots,
                                                       const DataSourceRepository& data_sources) {
  const shared::Timestamp now = shared::system_clock().now();
  const std::string& id_text = request.source_id.as_str();
  auto row = QV_TRY(data_sources.find_by_id(request.source_id));
  if (!row) return std::unexpected(DomainError::validation(fmt::format("web snapshot '{}' does not exist", id_text)));
  QV_TRY(refuse_save_of_deleted_note(*row));
  if (row->source_type != DataSourceType::WebSnapshot) {
    return std::unexpected(DomainError::validation(fmt::format("data source '{}' is not a WebSnapshot", id_text)));
  }
  if (!row->file_path) {
    return std::unexpected(
        DomainError::validation(fmt::format("web snapshot '{}' does not have a file_path", id_text)));
  }
  // Copied because the row is moved into the merge below, while the restore still needs the path
  // after that.
  const std::string file_path = *row->file_path;
  // Unlike a journal entry, a snapshot needs its file: address and capture time are taken from it,
  // so they could not be filled in for a missing one.
  const auto current = QV_TRY(snapshots.find_by_file_path(file_path));
  if (!current) {
    return std::unexpected(
        DomainError::validation(fmt::format("web snapshot markdown '{}' does not exist", file_path)));
  }
  // Without this check, a file that now holds another note would be overwritten with this one's
  // text.
  if (current->id() != request.source_id) {
    return std::unexpected(DomainError::validation(
        fmt::format("web snapshot '{}' does not match markdown id '{}'", id_text, current->id().as_str())));
  }
  // A missing or blank title keeps the current one; "My \n page" is stored as "My page".
  std::string title = request.title ? collapse_white_space(*request.title) : std::string();
  if (title.empty()) title = current->title();
  const auto edited =
      QV_TRY(StoredWebSnapshot::try_new(current->id(), std::move(title), request.text, request.pipeline_policy,
                                        current->url(), current->fetched_at(), current->created_at(), now));
  // The lock is already held here. The same path is given twice, so the note stays in place
  // whatever its new title.
  const auto written = QV_TRY(snapshots.replace_at_unlocked(edited, file_path, file_path));
  // The policy state goes to the row alone; the note itself was built with just the policy.
  const auto merged = QV_TRY(merge_web_snapshot_note_data_source_record(
      std::move(row), edited, written.file_path, request.pipeline_policy_state, request.pipeline_policy));
  if (auto saved = data_sources.save(merged); !saved) {
    const DomainError row_error = saved.error();
    if (auto restored = restore_previous_snapshot(snapshots, file_path, *current, edited, row_error); !restored) {
      // Both messages are kept, because the file now holds the edit while the row does not, and
      // either error alone would hide half of that.
      return std::unexpected(DomainError::infrastructure(
          fmt::format("failed to restore web snapshot after metadata save failure: {}; original metadata error: {}",
                      restored.error().display(), row_error.display())));
    }
    // The caller gets the row's error whether the old note was put back or a changed file was left
    // alone.
    return std::unexpected(row_error);
  }
  return request.source_id;
}

}  // namespace

// The row and the file are read, the file written and the row saved within one
// hold of the workspace mutation lock, so that no other change to the note
// falls between its file and its row.
Result<shared::SourceId> save_web_snapshot_note(const SaveWebSnapshotNoteRequest& request,
                                                const WebSnapshotRepository& snapshots,
                                                const DataSourceRepository& data_sources) {
  return shared::with_workspace_mutation_lock(
      [&]() -> Result<shared::SourceId> { return save_web_snapshot_note_locked(request, snapshots, data_sources); });
}

}  // namespace qv::ingest
