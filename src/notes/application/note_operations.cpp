/*
 * Moves, renames, deletes and duplicates notes while keeping the file on disk and its database row
 * in agreement. Each operation takes the workspace lock, reads the note's current path, and then
 * opens a transaction in which the file is changed before the row. A transaction cannot undo a
 * file change, so each callback commits by itself and, if the row work or the commit fails,
 * reverses the file change before it returns the error. Move and rename share one routine and
 * differ in the plan, change and rollback they hand to it.
 */
#include "notes/application/note_operations.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "ingest/domain/data_source_merge.hpp"
#include "notes/application/note_tree_paths.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::DataSourceType;
using ingest::NoteRecordWriter;
using shared::broken;
using shared::DomainError;
using shared::invalid;
using shared::Result;

namespace {

// Absence is spelled out as "None", so a composed message shows which of the two undo steps failed
// and which did not.
std::string optional_error_text(const Result<void>& result) {
  if (result) return "None";
  return fmt::format("Some({})", result.error().debug());
}

bool is_note_file(const fs::path& path) {
  return is_regular_note_file(path);
}

Result<fs::path> resolve_note(const workspace::WorkspaceLayout& layout, std::string_view path,
                              shared::MarkdownFileRequirement required) {
  return resolve_notes_path(layout.root(), layout.notes_dir(), path, required);
}

std::optional<std::string> parent_text(std::string_view path) {
  // "notes/a.md" gives "notes"; "a.md" and "/a.md" have no usable parent and give nothing.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(path.substr(0, slash));
}

Result<void> reject_taken_target(const fs::path& target, const fs::path& note) {
  // A target is free when no entry of any kind is there, not merely no note.
  if (!path_entry_exists(target)) return {};
  std::error_code error;
  // The target may be the note itself, as when it is moved to the folder it is already in, or when
  // only the case of its name changes on a file system that ignores case. If the comparison fails,
  // the target counts as taken.
  if (fs::equivalent(target, note, error) && !error) return {};
  return invalid(fmt::format("target note '{}' already exists", target.string()));
}

// An empty result means the record exists but its file form could not be found, so it is broken
// state; an error from the repository passes through unchanged.
template <class Note>
Result<Note> found_for_duplicate(Result<std::optional<Note>> found, std::string_view kind, const shared::SourceId& id) {
  auto note = QV_TRY(std::move(found));
  if (!note) return broken(fmt::format("{} disappeared while duplicating note '{}'", kind, id.as_str()));
  return std::move(*note);
}

// The note's row and its path, read under the workspace lock the caller holds:
// a path read before the lock may name a place the note has left since.
Result<std::pair<DataSourceRecord, std::string>> locked_note_path(const NoteOperationServices& services,
                                                                  const shared::SourceId& source_id) {
  DataSourceRecord record = QV_TRY(find_note_record(source_id, services.sources));
  std::string note_path = QV_TRY(require_note_file_path(record));
  return std::pair{std::move(record), std::move(note_path)};
}

// Runs one move or rename: the note's path, plan, organizer change, check, row
// rewrite and any caller work, all under the workspace lock and all but the
// path in one transaction; a failure after the file changed puts it back, and
// the transaction takes the rows back. Plan and change are given the path.
template <class Plan, class Change, class Rollback>
Result<NoteMutationResult> change_note_path(const NoteOperationServices& services, const shared::SourceId& source_id,
                                            std::string_view mismatch_message, shared::Timestamp now, Plan&& plan,
                                            Change&& change, Rollback&& rollback, const AfterNoteSync& after_sync) {
  NoteMutationResult result;
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  const std::string note_path = QV_TRY(locked_note_path(services, source_id)).second;
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // Planning touches no file, so a refusal here leaves nothing to undo. It must come before the
    // change, because the plan also captures the row that is found under the old path.
    const auto plans = QV_TRY(plan(note_path));
    const NotePathChange done = QV_TRY(change(note_path));
    // The rows are rewritten from the plan, not from what the organizer reports. If the two
    // differ, the rows would name a place where the file is not, so the file goes back and the
    // operation fails.
    if (!changes_match_plan({done}, plans)) {
      auto undone = rollback(done.new_path, done.old_path);
      return std::unexpected(
          compose_operation_error(DomainError::infrastructure(std::string(mismatch_message)), undone, {}));
    }
    // The outcome is kept in a variable instead of leaving through QV_TRY, because an early return
    // would skip the rollback of the file.
    Result<void> synced = sync_data_source_file_paths(plans, writer, now);
    // The caller's work runs after the row has its new path and before the commit, so its failure
    // undoes the move as well. An empty callback is skipped.
    if (synced && after_sync) synced = after_sync(writer);
    // Committed inside the callback, while the old path is still at hand: a commit that fails can
    // then still be answered by putting the file back.
    if (synced) synced = writer.commit();
    if (!synced) {
      auto undone = rollback(done.new_path, done.old_path);
      // The transaction gives every row back; there is nothing to save again.
      return std::unexpected(compose_operation_error(synced.error(), undone, {}));
    }
    // Set only after the commit; on every failure path the function returns an error and this
    // value is not used.
    result = NoteMutationResult{source_id.as_str(), done.old_path, done.new_path};
    return {};
  }));
  return result;
}

}  // namespace

// Checks a whole set of path changes against itself and against the registered rows, and keeps the
// row found at each old path for the later update. It writes nothing. The plans come out in the
// order of the changes, which changes_match_plan depends on.
Result<std::vector<DataSourceSyncPlan>> preflight_data_source_sync(const std::vector<NotePathChange>& changes,
                                                                   const ingest::DataSourceRepository& sources) {
  std::set<std::string> seen;
  std::vector<DataSourceSyncPlan> plans;
  plans.reserve(changes.size());
  for (const auto& change : changes) {
    // With the changes a to c and b to c, the second insert fails and the whole set is refused.
    if (!seen.insert(change.new_path).second) {
      return invalid(fmt::format("target note path '{}' appears multiple times in the change set", change.new_path));
    }
    auto at_old = QV_TRY(sources.find_by_file_path(change.old_path));
    if (change.new_path != change.old_path) {
      const auto at_new = QV_TRY(sources.find_by_file_path(change.new_path));
      // A row at the new path is accepted only if it is the same source as the one at the old
      // path. With a to b and b to c in one set, the first change is refused, because b still
      // belongs to another row when the check runs.
      if (at_new && (!at_old || at_old->source_id != at_new->source_id)) {
        return invalid(fmt::format("target note path '{}' is already registered in sqlite", change.new_path));
      }
    }
    // An old path without a row still gets a plan, with an empty record, so that the plans stay
    // one to one with the changes.
    plans.push_back(DataSourceSyncPlan{change.old_path, change.new_path, std::move(at_old)});
  }
  return plans;
}

Result<void> sync_data_source_file_paths(const std::vector<DataSourceSyncPlan>& plans, NoteRecordWriter& writer,
                                         shared::Timestamp now) {
  for (const auto& plan : plans) {
    // A file that was never registered has no row to rewrite.
    if (!plan.previous_record) continue;
    // The first failure ends the loop and may leave earlier rows rewritten, so this must run
    // inside a transaction that the caller abandons on error.
    QV_TRY(writer.update_file_path(plan.previous_record->source_id, plan.old_path, plan.new_path, now));
  }
  return {};
}

DomainError compose_operation_error(const DomainError& first, const Result<void>& rollback,
                                    const Result<void>& compensation) {
  // When both undo steps succeeded, the first error is returned unchanged and keeps its kind.
  // Otherwise it becomes an infrastructure error whose text holds all three parts, for example "X;
  // rollback_error=Some(...); compensation_error=None".
  if (rollback && compensation) return first;
  return DomainError::infrastructure(fmt::format("{}; rollback_error={}; compensation_error={}", first.display(),
                                                 optional_error_text(rollback), optional_error_text(compensation)));
}

// Compares by position, so the same changes in another order do not match.
bool changes_match_plan(const std::vector<NotePathChange>& done, const std::vector<DataSourceSyncPlan>& plans) {
  if (done.size() != plans.size()) return false;
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (done[i].old_path != plans[i].old_path || done[i].new_path != plans[i].new_path) return false;
  }
  return true;
}

Result<std::vector<DataSourceSyncPlan>> plan_note_move(const workspace::WorkspaceLayout& layout,
                                                       std::string_view note_path, std::string_view destination_folder,
                                                       const ingest::DataSourceRepository& sources) {
  const fs::path note = QV_TRY(resolve_note(layout, note_path, shared::MarkdownFileRequirement::Required));
  // The destination is a folder, so the Markdown file requirement is not applied to it.
  const fs::path destination =
      QV_TRY(resolve_note(layout, destination_folder, shared::MarkdownFileRequirement::NotRequired));
  if (!is_note_file(note)) return invalid(fmt::format("note '{}' does not exist", note_path));
  if (note.filename().empty()) {
    return broken(fmt::format("failed to resolve note filename for {}", note.string()));
  }
  // The file name is appended to the destination, so the test is about the note's future path and
  // not about the folder.
  QV_TRY(reject_taken_target(destination / note.filename(), note));
  std::string new_path = std::string(without_trailing_slashes(destination_folder)) + "/" +
                         shared::to_valid_utf8_lossy(note.filename().string());
  return preflight_data_source_sync({NotePathChange{std::string(note_path), std::move(new_path)}}, sources);
}

Result<std::vector<DataSourceSyncPlan>> plan_note_rename(const workspace::WorkspaceLayout& layout,
                                                         std::string_view note_path, std::string_view new_name,
                                                         const ingest::DataSourceRepository& sources) {
  // The name is validated before it is joined to any path below.
  QV_TRY(validate_note_new_name(new_name, shared::MarkdownFileRequirement::Required));
  const fs::path note = QV_TRY(resolve_note(layout, note_path, shared::MarkdownFileRequirement::Required));
  if (!is_note_file(note)) return invalid(fmt::format("note '{}' does not exist", note_path));
  if (!note.has_parent_path()) {
    return broken(fmt::format("failed to resolve note parent folder for {}", note.string()));
  }
  // Checked on disk here; the preflight at the end checks the same target among the registered
  // rows.
  QV_TRY(reject_taken_target(note.parent_path() / fs::path(new_name), note));
  const auto parent = parent_text(note_path);
  if (!parent) return broken(fmt::format("failed to resolve parent folder for '{}'", note_path));
  // Only the last segment changes: "notes/work/a.md" renamed to "b.md" gives "notes/work/b.md".
  return preflight_data_source_sync({NotePathChange{std::string(note_path), *parent + "/" + std::string(new_name)}},
                                    sources);
}

// The arguments run from where the file is now to where it was, the reverse of the change being
// undone.
Result<void> rollback_note_move(const NoteDirectoryOrganizer& organizer, std::string_view current_path,
                                std::string_view previous_path) {
  return organizer.put_back(current_path, previous_path);
}

Result<void> rollback_note_rename(const NoteDirectoryOrganizer& organizer, std::string_view current_path,
                                  std::string_view previous_path) {
  return organizer.put_back(current_path, previous_path);
}

Result<NoteMutationResult> move_note_by_source_id(const NoteOperationServices& services,
                                                  const shared::SourceId& source_id, std::string_view new_folder,
                                                  const AfterNoteSync& after_sync) {
  // Plan and change both receive this one normalized folder. Two spellings of it could yield
  // different path texts and fail the comparison between plan and result.
  const std::string folder = QV_TRY(normalize_folder_path(new_folder));
  const shared::Timestamp now = shared::system_clock().now();
  return change_note_path(
      services, source_id, "note move changed unexpectedly after preflight", now,
      [&](std::string_view note_path) { return plan_note_move(services.layout, note_path, folder, services.sources); },
      [&](std::string_view note_path) { return services.organizer.move_note(note_path, folder); },
      [&](std::string_view current, std::string_view previous) {
        return rollback_note_move(services.organizer, current, previous);
      },
      after_sync);
}

Result<NoteMutationResult> rename_note_by_source_id(const NoteOperationServices& services,
                                                    const shared::SourceId& source_id, std::string_view new_name) {
  const shared::Timestamp now = shared::system_clock().now();
  return change_note_path(
      services, source_id, "note rename changed unexpectedly after preflight", now,
      [&](std::string_view note_path) {
        // The new name is validated in the plan, which runs before the organizer touches the file.
        return plan_note_rename(services.layout, note_path, new_name, services.sources);
      },
      [&](std::string_view note_path) { return services.organizer.rename_note(note_path, new_name); },
      [&](std::string_view current, std::string_view previous) {
        return rollback_note_rename(services.organizer, current, previous);
      },
      nullptr);
}

Result<NoteDeletionResult> delete_note_by_source_id(const NoteOperationServices& services,
                                                    const shared::SourceId& source_id) {
  const shared::Timestamp now = shared::system_clock().now();
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  const std::string note_path = QV_TRY(locked_note_path(services, source_id)).second;
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // A symbolic link is no note: resolving refuses one, and it stays as it is.
    const fs::path resolved =
        QV_TRY(resolve_note(services.layout, note_path, shared::MarkdownFileRequirement::Required));
    if (!is_note_file(resolved)) return invalid(fmt::format("note '{}' does not exist", note_path));
    // The contents are read before the file is removed, because they are the only means to restore
    // it if the row cannot be marked. A note that cannot be read is therefore not deleted.
    auto bytes = shared::read_file_bytes(resolved, shared::SymlinkPolicy::Refuse);
    if (!bytes) {
      return broken(fmt::format("failed to read note before delete {}: {}", resolved.string(),
                                shared::system_error_text(bytes.error())));
    }
    std::error_code error;
    // The remove call returns false without an error when nothing was there, so both results are
    // tested, and that case is reported as "file vanished".
    if (!fs::remove(resolved, error) || error) {
      return broken(fmt::format("failed to delete note {}: {}", resolved.string(),
                                error ? shared::system_error_text(error) : std::string("file vanished")));
    }
    // The file is already gone here, so a failure to mark or to commit must reach the restore
    // below and not return early.
    Result<void> marked = writer.mark_deleted(source_id, now);
    if (marked) marked = writer.commit();
    if (marked) return {};
    // The restore writes the saved bytes to the same resolved path. If that fails too, the error
    // carries both causes, since the file is then missing while its row is unmarked.
    Result<void> restored = services.writer.write_bytes(resolved, *bytes);
    if (!restored) {
      return broken(fmt::format("{}; rollback failed while restoring deleted note {}: {}", marked.error().display(),
                                resolved.string(), restored.error().message()));
    }
    return broken(marked.error().display());
  }));
  // Reached only when the transaction callback succeeded; the path is the one the note had before
  // the delete.
  return NoteDeletionResult{source_id.as_str(), note_path};
}

// Builds the copy in memory and stores nothing. Whatever the type of the source, the result is a
// journal entry with a new random id, the source's title and body, and the same instant for both
// of its timestamps.
Result<ingest::StoredJournalEntry> duplicate_note_backed_source(const DataSourceRecord& record,
                                                                std::string_view file_path,
                                                                const NoteFileRepositories& notes,
                                                                shared::Timestamp now) {
  const shared::SourceId id = shared::SourceId::new_random();
  const shared::SourceId& source_id = record.source_id;
  switch (record.source_type) {
    case DataSourceType::JournalEntry: {
      const auto entry =
          QV_TRY(found_for_duplicate(notes.journal_entries.find_by_file_path(file_path), "journal entry", source_id));
      // A journal entry takes state and policy from the record, so a note that inherits from its
      // folder yields a copy that inherits too.
      return ingest::StoredJournalEntry::try_new_with_policy_state(
          id, entry.title(), entry.body(), record.pipeline_policy_state, record.pipeline_policy, now, now);
    }
    case DataSourceType::ImportedFile: {
      const auto file =
          QV_TRY(found_for_duplicate(notes.imported_files.find_by_file_path(file_path), "imported file", source_id));
      // Here the policy comes from the file and the state is derived from that policy, not copied
      // from the record. The web snapshot case below does the same.
      return ingest::StoredJournalEntry::try_new_with_policy_state(
          id, file.title(), file.body(), ingest::PipelinePolicyState::from_policy(file.pipeline_policy()),
          file.pipeline_policy(), now, now);
    }
    case DataSourceType::WebSnapshot: {
      const auto snapshot =
          QV_TRY(found_for_duplicate(notes.web_snapshots.find_by_file_path(file_path), "web snapshot", source_id));
      return ingest::StoredJournalEntry::try_new_with_policy_state(
          id, snapshot.title(), snapshot.body(), ingest::PipelinePolicyState::from_policy(snapshot.pipeline_policy()),
          snapshot.pipeline_policy(), now, now);
    }
    default:
      return invalid(fmt::format("data source '{}' is not note-backed", source_id.as_str()));
  }
}

Result<NoteMutationResult> duplicate_note_by_source_id(const NoteOperationServices& services,
                                                       const shared::SourceId& source_id, std::string_view new_name,
                                                       const NoteFileRepositories& notes) {
  const shared::Timestamp now = shared::system_clock().now();
  // Refused before the lock is taken, so a bad name does not wait for other operations.
  QV_TRY(validate_note_new_name(new_name, shared::MarkdownFileRequirement::Required));
  NoteMutationResult result;
  // The row, the check and the write under one lock, and the write itself
  // exclusive: the copy is made of the note where it is now, and a file that
  // appears in between is never replaced.
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  const auto located = QV_TRY(locked_note_path(services, source_id));
  const DataSourceRecord& record = located.first;
  const std::string& note_path = located.second;
  // The copy is placed beside the note: for "notes/work/a.md" and the name "b.md" the path is
  // "notes/work/b.md".
  const std::string copy_path = QV_TRY(shared::rebuild_sibling_relative_path(note_path, new_name));
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    const fs::path resolved =
        QV_TRY(resolve_note(services.layout, copy_path, shared::MarkdownFileRequirement::Required));
    if (path_entry_exists(resolved)) return invalid(fmt::format("target note '{}' already exists", copy_path));
    // A row may still hold this path although no file is there, so the disk check above is not
    // enough.
    if (QV_TRY(services.sources.find_by_file_path(copy_path))) {
      return invalid(fmt::format("target note '{}' already exists", copy_path));
    }
    const auto entry = QV_TRY(duplicate_note_backed_source(record, note_path, notes, now));
    // The guard above already holds the workspace lock, as the unlocked variant expects. The path
    // it returns, not the requested one, goes into the row and the result.
    const std::string written = QV_TRY(notes.journal_entries.create_new_at_unlocked(entry, copy_path));
    // The steps run in a lambda called at once, so that a QV_TRY inside it ends only the lambda.
    // In the callback itself it would return past the removal of the new file below.
    Result<void> saved = [&]() -> Result<void> {
      // The copy has a new id and no earlier row, hence the empty previous record.
      const DataSourceRecord row = QV_TRY(ingest::merge_journal_entry_data_source_record(std::nullopt, entry, written));
      QV_TRY(writer.save_record(row));
      return writer.commit();
    }();
    if (!saved) {
      std::error_code error;
      // Removes the file just written, so that a failed save leaves no copy without a row. An
      // error here is reported together with the one that caused it.
      fs::remove(resolved, error);
      if (error) {
        return broken(fmt::format("{}; rollback failed while removing duplicated note {}: {}", saved.error().display(),
                                  resolved.string(), shared::system_error_text(error)));
      }
      return broken(saved.error().display());
    }
    // The id is that of the copy, while the old path is that of the source note, which stays where
    // it is.
    result = NoteMutationResult{entry.id().as_str(), note_path, written};
    return {};
  }));
  return result;
}

}  // namespace qv::notes
