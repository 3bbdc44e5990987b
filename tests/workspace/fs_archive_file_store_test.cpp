/*
 * Runs FsArchiveFileStore against real files in a temporary workspace. A page lives at wiki/c.md
 * until archive() moves it to wiki/archive/c.md, and purge() deletes that archived copy. Most
 * tests set up one state of those two paths, call the store and then look at the disk as well as
 * the result, because a refused call must leave both files as they were. Repeated calls have to
 * succeed, so that an interrupted run can simply be done again.
 */
#include <gtest/gtest.h>

#include "shared/application/workspace_mutation_lock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/fs_archive_file_store.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;

class ArchiveStoreTest : public ::testing::Test {
 protected:
  fs::path wiki() const { return dir_.path() / "wiki"; }
  fs::path archive() const { return wiki() / "archive"; }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order they
  // are declared.
  FsArchiveFileStore store_{dir_.path()};
  shared::ConceptId c_ = shared::ConceptId::try_new("c").value();
};

TEST_F(ArchiveStoreTest, ArchiveMovesThePageAndCanBeRepeated) {
  test::write_file(wiki() / "c.md", "page");
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_FALSE(fs::exists(wiki() / "c.md"));
  EXPECT_EQ(test::read_file(archive() / "c.md"), "page");
  // The source is gone by now; finding the page already in the archive counts as success.
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_EQ(test::read_file(archive() / "c.md"), "page");
  EXPECT_EQ(store_.wiki_path_for(c_), wiki() / "c.md");
  EXPECT_EQ(store_.archive_path_for(c_), archive() / "c.md");
}

TEST_F(ArchiveStoreTest, ArchiveAfterAnInterruptedRunOrOverAnotherPage) {
  test::write_file(wiki() / "c.md", "same");
  // This is the state of a run that stopped with both copies on disk. Since the bytes are equal,
  // the source can be dropped without losing text.
  test::write_file(archive() / "c.md", "same");
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_FALSE(fs::exists(wiki() / "c.md"));

  test::write_file(wiki() / "c.md", "newer");
  auto conflict = store_.archive(c_);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().is_validation());
  EXPECT_EQ(conflict.error().message(), "wiki archive destination already exists for concept 'c'");
  EXPECT_EQ(test::read_file(wiki() / "c.md"), "newer");
  EXPECT_EQ(test::read_file(archive() / "c.md"), "same");
}

TEST_F(ArchiveStoreTest, DanglingLinksHoldNoPage) {
  // A dangling link in the archive is replaced by the page.
  test::write_file(wiki() / "c.md", "page");
  fs::create_directories(archive());
  // fs::exists follows links and reports a dangling one as absent, so only the is_symlink check
  // below proves that the link was replaced.
  fs::create_symlink(dir_.path() / "gone.md", archive() / "c.md");
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_FALSE(fs::is_symlink(archive() / "c.md"));
  EXPECT_EQ(test::read_file(archive() / "c.md"), "page");
  EXPECT_FALSE(fs::exists(wiki() / "c.md"));

  // A dangling link where the page was leaves nothing to archive.
  fs::create_symlink(dir_.path() / "gone.md", wiki() / "c.md");
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_EQ(test::read_file(archive() / "c.md"), "page");
}

TEST_F(ArchiveStoreTest, ArchiveOfNothingFailsAndAMissingArchiveDirectoryIsRecreated) {
  fs::create_directories(wiki());
  auto missing = store_.archive(c_);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the reason after
  // the colon is left open.
  EXPECT_EQ(missing.error().message().rfind("failed to archive concept wiki " + (wiki() / "c.md").string() + " to " +
                                                (archive() / "c.md").string() + ": ",
                                            0),
            0u)
      << missing.error().message();
  EXPECT_TRUE(fs::is_directory(archive()));
  fs::remove_all(archive());
  test::write_file(wiki() / "c.md", "page");
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_TRUE(fs::exists(archive() / "c.md"));
}

TEST_F(ArchiveStoreTest, PurgeIsIdempotentAndRefusesWhatItCannotDelete) {
  test::write_file(archive() / "c.md", "old");
  ASSERT_TRUE(store_.purge(c_).has_value());
  EXPECT_FALSE(fs::exists(archive() / "c.md"));
  EXPECT_TRUE(store_.purge(c_).has_value());
  EXPECT_TRUE(store_.purge(shared::ConceptId::try_new("never").value()).has_value());
  // The directory is empty, and std::filesystem::remove would delete it, so the store has to tell
  // it from a page file.
  fs::create_directories(archive() / "c.md");
  EXPECT_TRUE(store_.purge(c_).error().message().starts_with("failed to purge archived concept wiki "));
  test::TempDir other;
  test::write_file(other / "wiki", "");  // a file where the wiki directory should be
  FsArchiveFileStore broken(other.path());
  EXPECT_TRUE(broken.purge(c_).error().message().starts_with("failed to create wiki archive directory "));
}

TEST_F(ArchiveStoreTest, MovesWithinTheWorkspaceLockItsCallerHolds) {
  // A merge holds the lock from before its transaction until its page is archived.
  test::write_file(wiki() / "c.md", "page");
  auto guard = shared::workspace_mutation_lock().value();
  // Waiting here for a lock that its own thread holds would hang the test. The next check shows
  // that the caller's hold also outlasts the call.
  ASSERT_TRUE(store_.archive(c_).has_value());
  EXPECT_TRUE(shared::workspace_mutation_lock_held_by_current_thread());
  EXPECT_FALSE(fs::exists(wiki() / "c.md"));
  EXPECT_EQ(test::read_file(archive() / "c.md"), "page");
}

}  // namespace
}  // namespace qv::workspace
