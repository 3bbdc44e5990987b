/*
 * Runs folder and note operations on a real temporary directory and checks the returned path
 * changes, the refusal messages and what is left on disk. Deleting a folder takes two stages:
 * set_folder_aside moves it into .system/trash with an .origin file beside it, then put_back or
 * the start-up pass put_back_folders_left_aside settles what becomes of it. That pass restores a
 * folder whose .origin file is still there and clears away one whose file is gone. The remaining
 * tests cover the symlink check, the restore of a folder from a snapshot, and a journal repository
 * that creates a note only where no file stands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "notes/application/folder_deletion.hpp"
#include "notes/application/note_tree_paths.hpp"
#include "notes/infrastructure/std_note_directory_organizer.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using notes::NotePathChange;
using notes::StdNoteDirectoryOrganizer;
using ::testing::ElementsAre;

class OrganizerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "notes"); }
  // Gives "ok" on success, so an operation that should have been refused fails the comparison with
  // a readable text.
  std::string message_of(const shared::Result<void>& result) const {
    return result ? std::string("ok") : result.error().message();
  }
  // Handles results that carry a value. For Result<void> the plain overload above is chosen.
  template <class T>
  std::string message_of(const shared::Result<T>& result) const {
    return result ? std::string("ok") : result.error().message();
  }

  TempDir root_;
  const workspace::StdAtomicFileWriter writer_;
  const workspace::StdDirectoryTreeRemover remover_;
  // Members are built in the order they are declared, so the root, the writer and the remover must
  // stay above the organizer that receives them.
  StdNoteDirectoryOrganizer organizer_{root_.path(), writer_, remover_};
};

TEST_F(OrganizerTest, CreateFolderMakesTheLineageAndRefusesTheRoot) {
  EXPECT_EQ(organizer_.create_folder("notes/a/b").value(), "notes/a/b");
  EXPECT_TRUE(fs::is_directory(root_ / "notes/a/b"));
  // Creating a folder that already exists succeeds and gives the same path.
  EXPECT_EQ(organizer_.create_folder("notes/a/b").value(), "notes/a/b");
  EXPECT_EQ(message_of(organizer_.create_folder("notes")), "notes root cannot be created explicitly");
  // A ".." segment would lead out of notes/, so the path is refused, and the next check shows that
  // nothing was made there.
  EXPECT_FALSE(organizer_.create_folder("notes/../outside").has_value());
  EXPECT_FALSE(fs::exists(root_ / "outside"));
}

TEST_F(OrganizerTest, RenameFolderListsEveryFileInPathOrder) {
  write_file(root_ / "notes/a/n.md", "n");
  write_file(root_ / "notes/a/.hidden", "h");
  write_file(root_ / "notes/a/img/p.png", "p");
  // The new name replaces only the last segment, so notes/a becomes notes/c. Files of every kind
  // are listed, dot files and images included, but folders get no entry of their own.
  EXPECT_THAT(organizer_.rename_folder("notes/a", "c").value(),
              ElementsAre(NotePathChange{"notes/a/.hidden", "notes/c/.hidden"},
                          NotePathChange{"notes/a/img/p.png", "notes/c/img/p.png"},
                          NotePathChange{"notes/a/n.md", "notes/c/n.md"}));
  fs::create_directories(root_ / "notes/b");
  EXPECT_THAT(message_of(organizer_.rename_folder("notes/c", "b")), ::testing::HasSubstr("already exists"));
  // A folder's own name counts as taken, whereas rename_note accepts an unchanged name.
  EXPECT_THAT(message_of(organizer_.rename_folder("notes/c", "c")), ::testing::HasSubstr("already exists"));
  // A slash in the name would turn the rename into a move.
  EXPECT_EQ(message_of(organizer_.rename_folder("notes/c", "x/y")), "new name 'x/y' must be a single path segment");
  EXPECT_EQ(message_of(organizer_.rename_folder("notes/c", "  ")), "new name must not be empty");
  // None of the refused renames has moved the folder.
  EXPECT_TRUE(fs::is_directory(root_ / "notes/c"));
}

TEST_F(OrganizerTest, MoveFolderRefusesItselfAndTakenTargets) {
  write_file(root_ / "notes/a/n.md", "n");
  fs::create_directories(root_ / "notes/a/b");
  fs::create_directories(root_ / "notes/d");
  EXPECT_EQ(message_of(organizer_.move_folder("notes/a", "notes/a/b")), "note folder cannot be moved into itself");
  EXPECT_EQ(message_of(organizer_.move_folder("notes/a", "notes/a")), "note folder cannot be moved into itself");
  // The target is the destination plus the folder's last segment. Here that is notes/a, the
  // folder's own place, so it is reported as taken and not as a move into itself.
  EXPECT_THAT(message_of(organizer_.move_folder("notes/a", "notes")), ::testing::HasSubstr("already exists"));
  EXPECT_EQ(message_of(organizer_.move_folder("notes/a", "notes/zz")),
            "destination note folder 'notes/zz' does not exist");
  EXPECT_EQ(message_of(organizer_.move_folder("notes", "notes/d")), "notes root cannot be moved");
  // The trailing slash is dropped before the name is added, which gives notes/d/a.
  EXPECT_THAT(organizer_.move_folder("notes/a", "notes/d/").value(),
              ElementsAre(NotePathChange{"notes/a/n.md", "notes/d/a/n.md"}));
}

TEST_F(OrganizerTest, DeleteFolderRefusesLinksAndTheRoot) {
  write_file(root_ / "notes/a/b/n.md", "n");
  fs::create_directories(root_ / "notes/target");
  // The link sits one level below the folder being deleted, so the check has to cover the whole
  // subtree. The message names the directory that holds the link, as a full path.
  fs::create_directory_symlink(root_ / "notes/target", root_ / "notes/a/b/link");
  EXPECT_EQ(message_of(organizer_.set_folder_aside("notes/a")),
            "note folder '" + (root_ / "notes/a/b").string() +
                "' cannot be deleted recursively because it contains a symlink");
  // The refusal comes before anything is moved.
  EXPECT_TRUE(fs::exists(root_ / "notes/a/b/n.md"));
  // Here the folder to delete is itself the link, which has a message of its own with the relative
  // path.
  fs::create_directory_symlink(root_ / "notes/target", root_ / "notes/x");
  EXPECT_EQ(message_of(organizer_.set_folder_aside("notes/x")),
            "path 'notes/x' is or passes through a symbolic link; symbolic links are left alone");
  EXPECT_EQ(message_of(organizer_.set_folder_aside("notes")), "notes root cannot be deleted");
  EXPECT_EQ(message_of(organizer_.set_folder_aside("notes/none")), "note folder 'notes/none' does not exist");
  EXPECT_TRUE(fs::is_directory(root_ / "notes/target"));
}

// A folder is deleted by moving it whole into the trash: nothing in it is
// read, undo renames it back, and a start after a crash puts back a folder
// whose delete never committed and empties one whose delete did.
TEST_F(OrganizerTest, AFolderSetAsideGoesBackUnlessItsDeleteCommitted) {
  write_file(root_ / "notes/a/b/n.md", "n");
  // The returned path is relative to the root. It is what put_back needs to find the folder again.
  const std::string aside = organizer_.set_folder_aside("notes/a").value();
  EXPECT_TRUE(aside.starts_with(".system/trash/")) << aside;
  EXPECT_FALSE(fs::exists(root_ / "notes/a"));
  ASSERT_TRUE(organizer_.put_back(aside, "notes/a").has_value());
  EXPECT_EQ(read_file(root_ / "notes/a/b/n.md"), "n");

  // Cut short before the commit: the next start puts it back.
  organizer_.set_folder_aside("notes/a").value();
  // The .origin file is still in the trash, so the folder returns to notes/a.
  notes::put_back_folders_left_aside(root_.path(), writer_, remover_);
  EXPECT_EQ(read_file(root_ / "notes/a/b/n.md"), "n");
  // Committed, but its removal did not finish: the next start empties the trash.
  const std::string committed = organizer_.set_folder_aside("notes/a").value();
  // Removing the .origin file is what makes the delete count as committed. From then on the
  // start-up pass clears the folder away.
  fs::remove(root_ / (committed + ".origin"));
  notes::put_back_folders_left_aside(root_.path(), writer_, remover_);
  EXPECT_FALSE(fs::exists(root_ / "notes/a"));
  // fs::is_empty throws for a missing path, so this also requires that the trash directory itself
  // is kept.
  EXPECT_TRUE(fs::is_empty(root_ / ".system/trash"));
  // A put back never replaces what took the place meanwhile.
  write_file(root_ / "notes/a/n.md", "new");
  const std::string again = organizer_.set_folder_aside("notes/a").value();
  // Writing this file creates notes/a anew, so the folder set aside finds its old place taken.
  write_file(root_ / "notes/a/other.md", "other");
  EXPECT_FALSE(organizer_.put_back(again, "notes/a").has_value());
  EXPECT_EQ(read_file(root_ / "notes/a/other.md"), "other");
}

// The system reads a path only up to a NUL, so "notes/a\0b/sub" names notes/a
// itself: the subtree check of a delete then recursed without end and the
// process died (a stack overflow under the sanitizer). Each directory is now
// looked into once, whatever path names it.
TEST_F(OrganizerTest, TheLinkCheckLooksIntoEachDirectoryOnce) {
  write_file(root_ / "notes/a/sub/n.md", "n");
  // The explicit length of 9 keeps the NUL and the "b" behind it. Without it the string would end
  // at "notes/a" and the test would miss its case.
  EXPECT_TRUE(notes::reject_symlinked_subtree(root_ / std::string("notes/a\0b", 9)).has_value());
  EXPECT_TRUE(notes::reject_symlinked_subtree(root_ / "notes/a").has_value());
  EXPECT_EQ(read_file(root_ / "notes/a/sub/n.md"), "n");
}

TEST_F(OrganizerTest, MoveAndRenameNote) {
  write_file(root_ / "notes/a/n.md", "n");
  // notes/c/d does not exist yet and is created by the move, whereas move_folder refuses a missing
  // destination.
  EXPECT_EQ(organizer_.move_note("notes/a/n.md", "notes/c/d").value(),
            (NotePathChange{"notes/a/n.md", "notes/c/d/n.md"}));
  // Moving a note into the folder it is already in succeeds, with equal old and new paths.
  EXPECT_EQ(organizer_.move_note("notes/c/d/n.md", "notes/c/d").value(),
            (NotePathChange{"notes/c/d/n.md", "notes/c/d/n.md"}));
  // The ending is compared with case, so ".MD" is refused.
  EXPECT_EQ(message_of(organizer_.rename_note("notes/c/d/n.md", "n.MD")), "note name 'n.MD' must end with .md");
  EXPECT_EQ(organizer_.rename_note("notes/c/d/n.md", "n.md").value().new_path, "notes/c/d/n.md");
  write_file(root_ / "notes/c/d/m.md", "m");
  EXPECT_THAT(message_of(organizer_.rename_note("notes/c/d/n.md", "m.md")), ::testing::HasSubstr("already exists"));
  // The note that already had the name keeps its content.
  EXPECT_EQ(read_file(root_ / "notes/c/d/m.md"), "m");
  EXPECT_EQ(message_of(organizer_.move_note("notes/none.md", "notes")), "note 'notes/none.md' does not exist");
}

TEST_F(OrganizerTest, SnapshotRestoreBringsBackEmptyFoldersAndBytes) {
  write_file(root_ / "notes/a/b/n.md", "n");
  fs::create_directories(root_ / "notes/a/empty/deeper");
  // The folder itself is entered by hand, and the collecting call then adds to the same list.
  // Empty folders need this list, because no file path would bring them back.
  notes::DeletedFolderSnapshot snapshot{{"notes/a"}, {}};
  ASSERT_TRUE(notes::collect_directories_recursive(root_.path(), root_ / "notes/a", snapshot.directories));
  // These bytes differ from the "n" written to disk, so the last check proves that the content
  // comes from the snapshot. The NUL in the middle shows that it is not cut short.
  snapshot.files.push_back({"notes/a/b/n.md", std::string("n\0x", 3)});
  fs::remove_all(root_ / "notes/a");
  const workspace::StdAtomicFileWriter writer;
  ASSERT_TRUE(notes::restore_note_folder_snapshot(root_.path(), snapshot, writer).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "notes/a/empty/deeper"));
  EXPECT_EQ(read_file(root_ / "notes/a/b/n.md"), std::string("n\0x", 3));
}

TEST_F(OrganizerTest, ExclusiveJournalCreateNeverReplacesAFile) {
  const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000);
  // The id is random, so finding it again under notes/fresh.md shows that this very entry was
  // written.
  const auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(
                         shared::SourceId::new_random(), "T", "body\n", ingest::PipelinePolicyState::Inherit,
                         ingest::PipelinePolicy::Normal, at, at)
                         .value();
  const workspace::MarkdownJournalEntryRepository journal(root_.path());
  write_file(root_ / "notes/taken.md", "someone else's\n");
  const auto refused = journal.create_new_at_unlocked(entry, "notes/taken.md");
  // Stops the test here if the create went through, since error() has a meaning only on a failed
  // result.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "target note 'notes/taken.md' already exists");
  EXPECT_EQ(read_file(root_ / "notes/taken.md"), "someone else's\n");
  ASSERT_TRUE(journal.create_new_at_unlocked(entry, "notes/fresh.md").has_value());
  EXPECT_EQ(journal.find_by_file_path("notes/fresh.md").value()->id(), entry.id());
  // Nothing staged is left beside the note.
  std::size_t entries = 0;
  // Counts the names in notes/. Only taken.md and fresh.md may be there, so a leftover temporary
  // file would make it three.
  for ([[maybe_unused]] const auto& file : fs::directory_iterator(root_ / "notes")) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace qv::test
