/*
 * Creates, renames and moves note folders while keeping disk, note rows, folder policies and the
 * notes tree cache in step. Rename and move first build a plan that only reads: it refuses bad
 * targets and works out the path changes to expect. The organizer then changes the directory, its
 * reported changes are compared with the plan, and the rows and policies are rewritten inside a
 * transaction. The disk does not roll back with the database, so each failure after the directory
 * has changed has to put it back explicitly. The workspace lock is taken before the transaction
 * throughout.
 */
#include "notes/application/folder_operations.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "notes/application/folder_policies.hpp"
#include "notes/application/note_tree_paths.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using ingest::NoteRecordWriter;
using shared::broken;
using shared::DomainError;
using shared::invalid;
using shared::Result;

namespace {

// "notes/{name}" below the root, else "{parent}/{name}".
std::string child_folder_path(std::string_view parent, std::string_view name) {
  if (parent == "notes") return fmt::format("notes/{}", name);
  return fmt::format("{}/{}", parent, name);
}

// Gives "notes/a" for "notes/a/b" and "notes" for "notes/a". A path with no slash, or with its
// only slash at the start, also falls back to "notes".
std::string parent_or_notes(std::string_view folder_path) {
  const std::string path(folder_path);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "notes";
  return path.substr(0, slash);
}

// The comparison depends on order as well as content, so the organizer and the planner must list
// the same files in the same sequence.
bool same_changes(const std::vector<NotePathChange>& done, const std::vector<NotePathChange>& planned) {
  return done == planned;
}

Result<fs::path> resolve_folder(const NoteOperationServices& services, std::string_view path) {
  return resolve_notes_path(services.layout.root(), services.layout.notes_dir(), path,
                            shared::MarkdownFileRequirement::NotRequired);
}

// The name becomes part of stored text paths, so bytes that are not valid UTF-8 are refused. An
// empty name is what filename() gives for a path ending in a slash.
Result<std::string> utf8_folder_name(const fs::path& resolved) {
  const std::string name = resolved.filename().string();
  if (name.empty() || !shared::is_valid_utf8(name)) {
    return broken(fmt::format("failed to resolve note folder name for {}", resolved.string()));
  }
  return name;
}

}  // namespace

// Passing an empty result for a part that succeeded or was not attempted adds no clause. The
// outcome is an infrastructure error whatever kind the first one was.
DomainError compose_folder_move_error(const DomainError& first, const Result<void>& move_back,
                                      const Result<void>& compensation) {
  std::string message = first.display();
  if (!move_back) message += "; rollback failed: " + move_back.error().display();
  if (!compensation) message += "; folder move compensation failed: " + compensation.error().display();
  return DomainError::infrastructure(std::move(message));
}

Result<std::string> create_note_folder_at_path(const workspace::WorkspaceLayout& layout,
                                               const NoteDirectoryOrganizer& organizer,
                                               const NotesTreeRuntimeCache& cache, std::string_view parent_path,
                                               std::string_view name) {
  const std::string parent = QV_TRY(normalize_folder_path(parent_path));
  // The name is taken as sent: a "/" in it creates nested folders, and the
  // organizer's path checks still keep everything under notes.
  const std::string folder = child_folder_path(parent, name);
  // Only the creation on disk runs under the lock. The path the organizer returns, not the one
  // composed above, goes to the cache and the caller.
  const std::string created = QV_TRY(
      shared::with_workspace_mutation_lock([&]() -> Result<std::string> { return organizer.create_folder(folder); }));
  QV_TRY(cache.record_folder_created(layout, created));
  return created;
}

// Changes nothing on disk or in the rows, so a refusal here needs no undo. The caller should hold
// the workspace lock, or the checked state may be gone by the time the folder is renamed.
Result<FolderRenamePlan> plan_folder_rename(const NoteOperationServices& services, std::string_view old_path,
                                            std::string_view new_name) {
  QV_TRY(validate_note_new_name(new_name, shared::MarkdownFileRequirement::NotRequired));
  const fs::path resolved = QV_TRY(resolve_folder(services, old_path));
  if (is_notes_root(services.layout.root(), resolved)) return invalid("notes root cannot be renamed");
  if (!shared::is_existing_directory(resolved)) {
    return invalid(fmt::format("note folder '{}' does not exist", old_path));
  }
  if (!resolved.has_parent_path()) {
    return broken(fmt::format("failed to resolve parent folder for {}", resolved.string()));
  }
  const fs::path target = resolved.parent_path() / fs::path(new_name);
  // Any existing entry blocks the name, a plain file included, not just a directory.
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  FolderRenamePlan plan;
  plan.new_folder_path = QV_TRY(shared::rebuild_sibling_relative_path(old_path, new_name));
  const auto files = QV_TRY(list_relative_files(services.layout.root(), resolved));
  // Pairs each file's old path with its new one by swapping the folder prefix: renaming "notes/a"
  // to "notes/b" maps "notes/a/x.md" to "notes/b/x.md". Trailing slashes are dropped first so that
  // the prefix lines up with the listed paths.
  plan.changes = QV_TRY(folder_change_list(files, without_trailing_slashes(old_path), plan.new_folder_path,
                                           "failed to compute renamed note suffix for '{}'"));
  // Done before the directory is touched, so a conflict in the rows stops the rename while there
  // is still nothing to undo.
  plan.sync_plans = QV_TRY(preflight_data_source_sync(plan.changes, services.sources));
  plan.old_folder_name = QV_TRY(utf8_folder_name(resolved));
  return plan;
}

// Like the rename plan, this only reads. Both ends are resolved before any check, so a path that
// cannot be resolved is reported ahead of a missing folder.
Result<FolderMovePlan> plan_folder_move(const NoteOperationServices& services, std::string_view old_path,
                                        std::string_view new_parent) {
  const fs::path resolved = QV_TRY(resolve_folder(services, old_path));
  const fs::path parent = QV_TRY(resolve_folder(services, new_parent));
  if (is_notes_root(services.layout.root(), resolved)) return invalid("notes root cannot be moved");
  if (!shared::is_existing_directory(resolved)) {
    return invalid(fmt::format("note folder '{}' does not exist", old_path));
  }
  if (!shared::is_existing_directory(parent)) {
    return invalid(fmt::format("destination note folder '{}' does not exist", new_parent));
  }
  // Moving "notes/a" into "notes/a/b" would make the folder its own descendant.
  if (folder_contains(resolved, parent)) return invalid("note folder cannot be moved into itself");
  const std::string name = QV_TRY(utf8_folder_name(resolved));
  const fs::path target = parent / name;
  // This also refuses a move to the parent the folder already has: "notes/a" into "notes" gives
  // the target "notes/a", which is the folder itself.
  if (path_entry_exists(target)) {
    return invalid(fmt::format("target note folder '{}' already exists", target.string()));
  }
  FolderMovePlan plan;
  // Trailing slashes go first, so "notes/b/" and "a" give "notes/b/a" with a single slash.
  plan.new_folder_path = std::string(without_trailing_slashes(new_parent)) + "/" + name;
  const auto files = QV_TRY(list_relative_files(services.layout.root(), resolved));
  plan.changes = QV_TRY(folder_change_list(files, without_trailing_slashes(old_path), plan.new_folder_path,
                                           "failed to compute moved note suffix for '{}'"));
  plan.sync_plans = QV_TRY(preflight_data_source_sync(plan.changes, services.sources));
  // The empty error is a filler: both a missing parent and a failed conversion end in the message
  // built just below.
  auto old_parent = resolved.has_parent_path()
                        ? shared::relative_workspace_path(services.layout.root(), resolved.parent_path())
                        : Result<std::string>(broken(""));
  if (!old_parent) return broken(fmt::format("failed to resolve old parent folder for {}", resolved.string()));
  plan.old_parent_path = std::move(*old_parent);
  return plan;
}

// Returns the normalized old and new folder paths with the file changes the organizer reported.
Result<NoteFolderRenameResult> rename_note_folder_at_path(const NoteOperationServices& services,
                                                          const NotesTreeRuntimeCache& cache, std::string_view old_path,
                                                          std::string_view new_name) {
  const std::string old_folder = QV_TRY(normalize_folder_path(old_path));
  const std::string new_folder = child_folder_path(parent_or_notes(old_folder), new_name);
  const shared::Timestamp now = shared::system_clock().now();
  std::vector<NotePathChange> changed;
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // Planned inside the lock, so the files listed here are the ones the organizer renames next.
    const FolderRenamePlan plan = QV_TRY(plan_folder_rename(services, old_folder, new_name));
    changed = QV_TRY(services.organizer.rename_folder(old_folder, new_name));
    // Each failure after the rename must call this before returning, since rolling back the
    // transaction leaves the directory under its new name.
    const auto rename_back = [&]() -> Result<void> {
      return services.organizer.put_back(plan.new_folder_path, old_folder);
    };
    // The row updates were prepared from the planned list; if the organizer reports other changes,
    // they would point rows at the wrong files, so the rename is undone before any row is written.
    if (!same_changes(changed, plan.changes)) {
      auto undone = rename_back();
      return std::unexpected(compose_operation_error(
          DomainError::infrastructure("note folder rename changed unexpectedly after preflight"), undone, {}));
    }
    // The rows, the policies and the effective policies commit together or not
    // at all, so no failure can lose a policy or leave a row behind its file.
    Result<void> step = sync_data_source_file_paths(plan.sync_plans, writer, now);
    if (step) step = relocate_folder_policy_subtree(writer, old_folder, new_folder);
    if (step) step = refresh_inherited_note_effective_policies(writer);
    // The commit is part of the chain, so a failed commit renames the directory back like any
    // other failed step.
    if (step) step = writer.commit();
    if (!step) {
      auto undone = rename_back();
      return std::unexpected(compose_operation_error(step.error(), undone, {}));
    }
    return {};
  }));
  // Reached only once the transaction has succeeded, so the cache does not show a rename that was
  // taken back. The guard is still in scope here, and the lock covers this update too.
  QV_TRY(cache.record_folder_renamed(services.layout, old_folder, new_folder));
  return NoteFolderRenameResult{old_folder, new_folder, std::move(changed)};
}

// The caller holds the lock, owns the transaction and commits it. Policies and cache are left to
// the caller as well. After a success the directory sits at its new place, so a caller whose later
// step fails must put it back itself.
Result<NoteFolderMoveResult> move_note_folder_at_path_unlocked(const NoteOperationServices& services,
                                                               NoteRecordWriter& writer, std::string_view old_path,
                                                               std::string_view new_parent, shared::Timestamp now) {
  const std::string old_folder = QV_TRY(normalize_folder_path(old_path));
  const std::string parent = QV_TRY(normalize_folder_path(new_parent));
  // The folder keeps its own name under the new parent: "notes/a/b" moved to "notes/c" becomes
  // "notes/c/b", and moved to "notes" becomes "notes/b".
  const std::string new_folder = child_folder_path(parent, folder_name_from_path(old_folder));
  const FolderMovePlan plan = QV_TRY(plan_folder_move(services, old_folder, parent));
  auto changed = QV_TRY(services.organizer.move_folder(old_folder, parent));
  const auto move_back = [&]() -> Result<void> {
    return services.organizer.put_back(plan.new_folder_path, old_folder);
  };
  if (!same_changes(changed, plan.changes)) {
    auto undone = move_back();
    return std::unexpected(compose_operation_error(
        DomainError::infrastructure("note folder move changed unexpectedly after preflight"), undone, {}));
  }
  // Undoes only the directory; rows already rewritten depend on the caller's transaction being
  // rolled back, which the returned error should lead to.
  if (auto synced = sync_data_source_file_paths(plan.sync_plans, writer, now); !synced) {
    auto undone = move_back();
    return std::unexpected(compose_operation_error(synced.error(), undone, {}));
  }
  return NoteFolderMoveResult{old_folder, new_folder, std::move(changed)};
}

Result<NoteFolderMoveResult> move_note_folder(const NoteOperationServices& services, const NotesTreeRuntimeCache& cache,
                                              std::string_view old_path, std::string_view new_parent) {
  NoteFolderMoveResult result;
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    // The policy rule refuses a path outside notes first, with its own message;
    // the records it reads need no copy, as the transaction keeps them.
    QV_TRY(folder_policies_under_folder(writer, old_path));
    // An early return is enough here, because the helper puts the directory back, or reports that
    // it could not, before it returns an error.
    result =
        QV_TRY(move_note_folder_at_path_unlocked(services, writer, old_path, new_parent, shared::system_clock().now()));
    Result<void> step = relocate_folder_policy_subtree(writer, result.old_path, result.new_path);
    if (step) step = refresh_inherited_note_effective_policies(writer);
    // Unlike the rename, the cache is patched before the commit, so a failed patch still cancels
    // the move, and a failed commit calls for the rebuild below.
    if (step) step = cache.record_folder_renamed(services.layout, result.old_path, result.new_path);
    if (step) step = writer.commit();
    if (step) return {};
    // The transaction gives back the rows and the policies; the directory and
    // the cache are put back here.
    auto moved_back = services.organizer.put_back(result.new_path, result.old_path);
    // With the directory still at its new place the rescan is skipped, and the error carries both
    // the failed step and the failed undo.
    if (!moved_back) {
      return std::unexpected(compose_folder_move_error(step.error(), std::unexpected(moved_back.error()), {}));
    }
    // The rescan runs once the directory is back, so it reads the old layout. Its own failure
    // takes the compensation slot of the message, while the empty result stands for the successful
    // move back.
    return std::unexpected(compose_folder_move_error(step.error(), {}, cache.rebuild(services.layout)));
  }));
  return result;
}

}  // namespace qv::notes
