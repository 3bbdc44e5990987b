/*
 * Follows watched files and directories through registration, listing and unwatching, using real
 * files in a temporary directory and the SQLite repository. Registering reads the disk and stores
 * records; listing compares those records with the disk as it is now and gives each source a
 * status; unwatching marks records as deleted. Tests therefore change files between calls and look
 * at the next listing. Three smaller groups check how a folder is derived from a path, how links
 * affect which path lies below which, and the JSON sent for a listed source.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/commands/watched_source_commands.hpp"
#include "ingest_test_support.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::ingest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Status = WatchedSourceStatus;

TEST(DeriveFolderPath, TextBeforeTheLastSlash) {
  const struct {
    const char* path;
    std::optional<std::string> folder;
  } cases[] = {
      {"notes/a/b.md", "notes/a"}, {"notes/b.md", "notes"}, {"b.md", std::nullopt}, {"/b.md", std::nullopt},
      {"", std::nullopt},          {"notes/a/", "notes/a"}, {"//b.md", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_folder_path(c.path), c.folder) << c.path;
}

TEST(CanonicalPathsTest, DescendantsAreJudgedWhereTheirLinksLead) {
  const test::TempDir dir;
  // The temporary directory may itself be reached through a link, so it is resolved once here and
  // the only links in play are the three made below.
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / "w/sub/a.md", "a");
  test::write_file(root / "elsewhere/b.md", "b");
  test::write_file(root / "wide/c.md", "c");
  fs::create_directory_symlink(root / "elsewhere", root / "w/into");
  fs::create_symlink(root / "elsewhere/b.md", root / "w/l.md");
  fs::create_directory_symlink(root / "w", root / "door");
  // Both sides are resolved before they are compared, so door as the ancestor means w. A path is
  // not its own descendant, and wide does not count as below w merely because its name starts with
  // the same letter.
  const struct {
    const char* candidate;
    const char* ancestor;
    bool descendant;
  } cases[] = {
      {"w/sub/a.md", "w", true},        {"w/sub", "w", true},        {"w", "w", false},
      {"w/into/b.md", "w", false},                                    // a linked folder leads out
      {"w/l.md", "w", false},                                         // so does a linked file
      {"door/sub/a.md", "w", true},                                   // a link from outside leads in
      {"w/sub/../sub/a.md", "w", true}, {"w/missing.md", "w", true},  // unresolvable: judged by its text
      {"elsewhere/b.md", "w", false},   {"wide/c.md", "w", false},    // a longer name is no child
      {"w/sub/a.md", "door", true},
  };
  // One instance for every case, asked twice in opposite orders, so that
  // answers worked out earlier (a folder before its file, or after) are reused.
  CanonicalPaths paths;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The second pass walks the table backwards: with 11 cases, i = 0 picks index 10.
      const auto& c = cases[pass == 0 ? i : std::size(cases) - 1 - i];
      EXPECT_EQ(paths.is_descendant(root / c.candidate, root / c.ancestor), c.descendant)
          << c.candidate << " under " << c.ancestor << ", pass " << pass;
    }
  }
}

class WatchedSourcesTest : public test_support::DatabaseFixture {
 protected:
  // The base set-up has to run first because repo_ is built from *database_. That is also why
  // repo_ is an optional: there is nothing to build it from when the fixture is constructed.
  void SetUp() override {
    DatabaseFixture::SetUp();
    repo_.emplace(*database_);
  }

  // Writes below dir_/watched, the directory the tests register. A relative path starting with ../
  // lands beside it, which gives a file that no watched directory covers.
  fs::path outside(std::string_view relative, std::string_view content = "text\n") const {
    const fs::path path = dir_ / "watched" / relative;
    test::write_file(path, content);
    return path;
  }
  // fs::canonical throws when the path does not exist, so a test has to write a file with
  // outside() before calling this.
  fs::path watched() const { return fs::canonical(dir_ / "watched"); }
  DataSourceRecord record(const shared::SourceId& id) { return repo_->find_by_id(id).value().value(); }
  // Reads the disk anew on each call, so a test can alter a file and call it again for the new
  // status. The order is that of list_watched_sources.
  std::vector<std::pair<std::string, Status>> listing() {
    std::vector<std::pair<std::string, Status>> out;
    const auto entries = list_watched_sources(*repo_).value();
    for (const auto& entry : entries) out.emplace_back(entry.title, entry.status);
    return out;
  }
  // Expects every id to have a stored record with a title; the order of the ids is kept.
  std::vector<std::string> titles(const std::vector<shared::SourceId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(*record(id).title);
    return out;
  }

  std::optional<SqliteDataSourceRepository> repo_;
};

TEST_F(WatchedSourcesTest, ReregistrationKeepsTheRowAndAnUnwatchedFileComesBackUnprocessed) {
  const fs::path file = outside("a.md", "first");
  const auto id = register_watched_file(file.string(), *repo_).value();
  const auto first = record(id);
  EXPECT_EQ(first.original_path, fs::canonical(file).string());
  EXPECT_EQ(first.title, "a.md");
  EXPECT_EQ(first.char_count, 5);
  EXPECT_EQ(first.pipeline_policy, PipelinePolicy::Normal);
  // A watched file is known by original_path alone. file_path stays empty, so lookups by file path
  // do not find it.
  EXPECT_FALSE(first.file_path.has_value());
  ASSERT_TRUE(repo_->mark_processed(id, first.content_hash, shared::Timestamp::now()).has_value());

  test::write_file(file, "second text");
  EXPECT_EQ(register_watched_file(file.string(), *repo_).value(), id);
  const auto second = record(id);
  // Registering again refreshes the content but keeps the old processed hash. It no longer equals
  // the content hash, and that difference is what makes the file due for processing again.
  EXPECT_EQ(second.last_processed_hash, first.content_hash);
  EXPECT_EQ(second.char_count, 11);
  EXPECT_EQ(second.created_at, first.created_at);

  ASSERT_TRUE(unwatch(id.as_str(), *repo_).has_value());
  // Unwatching a second time succeeds, so a repeated request does no harm.
  ASSERT_TRUE(unwatch(id.as_str(), *repo_).has_value());
  EXPECT_FALSE(record(id).is_live());
  EXPECT_EQ(register_watched_file(file.string(), *repo_).value(), id);
  const auto revived = record(id);
  EXPECT_TRUE(revived.is_live());
  // Coming back from unwatched drops both marks, so the file is processed again whatever its
  // content, even if that equals what was processed before.
  EXPECT_FALSE(revived.last_processed_hash.has_value());
  EXPECT_FALSE(revived.last_processed_at.has_value());
}

// The tree mixes files to take with ones to pass over: other extensions, hidden names, version
// control folders, undecodable text, files over the limit and links.
TEST_F(WatchedSourcesTest, DirectoryTakesOnlyTextFilesAndLosesNothingItSkips) {
  outside("b.md");
  outside("a.txt");
  outside("nested/c.jsonl");
  outside("nested/image.png", "\x89PNG\r\n");
  // The length is given because the bytes contain a NUL, at which a plain C string would end.
  outside("binary.md", std::string("\xff\xfe\x00\x01", 4));
  outside(".hidden.md");
  outside(".obsidian/config.md");
  outside(".git/HEAD.txt");
  outside("CVS/Entries.txt");
  outside("big.txt", std::string(kWatchedFileSizeLimit + 1, 'x'));
  // This link points back at the directory that contains it, so a walk that followed links would
  // go round in circles. link.md would in the same way register b.md a second time.
  fs::create_directory_symlink(dir_ / "watched", dir_ / "watched/nested/loop");
  fs::create_symlink(dir_ / "watched/b.md", dir_ / "watched/link.md");

  test::CollectedDiagnostics diagnostics;
  const auto registration = register_watched_directory((dir_ / "watched").string(), *repo_).value();
  const std::string stderr_text = diagnostics.take();
  // The directory itself plus three files. saved_ids starts with the directory, and file_ids holds
  // the files only.
  ASSERT_EQ(registration.saved_ids.size(), 4u);
  const auto directory = record(registration.saved_ids.front());
  EXPECT_TRUE(directory.is_directory);
  // The directory record has no text of its own, and MemoOnly keeps it out of the sources waiting
  // to be processed.
  EXPECT_EQ(directory.pipeline_policy, PipelinePolicy::MemoOnly);
  EXPECT_EQ(directory.char_count, 0);
  EXPECT_THAT(titles(registration.file_ids), ElementsAre("a.txt", "b.md", "c.jsonl"));
  EXPECT_THAT(stderr_text, HasSubstr("binary.md': not UTF-8 text"));
  EXPECT_THAT(stderr_text, HasSubstr("big.txt': larger than 10 MiB"));

  // What was skipped does not make the directory read as changed.
  EXPECT_THAT(listing(), ElementsAre(std::pair<std::string, Status>{"watched", Status::Watching}));
}

TEST_F(WatchedSourcesTest, ListingReportsEachKindOfChange) {
  const fs::path single = outside("../single.md", "alone");
  register_watched_file(single.string(), *repo_).value();
  const fs::path child = outside("child.md", "child");
  const fs::path other = outside("deep/other.md", "other");
  register_watched_directory((dir_ / "watched").string(), *repo_).value();
  EXPECT_THAT(listing(), ElementsAre(std::pair<std::string, Status>{"watched", Status::Watching},
                                     std::pair<std::string, Status>{"single.md", Status::Watching}));

  test::write_file(single, "edited");
  // The single file is second in the listing, after the directory. Other content reads as Changed,
  // a missing file as Inaccessible.
  EXPECT_EQ(listing()[1].second, Status::Changed);
  fs::remove(single);
  EXPECT_EQ(listing()[1].second, Status::Inaccessible);

  // Each case starts from a directory that reads as Watching and must return to it. The undo steps
  // rewrite files with the same content, so a newer modification time alone must not count as a
  // change.
  const struct {
    std::function<void()> change;
    Status status;
    std::function<void()> undo;
  } cases[] = {
      {[&] { test::write_file(child, "edited"); }, Status::Changed, [&] { test::write_file(child, "child"); }},
      {[&] { outside("deep/new.md", "new"); }, Status::Changed, [&] { fs::remove(dir_ / "watched/deep/new.md"); }},
      {[&] { outside("deep/new.bin.md", "\xff"); }, Status::Watching,
       [&] { fs::remove(dir_ / "watched/deep/new.bin.md"); }},
      {[&] { fs::remove(other); }, Status::Changed, [&] { test::write_file(other, "other"); }},
      {[&] { test::write_file(child, "\xff"); }, Status::Inaccessible, [&] { test::write_file(child, "child"); }},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(listing()[0].second, c.status);
    c.undo();
    EXPECT_EQ(listing()[0].second, Status::Watching);
  }
  fs::rename(dir_ / "watched", dir_ / "moved");
  EXPECT_EQ(listing()[0].second, Status::Inaccessible);
}

TEST_F(WatchedSourcesTest, ChildFilesGoOnlyWithTheirDirectory) {
  const fs::path file = outside("sub/a.md");
  const auto single = register_watched_file(file.string(), *repo_).value();
  const auto outer = register_watched_directory((dir_ / "watched").string(), *repo_).value();
  const auto inner = register_watched_directory((dir_ / "watched/sub").string(), *repo_).value();
  // The file was registered by itself first. The directory takes over that record under the same
  // id instead of making a second one for the same path.
  EXPECT_THAT(outer.file_ids, ElementsAre(single));

  // Refused although the file was once registered by itself: as long as a watched directory covers
  // it, it can only go together with that directory.
  auto refused = unwatch(single.as_str(), *repo_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "watched source '" + single.as_str() + "' is managed by a watched directory");
  // Child files are listed only through their directories; a nested directory is listed itself.
  EXPECT_EQ(list_watched_sources(*repo_).value().size(), 2u);

  // Unwatching the outer directory takes along everything below it, the nested directory
  // registered separately included.
  ASSERT_TRUE(unwatch(outer.saved_ids.front().as_str(), *repo_).has_value());
  for (const auto& id : {outer.saved_ids.front(), inner.saved_ids.front(), single}) EXPECT_FALSE(record(id).is_live());
  EXPECT_TRUE(list_watched_sources(*repo_).value().empty());

  auto imported = test_support::record_of("imported", DataSourceType::ImportedFile);
  ASSERT_TRUE(repo_->save(imported).has_value());
  EXPECT_EQ(unwatch("imported", *repo_).error().message(), "data source 'imported' is not a watched source");
  EXPECT_EQ(unwatch("nope", *repo_).error().message(), "watched source 'nope' does not exist");
}

TEST_F(WatchedSourcesTest, RegistrationRefusals) {
  const fs::path file = outside("a.md");
  const fs::path binary = outside("b.md", "\xff");
  const std::string canonical_dir = watched().string();
  // The messages carry the resolved path, so the expectations are built from canonical paths, not
  // from the ones passed in.
  EXPECT_EQ(register_watched_file(canonical_dir, *repo_).error().message(),
            "watched path '" + canonical_dir + "' is not a file");
  EXPECT_EQ(register_watched_directory(file.string(), *repo_).error().message(),
            "watched path '" + fs::canonical(file).string() + "' is not a directory");
  // Past the cap of a watched directory's files: refused before it is read,
  // and a registered file that grows past it reads as changed.
  const fs::path big = outside("big.md", std::string(kWatchedFileSizeLimit + 1, 'x'));
  const auto too_big = register_watched_file(big.string(), *repo_);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().is_validation());
  EXPECT_EQ(too_big.error().message(), "watched file '" + fs::canonical(big).string() + "' is larger than 10 MiB");
  register_watched_file(file.string(), *repo_).value();
  test::write_file(file, std::string(kWatchedFileSizeLimit + 1, 'y'));
  EXPECT_EQ(listing().at(0).second, Status::Changed);
  EXPECT_THAT(register_watched_file(binary.string(), *repo_).error().message(),
              HasSubstr("failed to read watched file '" + fs::canonical(binary).string() + "': "));
  // A missing file cannot be resolved, so here the message repeats the path as given.
  EXPECT_EQ(
      register_watched_file((dir_ / "none.md").string(), *repo_).error().message(),
      "failed to resolve watched file '" + (dir_ / "none.md").string() + "': No such file or directory (os error 2)");
  // A relative path would be resolved against the working directory; a NUL would cut the path short.
  EXPECT_EQ(register_watched_file("outside/a.md", *repo_).error(),
            shared::DomainError::validation("watched path 'outside/a.md' must be an absolute path"));
  EXPECT_EQ(register_watched_directory(".", *repo_).error(),
            shared::DomainError::validation("watched path '.' must be an absolute path"));
  // The NUL is added as a one-character string because appending the literal "\0" would add
  // nothing.
  EXPECT_EQ(register_watched_file(file.string() + std::string(1, '\0') + "x", *repo_).error(),
            shared::DomainError::validation("watched path must not contain control characters"));
  // Only the file registered above to grow past the cap; no refused one left a record.
  EXPECT_EQ(repo_->list_by_type(DataSourceType::WatchedFile).value().size(), 1u);
}

TEST(WatchedSourceDtoTest, KeysInOrderAndTheCheckTimeWithANumericOffset) {
  WatchedSourceListEntry entry{"id-1",
                               "/w/a.md",
                               "a.md",
                               shared::Timestamp::from_unix_seconds(1'700'000'000),
                               WatchedSourceKind::Directory,
                               WatchedSourceStatus::Changed};
  // ordered_json keeps the keys in the order they were added, whereas plain json would sort them.
  // 1'700'000'000 seconds is 22:13:20 UTC on 14 November 2023, and the offset is written +00:00,
  // not Z.
  EXPECT_EQ(nlohmann::ordered_json(WatchedSourceDto::from_entry(entry)).dump(),
            R"({"sourceId":"id-1","originalPath":"/w/a.md","title":"a.md","kind":"directory","status":"changed",)"
            R"("lastCheckedAt":"2023-11-14T22:13:20+00:00"})");
  entry.last_checked_at.reset();
  entry.kind = WatchedSourceKind::File;
  // A missing check time is written as null and the key stays, so a reader can rely on its being
  // there.
  EXPECT_THAT(nlohmann::ordered_json(WatchedSourceDto::from_entry(entry)).dump(),
              HasSubstr(R"("kind":"file","status":"changed","lastCheckedAt":null})"));
}

}  // namespace
}  // namespace qv::ingest
