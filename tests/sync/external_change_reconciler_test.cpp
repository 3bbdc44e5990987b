#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/application/workspace_reconciliation_repositories.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using Change = workspace::WorkspaceFileChange;
using Tree = workspace::WorkspaceChangeTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string journal_text(const std::string& id, const std::string& body) {
  return "---\ntype: journal_entry\npipeline_policy: inherit\nid: " + id +
         "\ntitle: Day\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\n" + body;
}

std::string page_text(const std::string& id, const std::string& level_line = "level: Theme\n") {
  return "---\nid: " + id + "\nname: Graph\nsurprise: low\ntags: [maths]\n" + level_line +
         "created_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\nBody\n";
}

workspace::DebouncedWorkspaceChanges batch(std::vector<Change> changes) {
  return workspace::DebouncedWorkspaceChanges{std::move(changes)};
}

class ChangeReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "notes");
    fs::create_directories(dir_ / "wiki");
    database_ = std::make_unique<shared::AppDatabase>(shared::AppDatabase::initialize(layout_.database_file()).value());
    data_sources_ = std::make_unique<ingest::SqliteDataSourceRepository>(*database_);
    concepts_ = std::make_unique<knowledge::SqliteConceptMetadataRepository>(*database_);
    repositories_ = std::make_unique<WorkspaceReconciliationRepositories>(layout_, *database_);
    ports_ = &repositories_->ports();
  }

  void write(const std::string& relative, std::string_view text) { test::write_file(dir_ / relative, text); }
  StartupReconciliationReport reconcile(const std::vector<workspace::DebouncedWorkspaceChanges>& batches) {
    auto report = reconcile_workspace_change_batches(layout_, batches, *ports_, tracker_);
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(StartupReconciliationReport{});
  }
  std::optional<ingest::DataSourceRecord> row(const char* id) const {
    return data_sources_->find_by_id(shared::SourceId::from_string(id)).value();
  }
  std::optional<knowledge::ConceptMetadataRecord> concept_row(const char* id) const {
    return concepts_->find_by_id(shared::ConceptId::try_new(id).value()).value();
  }

  test::TempDir dir_;
  workspace::WorkspaceLayout layout_ = workspace::WorkspaceLayout::create(dir_.path()).value();
  std::unique_ptr<shared::AppDatabase> database_;
  std::unique_ptr<ingest::SqliteDataSourceRepository> data_sources_;
  std::unique_ptr<knowledge::SqliteConceptMetadataRepository> concepts_;
  std::unique_ptr<WorkspaceReconciliationRepositories> repositories_;
  const StartupReconciliationPorts* ports_ = nullptr;
  RecentAppWriteTracker tracker_;
};

TEST_F(ChangeReconcilerTest, AnOutsideEditOfANoteAddsThenUpdatesItsRow) {
  write("notes/day.md", journal_text("n1", "First.\n"));
  auto report = reconcile({batch({Change::created(Tree::Notes, "notes/day.md")})});
  EXPECT_THAT(report.added_notes, ElementsAre("notes/day.md"));
  const auto added = row("n1");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->file_path, "notes/day.md");

  write("notes/day.md", journal_text("n1", "Second, longer.\n"));
  report = reconcile({batch({Change::modified(Tree::Notes, "notes/day.md")})});
  EXPECT_THAT(report.updated_notes, ElementsAre("notes/day.md"));
  EXPECT_NE(row("n1")->content_hash, added->content_hash);
  EXPECT_GT(row("n1")->char_count, added->char_count);

  // Nothing changed: the row is saved again and listed nowhere.
  report = reconcile({batch({Change::modified(Tree::Notes, "notes/day.md")})});
  EXPECT_EQ(report, StartupReconciliationReport{});
}

TEST_F(ChangeReconcilerTest, TheProgramsOwnSaveIsSkippedForFourCallsWithinTwoSeconds) {
  write("notes/own.md", journal_text("own", "Saved by the program.\n"));
  tracker_.register_write(dir_ / "notes" / "own.md", RecentAppWriteTracker::Clock::now());
  const std::vector<workspace::DebouncedWorkspaceChanges> batches = {
      batch({Change::modified(Tree::Notes, "notes/own.md")})};
  for (int call = 0; call < 4; ++call) {
    EXPECT_EQ(reconcile(batches), StartupReconciliationReport{}) << call;
    EXPECT_FALSE(row("own").has_value()) << call;
  }
  EXPECT_THAT(reconcile(batches).added_notes, ElementsAre("notes/own.md"));
}

TEST(RecentAppWriteTrackerTest, AnEntryLastsTwoSecondsAndFourSkipsAndARegistrationRenewsBoth) {
  RecentAppWriteTracker tracker;
  const auto t0 = RecentAppWriteTracker::Clock::now();
  const fs::path note = "/ws/notes/a.md";
  using std::chrono::milliseconds;
  tracker.register_write(note, t0);
  EXPECT_FALSE(tracker.consume_skip("/ws/notes/b.md", t0));
  EXPECT_TRUE(tracker.consume_skip(note, t0 + milliseconds(100)) && tracker.consume_skip(note, t0 + milliseconds(200)));
  // Renewed at 1.5 s: four skips again, until 3.5 s.
  tracker.register_write(note, t0 + milliseconds(1500));
  EXPECT_TRUE(tracker.consume_skip(note, t0 + milliseconds(3400)));
  EXPECT_FALSE(tracker.consume_skip(note, t0 + milliseconds(3500)));

  tracker.register_write(note, t0);
  for (int skip = 0; skip < 4; ++skip) EXPECT_TRUE(tracker.consume_skip(note, t0 + milliseconds(10))) << skip;
  EXPECT_FALSE(tracker.consume_skip(note, t0 + milliseconds(10)));
}

TEST_F(ChangeReconcilerTest, ARemovedNoteIsDeletedSoftlyAndTheDiskSettlesAPathBothChangedAndRemoved) {
  write("notes/a.md", journal_text("a", "A.\n"));
  write("notes/b.md", journal_text("b", "B.\n"));
  write("notes/c.md", journal_text("c", "C.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/a.md"), Change::created(Tree::Notes, "notes/b.md"),
                    Change::created(Tree::Notes, "notes/c.md")})});
  fs::remove(dir_ / "notes" / "a.md");
  fs::remove(dir_ / "notes" / "c.md");

  const auto report = reconcile(
      {batch({Change::removed(Tree::Notes, "notes/a.md"), Change::removed(Tree::Notes, "notes/never-known.md")}),
       // b.md was moved away and back: it is there, so its row stays live.
       batch({Change::renamed(Tree::Notes, "notes/b.md", "notes/elsewhere.md")}),
       batch({Change::renamed(Tree::Notes, "notes/elsewhere.md", "notes/b.md")}),
       // c.md was edited, then deleted: it is gone.
       batch({Change::modified(Tree::Notes, "notes/c.md")}), batch({Change::removed(Tree::Notes, "notes/c.md")})});
  EXPECT_THAT(report.removed_notes, ElementsAre("notes/a.md", "notes/c.md"));
  EXPECT_THAT(report.updated_notes, IsEmpty());
  EXPECT_TRUE(row("a")->deleted_at.has_value());
  EXPECT_FALSE(row("b")->deleted_at.has_value());
  EXPECT_EQ(row("b")->file_path, "notes/b.md");
  EXPECT_TRUE(row("c")->deleted_at.has_value());

  // The file coming back revives the row.
  write("notes/c.md", journal_text("c", "C.\n"));
  EXPECT_THAT(reconcile({batch({Change::created(Tree::Notes, "notes/c.md")})}).updated_notes,
              ElementsAre("notes/c.md"));
  EXPECT_FALSE(row("c")->deleted_at.has_value());
}

TEST_F(ChangeReconcilerTest, ANoteMovedBetweenFoldersKeepsItsRowAndABadFileIsReported) {
  write("notes/a.md", journal_text("a", "A.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/a.md")})});
  fs::create_directories(dir_ / "notes" / "later");
  fs::rename(dir_ / "notes" / "a.md", dir_ / "notes" / "later" / "a.md");
  write("notes/bad.md", "no frontmatter at all\n");

  const auto report = reconcile(
      {batch({Change::renamed(Tree::Notes, "notes/a.md", "notes/later/a.md"),
              Change::modified(Tree::Notes, "notes/bad.md"), Change::modified(Tree::Notes, "notes/vanished.md")})});
  EXPECT_THAT(report.updated_notes, ElementsAre("notes/later/a.md"));
  EXPECT_THAT(report.removed_notes, IsEmpty());
  ASSERT_EQ(report.invalid_notes.size(), 1u);
  EXPECT_TRUE(report.invalid_notes[0].starts_with("notes/bad.md: validation error: ")) << report.invalid_notes[0];
  EXPECT_EQ(row("a")->file_path, "notes/later/a.md");
  EXPECT_FALSE(row("a")->deleted_at.has_value());
}

// A copy made while the program runs gets an id of its own; removing it later
// used to hide the original, whose row had moved onto the copy.
TEST_F(ChangeReconcilerTest, ACopiedNoteGetsItsOwnIdAndRemovingItLeavesTheOriginal) {
  write("notes/a.md", journal_text("a", "A.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/a.md")})});
  write("notes/a copy.md", journal_text("a", "A.\n"));
  const auto report = reconcile({batch({Change::created(Tree::Notes, "notes/a copy.md")})});
  EXPECT_THAT(report.added_notes, ElementsAre("notes/a copy.md"));
  EXPECT_EQ(row("a")->file_path, "notes/a.md");
  EXPECT_EQ(test::read_file(dir_ / "notes" / "a copy.md").find("id: a\n"), std::string::npos);

  fs::remove(dir_ / "notes" / "a copy.md");
  reconcile({batch({Change::removed(Tree::Notes, "notes/a copy.md")})});
  EXPECT_FALSE(row("a")->deleted_at.has_value());
  EXPECT_EQ(data_sources_->list_note_backed().value().size(), 1u);
}

TEST_F(ChangeReconcilerTest, WikiPagesAddUpdateAndRemoveConcepts) {
  write("wiki/graph.md", page_text("graph"));
  auto report = reconcile({batch({Change::created(Tree::Wiki, "wiki/graph.md")})});
  EXPECT_THAT(report.added_concepts, ElementsAre("graph"));
  EXPECT_EQ(concept_row("graph")->level, knowledge::ConceptLevel::Theme);

  // A page without a level keeps the stored one.
  write("wiki/graph.md", page_text("graph", ""));
  reconcile({batch({Change::modified(Tree::Wiki, "wiki/graph.md")})});
  EXPECT_EQ(concept_row("graph")->level, knowledge::ConceptLevel::Theme);

  // Moved into the archive folder: read directly, kept live, not removed.
  fs::create_directories(dir_ / "wiki" / "archive");
  fs::rename(dir_ / "wiki" / "graph.md", dir_ / "wiki" / "archive" / "graph.md");
  report = reconcile({batch({Change::renamed(Tree::Wiki, "wiki/graph.md", "wiki/archive/graph.md")})});
  EXPECT_THAT(report.removed_concepts, IsEmpty());
  EXPECT_FALSE(concept_row("graph")->deleted_at.has_value());

  // Removals count only for pages lying flat in wiki.
  report = reconcile({batch({Change::removed(Tree::Wiki, "wiki/archive/graph.md")})});
  EXPECT_THAT(report.removed_concepts, IsEmpty());
  report =
      reconcile({batch({Change::removed(Tree::Wiki, "wiki/graph.md"), Change::removed(Tree::Wiki, "wiki/Bad Id.md")})});
  EXPECT_THAT(report.removed_concepts, ElementsAre("graph"));
  EXPECT_TRUE(concept_row("graph")->deleted_at.has_value());

  write("wiki/broken.md", "---\nname: no id\n---\n");
  report = reconcile({batch({Change::created(Tree::Wiki, "wiki/broken.md")})});
  EXPECT_THAT(report.added_concepts, IsEmpty());
  ASSERT_EQ(report.invalid_concepts.size(), 1u);
  EXPECT_TRUE(report.invalid_concepts[0].starts_with("wiki/broken.md: ")) << report.invalid_concepts[0];
}

TEST_F(ChangeReconcilerTest, ARescanReconcilesFilesNoBatchNamed) {
  write("notes/gone.md", journal_text("gone", "Soon gone.\n"));
  write("wiki/old.md", page_text("old"));
  reconcile({batch({Change::created(Tree::Notes, "notes/gone.md"), Change::created(Tree::Wiki, "wiki/old.md")})});
  fs::remove(dir_ / "notes" / "gone.md");
  fs::remove(dir_ / "wiki" / "old.md");
  write("notes/deep/unseen.md", journal_text("unseen", "Never reported.\n"));
  write("wiki/fresh.md", page_text("fresh"));

  workspace::DebouncedWorkspaceChanges rescan;
  rescan.rescan_requested = true;
  const auto report = reconcile({rescan});
  EXPECT_THAT(report.added_notes, ElementsAre("notes/deep/unseen.md"));
  EXPECT_THAT(report.removed_notes, ElementsAre("notes/gone.md"));
  EXPECT_THAT(report.added_concepts, ElementsAre("fresh"));
  EXPECT_THAT(report.removed_concepts, ElementsAre("old"));
}

TEST_F(ChangeReconcilerTest, AFailingWriteEndsTheCallAndKeepsWhatWasDone) {
  write("notes/a.md", journal_text("a", "A.\n"));
  write("notes/b.md", journal_text("b", "B.\n"));
  // The second note's row cannot be saved.
  auto connection = shared::AppDatabase::open_connection(layout_.database_file()).value();
  ASSERT_TRUE(connection
                  .execute_batch("CREATE TRIGGER refuse_b BEFORE INSERT ON data_sources "
                                 "WHEN NEW.source_id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  const auto report = reconcile_workspace_change_batches(
      layout_, {batch({Change::created(Tree::Notes, "notes/a.md"), Change::created(Tree::Notes, "notes/b.md")})},
      *ports_, tracker_);
  ASSERT_FALSE(report.has_value());
  EXPECT_NE(report.error().message().find("refused"), std::string::npos) << report.error().message();
  EXPECT_TRUE(row("a").has_value());
  EXPECT_FALSE(row("b").has_value());
}

// The reconciler thread behind a real watcher: an edit on disk reaches the row.
TEST_F(ChangeReconcilerTest, TheReconcilerThreadFollowsEditsOnDiskUntilItIsStopped) {
  write("notes/live.md", journal_text("live", "Before.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/live.md")})});
  const auto before = row("live").value();
  auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  auto watcher = start_workspace_change_watcher(layout_).value();
  // Written before the reconciler starts: the change waits for it.
  write("notes/early.md", journal_text("early", "Early.\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    const auto reconciler = start_workspace_change_reconciler(layout_, std::move(watcher.inbox), cache).value();
    write("notes/live.md", journal_text("live", "After the outside edit.\n"));
    write("notes/folder/new.md", journal_text("new", "New.\n"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (row("live")->content_hash == before.content_hash || !row("new").has_value() || !row("early"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(row("live")->content_hash, before.content_hash);
    EXPECT_TRUE(row("new").has_value());
    EXPECT_TRUE(row("early").has_value());
    EXPECT_THAT(cache.folder_paths().value(), ElementsAre("notes/folder"));
  }
  // Stopped and joined: a later edit is not reconciled.
  write("notes/after-stop.md", journal_text("after", "Late.\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(row("after").has_value());
}

TEST(WorkspaceChangeReconcilerStart, ADatabaseThatCannotOpenFailsTheStart) {
  test::TempDir dir;
  fs::create_directories(dir / "notes");
  fs::create_directories(dir / "wiki");
  test::write_file(dir / ".system", "a file where the folder belongs");
  const auto layout = workspace::WorkspaceLayout::create(dir.path()).value();
  auto watcher = start_workspace_change_watcher(layout).value();
  const auto started = start_workspace_change_reconciler(layout, std::move(watcher.inbox),
                                                         notes::NotesTreeRuntimeCache::build(layout).value());
  EXPECT_FALSE(started.has_value());
}

}  // namespace
}  // namespace qv::sync
