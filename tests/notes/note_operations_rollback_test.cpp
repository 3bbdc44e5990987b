/*
 * Runs note and folder operations on a real temporary workspace with a SQLite database, and checks
 * that a failed operation leaves no trace. Each run builds a fresh RollbackWorkspace, takes a
 * snapshot of it, runs one operation through the fault-injecting wrappers and compares a second
 * snapshot with the first. The main test repeats this with the failure one call later each time,
 * until the operation gets through without reaching it. Further tests look at the order of the
 * workspace lock and the transaction, at the error text when the undo fails too, at the folder
 * cache and at symbolic links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest/infrastructure/sqlite_note_record_store.hpp"
#include "notes/application/folder_deletion.hpp"
#include "notes/application/folder_operations.hpp"
#include "notes/application/folder_policies.hpp"
#include "notes/application/note_operations.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "notes/infrastructure/std_note_directory_organizer.hpp"
#include "notes/note_fault_injection.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using notes::NoteOperationServices;
using shared::Result;
using ::testing::HasSubstr;

// Everything a note or folder operation may change: the files with their
// bytes, the directories, the rows and the policies.
struct WorkspaceState {
  std::map<std::string, std::string> files;
  // Compared element by element, so the code that fills it must bring the entries into a fixed
  // order.
  std::vector<std::string> directories;
  std::vector<std::string> rows;
  std::vector<std::string> policies;

  // Compares all four members; a field added to the struct joins the comparison by itself.
  friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

// GoogleTest uses this to print both states when a comparison fails. File contents appear as a
// byte count, since some are binary; two states that differ just in bytes of equal length
// therefore print alike.
std::ostream& operator<<(std::ostream& out, const WorkspaceState& state) {
  for (const auto& [path, bytes] : state.files) out << "file " << path << " (" << bytes.size() << " bytes)\n";
  for (const auto& directory : state.directories) out << "dir " << directory << "\n";
  for (const auto& row : state.rows) out << "row " << row << "\n";
  for (const auto& policy : state.policies) out << "policy " << policy << "\n";
  return out;
}

// A small workspace: notes/a/n.md, notes/a/b/m.md (inheriting the MemoOnly
// policy of notes/a/b), notes/a/img.png and an empty notes/c.
class RollbackWorkspace {
 public:
  // Builds the files and rows first, then the policy, then the effective policies and last the
  // cache. The later steps read what the earlier ones stored, so the order matters. Checks use
  // EXPECT because the ASSERT macros cannot be used in a constructor.
  RollbackWorkspace() {
    layout_ = std::make_unique<workspace::WorkspaceLayout>(workspace::WorkspaceLayout::create(root_.path()).value());
    database_ =
        std::make_unique<shared::AppDatabase>(shared::AppDatabase::initialize(root_ / ".system/quorvellin.db").value());
    // Gives the folder move an empty target.
    fs::create_directories(root_ / "notes/c");
    note_ = add_note("notes/a/n.md", "N");
    add_note("notes/a/b/m.md", "M");
    // The length is given because the bytes contain a zero; without it the string would end after
    // four bytes.
    write_file(root_ / "notes/a/img.png", std::string("\x89PNG\0\x01", 6));
    // Saved after the notes, which were stored as Inherit with Normal as their effective policy.
    // The refresh below is what brings the row of m.md in line with it.
    EXPECT_TRUE(repo()
                    .save(ingest::NoteFolderPolicyRecord{"notes/a/b", ingest::PipelinePolicy::MemoOnly,
                                                         shared::Timestamp::from_unix_seconds(1'700'000'000)})
                    .has_value());
    const ingest::SqliteNoteRecordStore store(*database_);
    EXPECT_TRUE(store.with_transaction(notes::refresh_inherited_note_effective_policies).has_value());
    // Built last, so that the cache starts out with the finished tree.
    cache_ = std::make_unique<notes::NotesTreeRuntimeCache>(notes::NotesTreeRuntimeCache::build(*layout_).value());
  }

  // Returns a new repository over the same database on each call, so it sees what the operations
  // committed.
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  // Stores a note twice under one id, as a Markdown file and as a database row, since operations
  // look up the row to find the file. Returns the id.
  shared::SourceId add_note(const std::string& path, const std::string& title) {
    const auto id = shared::SourceId::new_random();
    // A fixed time in the past. As updated_at is part of the snapshot, an undo that restored the
    // path but stamped the row with the current time would show up as a difference.
    const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000);
    auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(id, title, "body of " + title + "\n",
                                                                       ingest::PipelinePolicyState::Inherit,
                                                                       ingest::PipelinePolicy::Normal, at, at)
                     .value();
    EXPECT_TRUE(workspace::MarkdownJournalEntryRepository(root_.path()).save_at(entry, path).has_value());
    // With nullopt the record is built from the entry alone, with no earlier row to merge.
    EXPECT_TRUE(
        repo().save(ingest::merge_journal_entry_data_source_record(std::nullopt, entry, path).value()).has_value());
    return id;
  }

  // Takes the snapshot from the disk and the database, not from the cache, so a stale cache goes
  // unnoticed here and needs checks of its own.
  WorkspaceState state() const {
    WorkspaceState state;
    // Covers the notes tree and nothing else under the root, such as the database file. By default
    // the iterator does not descend into linked directories.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "notes")) {
      const std::string relative = entry.path().lexically_relative(root_.path()).generic_string();
      // This test follows links: a link to a directory is listed as a directory, and a link to a
      // file is stored with the bytes of its target. A link replaced by a copy of its target would
      // therefore look the same.
      if (entry.is_directory()) {
        state.directories.push_back(relative);
      } else {
        state.files[relative] = read_file(entry.path());
      }
    }
    // Directory iteration has no defined order, so without the sort two equal trees could compare
    // as different.
    std::sort(state.directories.begin(), state.directories.end());
    auto connection = database_->connection().value();
    // Joining with a NULL gives NULL in SQL, so ifnull keeps a row without a path or a deletion
    // time from losing its whole text. Deleted rows are included, which makes a soft delete
    // visible as a change.
    auto rows = connection
                    ->prepare(
                        "SELECT source_id || '|' || ifnull(file_path, '') || '|' || pipeline_policy || '|' || "
                        "updated_at || '|' || ifnull(deleted_at, '') FROM data_sources ORDER BY source_id")
                    .value();
    while (rows.step().value()) state.rows.push_back(rows.column_text(0));
    auto policies = connection
                        ->prepare(
                            "SELECT folder_path || '|' || policy || '|' || updated_at FROM note_folder_policies "
                            "ORDER BY folder_path")
                        .value();
    while (policies.step().value()) state.policies.push_back(policies.column_text(0));
    return state;
  }

  using Operation = std::function<Result<void>(const NoteOperationServices&)>;

  // Runs the operation through stores that fail as planned.
  Result<void> run(const Operation& operation, FaultPlan& plan) const {
    const workspace::StdAtomicFileWriter writer;
    const workspace::StdDirectoryTreeRemover remover;
    const notes::StdNoteDirectoryOrganizer organizer(root_.path(), writer, remover);
    const FaultInjectingOrganizer faulty_organizer(organizer, plan);
    const ingest::SqliteDataSourceRepository sources(*database_);
    const FaultInjectingDataSourceRepository faulty_sources(sources, plan);
    const ingest::SqliteNoteRecordStore records(*database_);
    const FaultInjectingNoteRecordStore faulty_records(records, plan);
    return operation(NoteOperationServices{*layout_, faulty_organizer, faulty_sources, faulty_records, writer});
  }

  // Runs the operation on the real stores, noting for each write transaction
  // whether the workspace lock was already held when it began.
  Result<void> run_noting_lock_order(const Operation& operation, std::vector<bool>& locked_first) const {
    // Passes each transaction on and records one flag for it. An operation with two transactions
    // adds two flags, in the order in which they begin.
    class Noting final : public ingest::NoteRecordStore {
     public:
      Noting(const ingest::NoteRecordStore& inner, std::vector<bool>& out) : inner_(inner), out_(out) {}
      Result<void> with_transaction(const std::function<Result<void>(ingest::NoteRecordWriter&)>& work) const override {
        // Must come before the call to the inner store. Read inside the transaction, the flag
        // would also be true for a lock taken after the transaction had begun. The question is
        // asked of the current thread, so the operation has to run on the thread that calls this.
        out_.push_back(shared::workspace_mutation_lock_held_by_current_thread());
        return inner_.with_transaction(work);
      }

     private:
      const ingest::NoteRecordStore& inner_;
      std::vector<bool>& out_;
    };
    const workspace::StdAtomicFileWriter writer;
    const workspace::StdDirectoryTreeRemover remover;
    const notes::StdNoteDirectoryOrganizer organizer(root_.path(), writer, remover);
    const ingest::SqliteDataSourceRepository sources(*database_);
    const ingest::SqliteNoteRecordStore records(*database_);
    const Noting noting(records, locked_first);
    return operation(NoteOperationServices{*layout_, organizer, sources, noting, writer});
  }

  const notes::NotesTreeRuntimeCache& cache() const { return *cache_; }
  // The id of notes/a/n.md, the note that the single-note operations act on.
  const shared::SourceId& note() const { return note_; }
  const fs::path& root() const { return root_.path(); }

 private:
  // Declared first and so destroyed last, after the database and the cache that work on files
  // below it.
  TempDir root_;
  std::unique_ptr<workspace::WorkspaceLayout> layout_;
  std::unique_ptr<shared::AppDatabase> database_;
  std::unique_ptr<notes::NotesTreeRuntimeCache> cache_;
  shared::SourceId note_ = shared::SourceId::from_string("");
};

// Drops the value and keeps the error, so that operations with different return types fit the one
// signature of the table.
template <class T>
Result<void> discard(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// One row of the table of operations. The name appears in failure messages and also steers the
// lock order test, which skips names containing "policy"; a new case that changes files must not
// have that word in its name.
struct OperationCase {
  std::string name;
  std::function<Result<void>(const NoteOperationServices&, const shared::SourceId& note,
                             const notes::NotesTreeRuntimeCache& cache)>
      run;
};

// Each case works on the tree that RollbackWorkspace builds and has to change something in it, or
// the rollback test reports that it changed nothing.
std::vector<OperationCase> operation_cases() {
  using Cache = notes::NotesTreeRuntimeCache;
  // Builds the three file repositories and keeps them alive while the given function runs. The
  // variable has the name of the namespace, but a name before :: is looked up among namespaces and
  // types, so notes:: still works inside the lambdas.
  const auto notes = [](const NoteOperationServices& services, auto&& use) {
    const workspace::MarkdownJournalEntryRepository journal(services.layout.root());
    const workspace::MarkdownImportedFileRepository imported(services.layout.root());
    const workspace::MarkdownWebSnapshotRepository snapshots(services.layout.root());
    return use(notes::NoteFileRepositories{journal, imported, snapshots});
  };
  return {
      {"move note",
       [](const auto& s, const auto& id, const Cache&) {
         // The target folder has a policy of its own while the source folder has none, so the move
         // also has to refresh the effective policy and not just the path.
         return discard(
             notes::move_note_by_source_id(s, id, "notes/a/b", notes::refresh_inherited_note_effective_policies));
       }},
      {"rename note", [](const auto& s, const auto& id,
                         const Cache&) { return discard(notes::rename_note_by_source_id(s, id, "z.md")); }},
      {"delete note",
       [](const auto& s, const auto& id, const Cache&) { return discard(notes::delete_note_by_source_id(s, id)); }},
      {"duplicate note",
       [notes](const auto& s, const auto& id, const Cache&) {
         return notes(s, [&](const notes::NoteFileRepositories& files) {
           return discard(notes::duplicate_note_by_source_id(s, id, "copy.md", files));
         });
       }},
      {"rename folder",
       [](const auto& s, const auto&, const Cache& cache) {
         return discard(notes::rename_note_folder_at_path(s, cache, "notes/a", "q"));
       }},
      {"move folder",
       [](const auto& s, const auto&, const Cache& cache) {
         // The target holds no folder of that name, so the result is notes/c/a with everything
         // below it.
         return discard(notes::move_note_folder(s, cache, "notes/a", "notes/c"));
       }},
      {"delete folder", [](const auto& s, const auto&,
                           const Cache& cache) { return discard(notes::delete_note_folder(s, cache, "notes/a")); }},
      {"set folder policy",
       [](const auto& s, const auto&, const Cache&) {
         // Touches rows alone, so it is given the record store without the organizer.
         return notes::set_note_folder_policy(s.records, "notes/a", ingest::PipelinePolicy::MemoOnly);
       }},
      {"clear folder policy", [](const auto& s, const auto&,
                                 const Cache&) { return notes::clear_note_folder_policy(s.records, "notes/a/b"); }},
  };
}

// Each failure point of each operation, one per run: a failure leaves the
// files, rows and policies exactly as they were.
TEST(NoteOperationsRollbackTest, EveryFailurePointLeavesEverythingAsBefore) {
  for (const auto& operation : operation_cases()) {
    int failing_call = 1;
    // Has no upper bound, because the number of calls differs between operations. One that makes
    // five calls fails in runs 1 to 5, and run 6 meets no failure and ends the loop.
    for (;; ++failing_call) {
      // Built anew for each run, so that damage left by one failure cannot hide or cause a
      // difference in the next.
      const RollbackWorkspace workspace;
      const WorkspaceState before = workspace.state();
      FaultPlan plan(std::vector<int>{failing_call});
      const auto outcome = workspace.run(
          [&](const NoteOperationServices& services) {
            return operation.run(services, workspace.note(), workspace.cache());
          },
          plan);
      // No hit means that the failure lay beyond the last call, so this run must have succeeded.
      if (plan.hits() == 0) {
        // The text after << is evaluated when the check fails, so error() is not read on a
        // successful result.
        EXPECT_TRUE(outcome.has_value()) << operation.name << ": " << outcome.error().display();
        // Guards against an operation that does nothing, for which every comparison with the state
        // before would hold.
        EXPECT_NE(workspace.state(), before) << operation.name << " changed nothing";
        break;
      }
      // An operation that swallows a failure stops the test here. It has to be ASSERT, since the
      // lines below read the error, which exists on failure alone.
      ASSERT_FALSE(outcome.has_value()) << operation.name << " succeeded through failure " << failing_call;
      // Makes sure that the run failed for the planned reason and not over some other problem in
      // the setup.
      EXPECT_THAT(outcome.error().message(), HasSubstr("injected failure")) << operation.name;
      EXPECT_EQ(workspace.state(), before)
          << operation.name << ", failure at call " << failing_call << ": " << outcome.error().display();
    }
    // The loop ends one past the last call, so a value above 2 means at least two failure points
    // were tried.
    EXPECT_GT(failing_call, 2) << operation.name;
  }
}

// Lock order: an operation that changes files takes the workspace lock
// before it begins its write transaction. The other way round it held the
// database's write lock while it waited (behind a git sync, say), and every
// other connection's writes failed "database is locked".
TEST(NoteOperationsLockOrderTest, FileOperationsTakeTheWorkspaceLockBeforeTheirTransaction) {
  for (const auto& operation : operation_cases()) {
    if (operation.name.find("policy") != std::string::npos) continue;  // rows only, no files
    const RollbackWorkspace workspace;
    std::vector<bool> locked_first;
    const auto outcome = workspace.run_noting_lock_order(
        [&](const NoteOperationServices& services) {
          return operation.run(services, workspace.note(), workspace.cache());
        },
        locked_first);
    EXPECT_TRUE(outcome.has_value()) << operation.name << ": " << outcome.error().display();
    // Without a recorded transaction the loop below would pass without checking anything.
    ASSERT_FALSE(locked_first.empty()) << operation.name;
    for (const bool locked : locked_first) EXPECT_TRUE(locked) << operation.name;
  }
}

TEST(NoteOperationsRollbackTest, AFailedUndoIsNamedInTheError) {
  const RollbackWorkspace workspace;
  // Two failures are planned: the first commit, which triggers the undo of the directory rename,
  // and then the first put_back, which is that undo.
  FaultPlan plan(std::vector<FaultPlan::NamedCall>{{"commit", 1}, {"put_back", 1}});
  const auto outcome = workspace.run(
      [&](const NoteOperationServices& services) {
        return discard(notes::rename_note_folder_at_path(services, workspace.cache(), "notes/a", "q"));
      },
      plan);
  ASSERT_FALSE(outcome.has_value());
  // The original failure comes first, followed by the error of the undo, so that neither hides the
  // other.
  EXPECT_EQ(outcome.error().message(),
            "infrastructure error: injected failure in commit; "
            "rollback_error=Some(Infrastructure(\"injected failure in put_back\")); compensation_error=None");
  // The directory stayed renamed; the rows went back with the transaction.
  EXPECT_TRUE(fs::is_directory(workspace.root() / "notes/q"));
  EXPECT_EQ(workspace.repo().find_by_id(workspace.note()).value()->file_path, "notes/a/n.md");
}

TEST(NoteOperationsRollbackTest, FolderMoveCompensationRescansTheCache) {
  const RollbackWorkspace workspace;
  // Only the commit fails, so here the undo works and the directory returns to its old place.
  FaultPlan plan(std::vector<FaultPlan::NamedCall>{{"commit", 1}});
  const WorkspaceState before = workspace.state();
  const auto outcome = workspace.run(
      [&](const NoteOperationServices& services) {
        return discard(notes::move_note_folder(services, workspace.cache(), "notes/a", "notes/c"));
      },
      plan);
  ASSERT_FALSE(outcome.has_value());
  // Nothing is appended to the message, in contrast to the test above, because the undo succeeded.
  EXPECT_EQ(outcome.error().message(), "infrastructure error: injected failure in commit");
  EXPECT_EQ(workspace.state(), before);
  // The snapshot does not cover the cache, so it is asked directly. It must list the old subfolder
  // and must not list the place where the folder stood before the undo.
  const auto folders = workspace.cache().folder_paths().value();
  EXPECT_TRUE(folders.contains("notes/a/b"));
  EXPECT_FALSE(folders.contains("notes/c/a"));
}

// A symbolic link is never a note: a note path that is a link, or a folder
// reached through one, is refused before anything moves, and the link and the
// file it points to stay exactly as the user left them.
TEST(NoteOperationsRollbackTest, NotesAndFoldersReachedThroughLinksAreLeftAlone) {
  const RollbackWorkspace workspace;
  const fs::path note = workspace.root() / "notes/a/n.md";
  // The row in the database still names notes/a/n.md, so looking the note up by its id now leads
  // to the link created next.
  fs::rename(note, workspace.root() / "notes/c/real.md");
  fs::create_symlink(workspace.root() / "notes/c/real.md", note);
  // Used at the end of the test as a move target that is reached through a link.
  fs::create_directory_symlink(workspace.root() / "notes/c", workspace.root() / "notes/l");
  const WorkspaceState before = workspace.state();
  const std::vector<std::pair<std::string, std::function<shared::Result<void>(const NoteOperationServices&)>>>
      operations = {
          {"rename",
           [&](const NoteOperationServices& s) {
             return discard(notes::rename_note_by_source_id(s, workspace.note(), "m.md"));
           }},
          {"move",
           [&](const NoteOperationServices& s) {
             return discard(notes::move_note_by_source_id(s, workspace.note(), "notes/c"));
           }},
          {"delete",
           [&](const NoteOperationServices& s) {
             return discard(notes::delete_note_by_source_id(s, workspace.note()));
           }},
      };
  for (const auto& [name, operation] : operations) {
    // An empty plan injects nothing, so a failure must come from the operation's own check.
    FaultPlan none;
    const auto outcome = workspace.run(operation, none);
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_TRUE(outcome.error().is_validation()) << name << ": " << outcome.error().display();
    EXPECT_THAT(outcome.error().message(), HasSubstr("symbolic link")) << name;
    // Since each refusal must leave the state unchanged, one workspace can serve all three
    // operations in turn.
    EXPECT_EQ(workspace.state(), before) << name;
    // Needed besides the snapshot, which reads through links: this proves that the path is still a
    // link and still has the same target.
    EXPECT_EQ(fs::read_symlink(note), workspace.root() / "notes/c/real.md") << name;
  }
  // A real note moved into a linked folder is refused the same way.
  fs::remove(note);
  fs::rename(workspace.root() / "notes/c/real.md", note);
  // The tree has been rearranged since the first snapshot, so the last check needs a new one.
  const WorkspaceState plain = workspace.state();
  FaultPlan none;
  const auto into_link = workspace.run(
      [&](const NoteOperationServices& s) {
        return discard(notes::move_note_by_source_id(s, workspace.note(), "notes/l"));
      },
      none);
  ASSERT_FALSE(into_link.has_value());
  EXPECT_THAT(into_link.error().message(), HasSubstr("symbolic link"));
  EXPECT_EQ(workspace.state(), plain);
}

}  // namespace
}  // namespace qv::test
