/*
 * Checks a cached set of note folder paths: the helpers that normalize and split paths, the scan
 * that fills the set, and the ways it changes later, namely recorded folder operations, batches of
 * file changes and a rebuild. The fixture tests work in a temporary workspace of their own and
 * compare the sorted members with an exact list. The moment of the scan matters, since folders
 * made on disk after it stay out until a batch, a rescan or a rebuild brings them in. list_folders
 * turns the flat set into nested nodes, so a member whose parent is absent can be in the set and
 * not in the tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notes/application/notes_tree_runtime_cache.hpp"
#include "support/temp_dir.hpp"

namespace qv::notes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NotesTreeRuntimeCacheTest : public ::testing::Test {
 protected:
  workspace::WorkspaceLayout layout() const { return workspace::WorkspaceLayout::create(dir_.path()).value(); }
  void make_dir(std::string_view relative) const { fs::create_directories(dir_ / relative); }
  // Scans the disk as it stands at this call, so a test makes its starting folders first.
  NotesTreeRuntimeCache built() const { return NotesTreeRuntimeCache::build(layout()).value(); }
  // Keeps the order in which the set iterates, so ElementsAre checks the sorting as well as the
  // content.
  static std::vector<std::string> members(const NotesTreeRuntimeCache& cache) {
    const auto set = cache.folder_paths().value();
    return {set.begin(), set.end()};
  }

  test::TempDir dir_;
};

TEST(NotesTreePathsTest, NormalizeAndParents) {
  EXPECT_EQ(normalize_folder_path("  notes/a/b//  ").value(), "notes/a/b");
  EXPECT_EQ(normalize_folder_path("notes").value(), "notes");
  // "notesx" shows that the whole first segment must match, "Notes/a" that case counts.
  for (const char* bad : {"Notes/a", "notesx", "wiki/a"}) {
    EXPECT_EQ(normalize_folder_path(bad).error().message(),
              std::string("note folder path '") + bad + "' must stay under notes/");
  }
  // Nothing is left once blanks and slashes are trimmed, so this counts as empty and not as
  // outside notes/.
  EXPECT_EQ(normalize_folder_path(" /// ").error().message(), "note folder path must not be empty");
  EXPECT_EQ(parent_note_folder_path("notes/a/b"), "notes/a");
  // The parent would be the root "notes", which is not itself a note folder, so there is none.
  EXPECT_EQ(parent_note_folder_path("notes/a"), std::nullopt);
  EXPECT_EQ(note_folder_path_from_file_path("notes/x.md"), std::nullopt);
  EXPECT_EQ(note_folder_path_from_file_path("notes/p/q/n.md"), "notes/p/q");
  EXPECT_EQ(note_folder_path_from_file_path("wiki/p/n.md"), std::nullopt);
}

// Links to folders are never followed (a link to /usr once listed thousands of
// sidebar folders), and a folder name that is not UTF-8 never stops a listing.
TEST_F(NotesTreeRuntimeCacheTest, ScanBuildsASortedTreeOfRealFoldersOnly) {
  make_dir("notes/b");
  make_dir("notes/a/c");
  make_dir("notes/B");
  make_dir("notes/.hidden");
  // The byte 0xff cannot occur in UTF-8. This folder is left out while its siblings are still
  // listed.
  make_dir("notes/bad\xff");
  // The link points back at its own ancestor, so following it would yield notes/a/c/loop/c/loop
  // without end.
  fs::create_directory_symlink(dir_ / "notes" / "a", dir_ / "notes" / "a" / "c" / "loop");
  fs::create_directory_symlink("/usr", dir_ / "notes" / "usr");
  const auto cache = built();
  // Byte order puts "." before "B" and "B" before "a". Folders with a leading dot are listed too.
  EXPECT_THAT(members(cache), ElementsAre("notes/.hidden", "notes/B", "notes/a", "notes/a/c", "notes/b"));
  const auto tree = cache.list_folders(layout()).value();
  // Five members give four top nodes, because notes/a/c hangs below notes/a at index 2.
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[1].name, "B");
  EXPECT_EQ(tree[2].path, "notes/a");
  ASSERT_EQ(tree[2].children.size(), 1u);
  EXPECT_EQ(tree[2].children[0].name, "c");

  // Without a notes directory the set is empty.
  test::TempDir empty;
  EXPECT_THAT(members(NotesTreeRuntimeCache::build(workspace::WorkspaceLayout::create(empty.path()).value()).value()),
              IsEmpty());
}

TEST_F(NotesTreeRuntimeCacheTest, FolderOperationsPatchTheSet) {
  // No folder exists on disk here, so what the set holds later comes from the record calls alone.
  const auto cache = built();
  ASSERT_TRUE(cache.record_folder_created(layout(), "notes/a/b/c").has_value());
  // Recording the root succeeds but adds no member.
  ASSERT_TRUE(cache.record_folder_created(layout(), "notes").has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/a", "notes/a/b", "notes/a/b/c"));

  // notes/ab starts with the same letters as notes/a but does not lie below it, so the rename must
  // leave it alone.
  ASSERT_TRUE(cache.record_folder_created(layout(), "notes/ab").has_value());
  // The prefix is swapped in the whole subtree, so notes/a/b/c becomes notes/c/d/b/c, and the new
  // parent notes/c joins as well.
  ASSERT_TRUE(cache.record_folder_renamed(layout(), "notes/a", "notes/c/d").has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/ab", "notes/c", "notes/c/d", "notes/c/d/b", "notes/c/d/b/c"));

  ASSERT_TRUE(cache.record_folder_deleted(layout(), "notes/c").has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/ab"));
  EXPECT_FALSE(cache.record_folder_renamed(layout(), "wiki/x", "notes/y").has_value());
}

TEST_F(NotesTreeRuntimeCacheTest, OutsideChangesAddAndPruneLineages) {
  make_dir("notes/a/b/c");
  const auto cache = built();
  fs::remove_all(dir_ / "notes" / "a" / "b");
  make_dir("notes/b");
  using Tree = workspace::WorkspaceChangeTree;
  // A created file adds the folders on its path, here notes/p and notes/p/q, though neither is on
  // disk. notes/x.md lies directly in the root and adds none, and the wiki page is ignored.
  const std::vector<workspace::DebouncedWorkspaceChanges> batches = {
      {{workspace::WorkspaceFileChange::created(Tree::Notes, "notes/p/q/n.md"),
        workspace::WorkspaceFileChange::created(Tree::Notes, "notes/x.md"),
        workspace::WorkspaceFileChange::created(Tree::Wiki, "wiki/w/page.md")}},
      {{workspace::WorkspaceFileChange::renamed(Tree::Notes, "notes/a/b/n.md", "notes/b/n.md")}},
  };
  ASSERT_TRUE(cache.apply_workspace_change_batches(dir_.path(), batches).has_value());
  // notes/a/b is gone, notes/a stays; the orphaned notes/a/b/c stays in the set but not in the tree.
  EXPECT_THAT(members(cache), ElementsAre("notes/a", "notes/a/b/c", "notes/b", "notes/p", "notes/p/q"));
  const auto tree = cache.list_folders(layout()).value();
  ASSERT_EQ(tree.size(), 3u);
  // notes/a/b/c has no parent node left to hang on, so notes/a shows no children.
  EXPECT_THAT(tree[0].children, IsEmpty());
}

// The folders a batch names are read from the disk, after its file changes:
// one there joins with what lies below it, one gone leaves with its subtree.
TEST_F(NotesTreeRuntimeCacheTest, FoldersNamedByABatchFollowTheDisk) {
  make_dir("notes/gone/deep");
  make_dir("notes/kept");
  const auto cache = built();
  fs::remove_all(dir_ / "notes" / "gone");
  make_dir("notes/moved/in/empty");
  using Tree = workspace::WorkspaceChangeTree;
  workspace::DebouncedWorkspaceChanges batch;
  // The file's removal alone would keep its folder, which was still there then.
  batch.changes = {workspace::WorkspaceFileChange::removed(Tree::Notes, "notes/kept/n.md"),
                   workspace::WorkspaceFileChange::created(Tree::Notes, "notes/gone/deep/n.md")};
  // Both "gone" folders are missing from the disk and leave, although a file was reported created
  // there. notes/moved was made after the scan and brings in its two lower levels, and notes/kept
  // is still there and stays.
  batch.note_folders = {"notes/gone/deep", "notes/gone", "notes/moved", "notes/kept"};
  ASSERT_TRUE(cache.apply_workspace_change_batches(dir_.path(), {batch}).has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/kept", "notes/moved", "notes/moved/in", "notes/moved/in/empty"));
}

TEST_F(NotesTreeRuntimeCacheTest, ARescanRequestReadsTheFoldersAgain) {
  make_dir("notes/kept");
  const auto cache = built();
  fs::remove_all(dir_ / "notes" / "kept");
  make_dir("notes/unseen/deep");
  workspace::DebouncedWorkspaceChanges rescan;
  // The batch names no file and no folder, so the flag alone makes the set match the disk.
  rescan.rescan_requested = true;
  ASSERT_TRUE(cache.apply_workspace_change_batches(dir_.path(), {rescan}).has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/unseen", "notes/unseen/deep"));
}

TEST_F(NotesTreeRuntimeCacheTest, AnotherWorkspaceIsRescannedFirst) {
  make_dir("notes/here");
  const auto cache = built();
  test::TempDir other;
  fs::create_directories(other / "notes" / "there");
  // The cache was built for the first workspace. Asking with another layout scans that one, and
  // notes/here does not show up in its tree.
  const auto tree = cache.list_folders(workspace::WorkspaceLayout::create(other.path()).value()).value();
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].path, "notes/there");
  make_dir("notes/later");
  // Going back to the first layout replaces the set again, so notes/there is gone and notes/later,
  // made after the first scan, is found.
  ASSERT_TRUE(cache.rebuild(layout()).has_value());
  EXPECT_THAT(members(cache), ElementsAre("notes/here", "notes/later"));
}

}  // namespace
}  // namespace qv::notes
