/*
 * Deletes a note folder together with its note rows and policies, so that a failure at any step
 * before the commit can be undone. Disk changes are not part of the database transaction, so the
 * folder is first renamed aside, then rows, policies and cache are changed, then the transaction
 * commits; only after that is the renamed folder removed. A failed step renames it back and
 * rescans the cache. The other functions walk a folder tree, write a saved snapshot back to disk
 * and join the errors of a failed undo into one message.
 */
#include "notes/application/folder_deletion.hpp"

#include <fmt/format.h>

#include <system_error>

#include "notes/application/folder_policies.hpp"
#include "notes/application/note_tree_paths.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::notes {

namespace fs = std::filesystem;
using ingest::NoteRecordWriter;
using shared::broken;
using shared::DomainError;
using shared::invalid;
using shared::Result;
using shared::system_error_text;

namespace {

// No Markdown extension is demanded, because the callers pass folders as well as files of any
// kind.
Result<fs::path> resolve_folder(const fs::path& workspace_root, std::string_view path) {
  return resolve_notes_path(workspace_root, workspace_root / "notes", path,
                            shared::MarkdownFileRequirement::NotRequired);
}

// The character after the prefix must be a slash, so siblings with a longer name stay out: for
// "notes/a", "notes/a/x.md" matches, while "notes/ab.md" has 'b' at index 7 and does not. A record
// without a path matches no folder.
bool in_folder(const std::optional<std::string>& file_path, std::string_view folder) {
  if (!file_path) return false;
  return *file_path == folder ||
         (file_path->starts_with(folder) && file_path->size() > folder.size() && (*file_path)[folder.size()] == '/');
}

}  // namespace

Result<void> reject_symlinked_note_folder_subtree(const fs::path& path) {
  return reject_symlinked_subtree(path);
}

// Each directory is appended before its own children, so a tree with a, a/b and c can give a, a/b,
// c; siblings come in whatever order the file system lists them. The starting directory itself is
// not added. After an error the list keeps what was gathered so far.
Result<void> collect_directories_recursive(const fs::path& workspace_root, const fs::path& directory,
                                           std::vector<std::string>& directories) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) {
    return broken(
        fmt::format("failed to read note folder {} before delete: {}", directory.string(), system_error_text(error)));
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path entry = it->path();
    if (!shared::is_existing_directory(entry)) continue;
    directories.push_back(QV_TRY(shared::relative_workspace_path(workspace_root, entry)));
    QV_TRY(collect_directories_recursive(workspace_root, entry, directories));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells a read error from a complete listing.
  if (error) {
    return broken(fmt::format("failed to inspect note folder {} before delete: {}", directory.string(),
                              system_error_text(error)));
  }
  return {};
}

// Directories come first so that empty ones return too, not just those that hold a file. The first
// failure ends the restore and leaves what was already written.
Result<void> restore_note_folder_snapshot(const fs::path& workspace_root, const DeletedFolderSnapshot& snapshot,
                                          const workspace::AtomicWriter& writer) {
  for (const auto& directory : snapshot.directories) {
    const fs::path resolved = QV_TRY(resolve_folder(workspace_root, directory));
    std::error_code error;
    fs::create_directories(resolved, error);
    // An error is ignored when the directory is there anyway, since that is all the restore needs.
    if (error && !shared::is_existing_directory(resolved)) {
      return broken(fmt::format("failed to restore note folder {} after delete rollback: {}", resolved.string(),
                                system_error_text(error)));
    }
  }
  for (const auto& file : snapshot.files) {
    const fs::path resolved = QV_TRY(resolve_folder(workspace_root, file.path));
    std::error_code error;
    // Repeated for each file, so a file whose directory is not in the snapshot's list can still be
    // written.
    fs::create_directories(resolved.parent_path(), error);
    if (error && !shared::is_existing_directory(resolved.parent_path())) {
      return broken(fmt::format("failed to restore note folder {} after delete rollback: {}",
                                resolved.parent_path().string(), system_error_text(error)));
    }
    if (auto written = writer.write_bytes(resolved, file.bytes); !written) {
      return broken(fmt::format("failed to restore note file {} after delete rollback: {}", resolved.string(),
                                written.error().message()));
    }
  }
  return {};
}

// The first error leads and a failed result adds its own clause, as in "X; rollback failed: Y";
// successful ones add nothing. The outcome is an infrastructure error whatever kind the first one
// was.
DomainError compose_folder_delete_error(const DomainError& first, const Result<void>& snapshot_result,
                                        const Result<void>& record_result, const Result<void>& policy_result) {
  std::string message = first.display();
  if (!snapshot_result) message += "; rollback failed: " + snapshot_result.error().display();
  if (!record_result) message += "; data source compensation failed: " + record_result.error().display();
  if (!policy_result) message += "; folder policy compensation failed: " + policy_result.error().display();
  return DomainError::infrastructure(std::move(message));
}

Result<std::string> delete_note_folder(const NoteOperationServices& services, const NotesTreeRuntimeCache& cache,
                                       std::string_view folder_path) {
  const fs::path& root = services.layout.root();
  const std::string folder = QV_TRY(normalize_command_folder_path(folder_path));
  std::string deleted;
  // Held from the snapshot through the last compensation, so no other write
  // under the workspace falls between what was saved and what is removed.
  // The lock before the transaction: waiting for it while holding the
  // database's write lock would fail every other connection's writes.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  QV_TRY(services.records.with_transaction([&](NoteRecordWriter& writer) -> Result<void> {
    const auto live = QV_TRY(services.sources.list_note_backed());
    std::vector<shared::SourceId> affected;
    for (const auto& record : live) {
      if (in_folder(record.file_path, folder)) affected.push_back(record.source_id);
    }
    // Listed before anything is changed, because the removal loop below works from this list.
    const auto policies = QV_TRY(folder_policies_under_folder(writer, folder));
    const fs::path resolved = QV_TRY(resolve_folder(root, folder));
    // Tested before existence, as the notes root is an existing directory and would pass that
    // check.
    if (is_notes_root(root, resolved)) return invalid("notes root cannot be deleted");
    if (!shared::is_existing_directory(resolved))
      return invalid(fmt::format("note folder '{}' does not exist", folder));
    QV_TRY(reject_symlinked_note_folder_subtree(root / fs::path(folder)));
    // The folder is set aside whole, not read: undo renames it back, and only
    // a committed delete removes it.
    const std::string removed = QV_TRY(normalize_folder_path(folder));
    const std::string aside = QV_TRY(services.organizer.set_folder_aside(removed));
    const shared::Timestamp now = shared::system_clock().now();
    // From here on the folder is out of its place, so no step may return early: each result goes
    // into step, and a failure skips the remaining steps and reaches the undo below.
    Result<void> step;
    for (const auto& id : affected) {
      step = writer.mark_deleted(id, now);
      if (!step) break;
    }
    if (step) {
      for (const auto& policy : policies) {
        step = writer.remove_policy(policy.folder_path);
        if (!step) break;
      }
    }
    if (step) step = refresh_inherited_note_effective_policies(writer);
    if (step) step = cache.record_folder_deleted(services.layout, removed);
    // Commit comes last, after the cache update, so a failure in either still finds the folder set
    // aside and able to be renamed back.
    if (step) step = writer.commit();
    if (!step) {
      // Rows and policies come back with the transaction; the folder from
      // where it was set aside. A cache already patched is rescanned.
      auto restored = services.organizer.put_back(aside, removed);
      DomainError error = compose_folder_delete_error(step.error(), restored, {}, {});
      // The rescan follows put_back so that it reads the tree with the folder in place again. It
      // runs after any failed step, even one that came before the cache was touched.
      if (auto rescanned = cache.rebuild(services.layout); !rescanned) {
        error =
            DomainError::infrastructure(error.message() + "; notes tree rescan failed: " + rescanned.error().display());
      }
      return std::unexpected(std::move(error));
    }
    if (auto purged = services.organizer.remove_set_aside(aside); !purged) {
      // The delete stands; what is left in the trash goes at the next start.
      shared::report(purged.error().display());
    }
    deleted = removed;
    return {};
  }));
  return deleted;
}

}  // namespace qv::notes
