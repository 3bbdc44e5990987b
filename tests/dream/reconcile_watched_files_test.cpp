/*
 * Runs the reconciliation of watched files against real files in a temporary tree and a SQLite
 * repository. Each test writes files, registers them or their directories, changes the disk, and
 * then compares the returned id lists, the stored rows and the reported lines. Registration has to
 * come before the change, because the run works from the rows it left. Problems with single paths
 * become lines and skipped paths, while repository errors and malformed rows end the run with an
 * error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dream/application/reconcile_watched_files.hpp"
#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/infrastructure/os_watched_source_files.hpp"
#include "ingest/ingest_test_support.hpp"

namespace qv::dream {
namespace {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::DataSourceType;
using ingest::test_support::at;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ReconcileWatchedFilesTest : public ingest::test_support::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    // The repository needs the database, which is ready only after the base SetUp(); that is why
    // repo_ is an optional filled here.
    repo_.emplace(*database_);
  }

  // The path is made canonical after writing because fs::canonical requires an existing file. Rows
  // are looked up by this exact string, so a path through a symbolic link would not match.
  fs::path put(std::string_view relative, std::string_view content) const {
    const fs::path path = dir_ / "outside" / relative;
    test::write_file(path, content);
    return fs::canonical(path);
  }
  std::string directory(std::string_view relative) const { return fs::canonical(dir_ / "outside" / relative).string(); }
  // Also finds deleted rows, so a vanished file can still be inspected. The second value() throws
  // if the path has no row at all; tests that expect no row query the repository directly.
  DataSourceRecord row_at(const fs::path& path) {
    return repo_->find_by_original_path_including_deleted(DataSourceType::WatchedFile, path.string()).value().value();
  }
  // Takes the repository as a parameter so that a test can pass one that fails. Reported lines
  // pile up in lines_ over all runs of a test.
  shared::Result<DreamWatchedFileReconciliation> reconcile(const ingest::DataSourceRepository& repository,
                                                           std::int64_t seconds = 1'800'000'000) {
    return reconcile_watched_files(at(seconds), repository, files_,
                                   [this](std::string_view line) { lines_.emplace_back(line); });
  }
  shared::Result<DreamWatchedFileReconciliation> reconcile() { return reconcile(*repo_); }

  std::optional<ingest::SqliteDataSourceRepository> repo_;
  ingest::OsWatchedSourceFiles files_;
  std::vector<std::string> lines_;
};

TEST_F(ReconcileWatchedFilesTest, NewVanishedRevivedChangedAndUnchangedFilesOfAWatchedDirectory) {
  const auto same = put("dir/same.md", "same");
  const auto changed = put("dir/changed.md", "before");
  const auto going = put("dir/going.md", "bye");
  const auto registration = ingest::register_watched_directory(directory("dir"), *repo_).value();
  const auto before_same = row_at(same);
  const auto going_id = row_at(going).source_id;
  // Gives the row a processed hash, without which the later check that reviving clears it would
  // prove nothing.
  repo_->mark_processed(row_at(going).source_id, row_at(going).content_hash, at(1'700'000'000)).value();

  // One file vanishes, one changes and one appears in a subfolder, while same.md is left alone, so
  // a single run has to tell all four apart.
  fs::remove(going);
  test::write_file(changed, "after, longer");
  const auto added = put("dir/sub/added.txt", "new file");
  const auto first = reconcile().value();

  const auto added_row = row_at(added);
  EXPECT_EQ(added_row.title, "added.txt");
  // Learned like the files the registration found, though the directory's own row is Memo only.
  EXPECT_EQ(added_row.pipeline_policy, ingest::PipelinePolicy::Normal);
  EXPECT_TRUE(added_row.is_pending());
  EXPECT_EQ(added_row.created_at, at(1'800'000'000));
  EXPECT_EQ(added_row.last_checked_at, at(1'800'000'000));
  EXPECT_EQ(added_row.char_count, 8);
  EXPECT_THAT(first.created_source_ids, ElementsAre(added_row.source_id.as_str()));
  EXPECT_THAT(first.updated_source_ids, ElementsAre(row_at(changed).source_id.as_str()));
  // "after, longer" has 13 characters, so the count comes from the new content.
  EXPECT_EQ(row_at(changed).char_count, 13);
  EXPECT_EQ(row_at(going).deleted_at, at(1'800'000'000));
  // The run reports checked ids in ascending order, hence the sort. The new file and the vanished
  // one are not among them.
  std::vector<std::string> checked{registration.saved_ids[0].as_str(), before_same.source_id.as_str(),
                                   row_at(changed).source_id.as_str()};
  std::sort(checked.begin(), checked.end());
  EXPECT_EQ(first.checked_source_ids, checked);
  // Unchanged content moves only the check time.
  auto after_same = row_at(same);
  EXPECT_EQ(after_same.last_checked_at, at(1'800'000'000));
  // With the old check time put back, comparing whole records proves that no other field moved.
  after_same.last_checked_at = before_same.last_checked_at;
  EXPECT_EQ(after_same, before_same);

  // The file comes back: its old row, cleared of what was extracted from it.
  put("dir/going.md", "back again");
  const auto second = reconcile(*repo_, 1'800'000'100).value();
  const auto revived = row_at(going);
  EXPECT_EQ(revived.source_id, going_id);
  EXPECT_FALSE(revived.deleted_at.has_value());
  EXPECT_FALSE(revived.last_processed_hash.has_value());
  EXPECT_TRUE(revived.is_pending());
  // A revived file is reported as created, though it keeps its old id.
  EXPECT_THAT(second.created_source_ids, ElementsAre(going_id.as_str()));
  EXPECT_THAT(lines_, IsEmpty());
}

// One bad file or folder is a line and is left as stored; the rest of the night goes on.
TEST_F(ReconcileWatchedFilesTest, UnreadableFilesAndLostFoldersAreSkippedAndKeepTheirRows) {
  put("dir/good.md", "good");
  // Lies outside both watched directories and is registered by itself, so no directory listing can
  // vouch for its removal.
  const auto standalone = put("alone.md", "alone");
  const auto lost_file = put("lost/kept.md", "kept");
  ingest::register_watched_directory(directory("dir"), *repo_).value();
  ingest::register_watched_directory(directory("lost"), *repo_).value();
  ingest::register_watched_file(standalone.string(), *repo_).value();
  const auto standalone_row = row_at(standalone);

  // The explicit length keeps the zero byte, at which a plain C string would end. 0xFF never
  // occurs in valid UTF-8, so the file cannot be read as text.
  const auto binary = put("dir/binary.md", std::string("\xff\xfe\x00\x01", 4));
  // Hidden files and the content of hidden folders are passed over silently: they get no row, and
  // the count of four lines below leaves no room for them.
  put("dir/.hidden.md", "hidden");
  put("dir/.git/config.md", "vcs");
  const auto later = put("dir/later.md", "later");
  fs::remove(standalone);
  fs::remove_all(dir_ / "outside" / "lost");

  const auto outcome = reconcile().value();
  // later.md is still picked up, which shows that the bad paths did not stop the run.
  EXPECT_EQ(outcome.created_source_ids, std::vector<std::string>{row_at(later).source_id.as_str()});
  EXPECT_FALSE(
      repo_->find_by_original_path_including_deleted(DataSourceType::WatchedFile, binary.string()).value().has_value());
  EXPECT_FALSE(
      repo_->find_by_original_path_including_deleted(DataSourceType::WatchedFile, directory("dir") + "/.hidden.md")
          .value()
          .has_value());
  // Whole-record equality: the skipped file is not marked deleted, and even its check time stays
  // put.
  EXPECT_EQ(row_at(standalone), standalone_row);
  // A lost folder says nothing certain about its files, so their rows must survive; compare
  // going.md above, which vanished from a folder that could still be listed.
  EXPECT_FALSE(row_at(lost_file).deleted_at.has_value());
  // The binary file, the lost folder, the lost folder's file and the standalone file.
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_THAT(lines_, ::testing::Contains(::testing::AllOf(HasSubstr(binary.string()), HasSubstr("valid UTF-8"))));
  EXPECT_THAT(outcome.skipped_paths, ::testing::Contains(standalone.string()));
}

TEST_F(ReconcileWatchedFilesTest, AFileGrownPastTheSizeCapIsSkippedAndKeepsItsRow) {
  const auto grown = put("dir/grown.md", "small");
  ingest::register_watched_directory(directory("dir"), *repo_).value();
  const auto before = row_at(grown);
  // One byte over the limit, and plain ASCII, so size is the only reason to skip the file.
  test::write_file(grown, std::string(ingest::kWatchedFileSizeLimit + 1, 'a'));

  const auto outcome = reconcile().value();
  EXPECT_THAT(outcome.skipped_paths, ElementsAre(grown.string()));
  EXPECT_EQ(row_at(grown), before);
  EXPECT_THAT(lines_, ElementsAre("[dream] watched path skipped '" + grown.string() +
                                  "': failed to read watched file '" + grown.string() + "': larger than 10 MiB"));
}

TEST_F(ReconcileWatchedFilesTest, NestedWatchesCreateAFileOnceAndSiblingsAreNotInside) {
  put("dir/inner/a.md", "a");
  // "dir-other" begins with the text "dir". A containment test on bare string prefixes would count
  // b.md as a file of "dir", miss it when listing that directory, and could mark it deleted.
  put("dir-other/b.md", "b");
  ingest::register_watched_directory(directory("dir"), *repo_).value();
  ingest::register_watched_directory(directory("dir/inner"), *repo_).value();
  ingest::register_watched_directory(directory("dir-other"), *repo_).value();
  // Lies under both "dir" and "dir/inner", so both watches come across it, yet one id may be
  // reported as created.
  const auto added = put("dir/inner/new.md", "new");
  const auto outcome = reconcile().value();
  EXPECT_THAT(outcome.created_source_ids, ElementsAre(row_at(added).source_id.as_str()));
  EXPECT_FALSE(row_at(dir_ / "outside/dir-other/b.md").deleted_at.has_value());
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(ReconcileWatchedFilesTest, RepositoryErrorsAndRowsWithoutAPathEndTheStep) {
  put("dir/a.md", "a");
  ingest::register_watched_directory(directory("dir"), *repo_).value();
  // Added after registration so that the run has a new row to save, which is where the failing
  // repository comes in.
  put("dir/b.md", "b");
  ingest::test_support::FailingSaveRepository failing(*repo_);
  failing.fail_saves = true;
  // Unlike an unreadable file, a failed save is returned as the error of the whole step.
  const auto failed = reconcile(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to save data source record: x");

  // Saved through the working repository. A watched directory without a path cannot be compared
  // with the disk, so the run ends with a validation error instead of skipping the row.
  auto pathless = ingest::test_support::record_of("pathless", DataSourceType::WatchedFile);
  pathless.is_directory = true;
  repo_->save(pathless).value();
  const auto missing = reconcile();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), shared::DomainError::Kind::Validation);
  EXPECT_EQ(missing.error().message(), "watched file 'pathless' is missing original_path");
}

}  // namespace
}  // namespace qv::dream
