/*
 * Checks that a failed save of an edited web snapshot note leaves the note file as it should be.
 * The fixture writes one snapshot to disk and a matching row to SQLite, then hands the save two
 * wrappers: one can refuse row writes, the other can let a second writer change the file between
 * the file write and the row write. Each test makes the save fail, then reads the body back from
 * disk to see whose text survived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingest/application/save_web_snapshot_note.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest_test_support.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::ingest {
namespace {

using ::testing::HasSubstr;

// The snapshot repository with a hook that runs another writer's change right
// after the edit was written, before the row write fails.
class InterleavedSnapshots final : public WebSnapshotRepository {
 public:
  explicit InterleavedSnapshots(const workspace::MarkdownWebSnapshotRepository& real) : real_(real) {}
  mutable std::function<void()> after_replace;

  shared::Result<NoteFileMetadata> save(const StoredWebSnapshot& s) const override { return real_.save(s); }
  shared::Result<NoteFileMetadata> save_at(const StoredWebSnapshot& s, std::string_view p) const override {
    return real_.save_at(s, p);
  }
  shared::Result<NoteFileMetadata> replace_at(const StoredWebSnapshot& s, std::string_view p,
                                              std::string_view previous) const override {
    return real_.replace_at(s, p, previous);
  }
  shared::Result<NoteFileMetadata> replace_at_unlocked(const StoredWebSnapshot& s, std::string_view p,
                                                       std::string_view previous) const override {
    auto written = real_.replace_at_unlocked(s, p, previous);
    // The exchange empties the hook before calling it, so it runs for the first write only. If the
    // save comes through here again to put the old text back, that second write does not set off
    // the other writer once more.
    if (after_replace) std::exchange(after_replace, nullptr)();
    return written;
  }
  shared::Result<void> delete_at(std::string_view p) const override { return real_.delete_at(p); }
  shared::Result<bool> file_exists(std::string_view p) const override { return real_.file_exists(p); }
  shared::Result<std::optional<StoredWebSnapshot>> find_by_file_path(std::string_view p) const override {
    return real_.find_by_file_path(p);
  }

 private:
  // Held by reference, so the repository must outlive this wrapper; the fixture declares markdown_
  // before snapshots_, which destroys them in the right order.
  const workspace::MarkdownWebSnapshotRepository& real_;
};

class SaveWebSnapshotNoteTest : public test_support::DatabaseFixture {
 protected:
  // The order matters: database_ is dereferenced right after the base set-up, and each wrapper is
  // constructed from the repository emplaced just before it.
  void SetUp() override {
    DatabaseFixture::SetUp();
    sqlite_.emplace(*database_);
    data_sources_.emplace(*sqlite_);
    markdown_.emplace(dir_ / "ws");
    snapshots_.emplace(*markdown_);
    const auto captured = StoredWebSnapshot::try_new(
        shared::SourceId::from_string("snap"), "Page", "before\n", PipelinePolicy::Normal, "https://example.org",
        test_support::at(1'700'000'000), test_support::at(1'700'000'000), test_support::at(1'700'000'000));
    ASSERT_TRUE(captured);
    ASSERT_TRUE(markdown_->save_at(*captured, kPath));
    // The row goes straight to sqlite_, and there is no earlier row to merge with, hence the
    // nullopt. File and row name the same path, which is the agreement the tests start from.
    ASSERT_TRUE(sqlite_->save(merge_web_snapshot_data_source_record(std::nullopt, *captured, kPath).value()));
  }

  SaveWebSnapshotNoteRequest edit(std::string text) const {
    SaveWebSnapshotNoteRequest request;
    request.source_id = shared::SourceId::from_string("snap");
    request.text = std::move(text);
    return request;
  }
  // Reads through the real repository, past the hook. A missing note makes value() throw, so a
  // lost file fails the test instead of passing for an empty body.
  std::string body_on_disk() const { return markdown_->find_by_file_path(kPath).value().value().body(); }

  static constexpr std::string_view kPath = "notes/page.md";
  std::optional<SqliteDataSourceRepository> sqlite_;
  std::optional<test_support::FailingSaveRepository> data_sources_;
  std::optional<workspace::MarkdownWebSnapshotRepository> markdown_;
  std::optional<InterleavedSnapshots> snapshots_;
};

TEST_F(SaveWebSnapshotNoteTest, AFailedRowWritePutsThePreviousNoteBack) {
  data_sources_->fail_saves = true;
  const auto saved = save_web_snapshot_note(edit("after"), *snapshots_, *data_sources_);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("failed to save data source record"));
  // By the time the row write fails the file already holds "after", so finding "before" proves
  // that the save undid its own write.
  EXPECT_EQ(body_on_disk(), "before\n");
}

// The save holds the workspace lock throughout, so the other writer here is
// one that does not take it: another program editing the file.
TEST_F(SaveWebSnapshotNoteTest, AChangeByAnotherWriterIsNeverUndone) {
  data_sources_->fail_saves = true;
  snapshots_->after_replace = [&] {
    auto theirs = markdown_->find_by_file_path(kPath).value().value();
    auto changed =
        StoredWebSnapshot::try_new(theirs.id(), theirs.title(), "theirs\n", theirs.pipeline_policy(), theirs.url(),
                                   theirs.fetched_at(), theirs.created_at(), theirs.updated_at());
    // This runs inside the save, which already holds the workspace lock, hence the unlocked
    // variant. Old and new path are the same, so the note is rewritten in place.
    ASSERT_TRUE(markdown_->replace_at_unlocked(*changed, kPath, kPath));
  };
  const auto saved = save_web_snapshot_note(edit("after"), *snapshots_, *data_sources_);
  ASSERT_FALSE(saved);
  // Three bodies are possible here: "after" would mean nothing was undone, "before" that the undo
  // wiped out the other writer's text, and "theirs" that the undo noticed the change and kept
  // away.
  EXPECT_EQ(body_on_disk(), "theirs\n");
}

TEST_F(SaveWebSnapshotNoteTest, ANoteThatNamesAnotherIdIsRefusedBeforeAnyWrite) {
  auto row = sqlite_->find_by_id(shared::SourceId::from_string("snap")).value().value();
  row.source_id = shared::SourceId::from_string("other");
  row.file_path = "notes/copy.md";
  row.url = "https://example.org/other";
  // The copy still carries the id 'snap' in its Markdown, while the row saved below for 'other'
  // points at it. fail_saves stays off, so the refusal cannot come from the row write.
  std::filesystem::copy_file(dir_ / "ws" / kPath, dir_ / "ws" / "notes/copy.md");
  const auto stored = sqlite_->save(row);
  ASSERT_TRUE(stored) << stored.error().message();
  auto request = edit("after");
  request.source_id = shared::SourceId::from_string("other");
  const auto saved = save_web_snapshot_note(request, *snapshots_, *data_sources_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "web snapshot 'other' does not match markdown id 'snap'");
  EXPECT_EQ(markdown_->find_by_file_path("notes/copy.md").value().value().body(), "before\n");
}

}  // namespace
}  // namespace qv::ingest
