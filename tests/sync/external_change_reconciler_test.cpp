#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "lib/notes_wiring.hpp"
#include "lib/workspace_reconciliation_repositories.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/process_state.hpp"
#include "support/recording_event_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/infrastructure/native_workspace_watcher.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using Change = workspace::WorkspaceFileChange;
using Tree = workspace::WorkspaceChangeTree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reconciler's handle of a cache: a copy, which shares the cache's folders.
std::shared_ptr<const notes::NotesFolderTree> shared_tree(const notes::NotesTreeRuntimeCache& cache) {
  return std::make_shared<const notes::NotesTreeRuntimeCache>(cache);
}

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

// The real repository, whose saves of chosen rows first find the database
// busy the given number of times, as when another connection holds its
// write lock past the busy timeout; and before which another writer may
// commit a change of its own.
class BusyDataSources final : public ingest::DataSourceRepository {
 public:
  BusyDataSources(const ingest::DataSourceRepository& inner, std::map<std::string, int> busy_saves)
      : inner_(inner), busy_(std::move(busy_saves)) {}
  int saves(const std::string& id) const { return saves_[id]; }
  // Runs once, just before the next save: a write that lands between the
  // caller's read of the row and its save.
  void before_next_save(std::function<void()> write) { before_save_ = std::move(write); }

  shared::Result<void> save(const ingest::DataSourceRecord& record) const override {
    QV_TRY(prepare_save(record));
    return inner_.save(record);
  }
  shared::Result<void> save_edit(const std::optional<ingest::DataSourceRecord>& read,
                                 const ingest::DataSourceRecord& edited) const override {
    QV_TRY(prepare_save(edited));
    return inner_.save_edit(read, edited);
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_id(const shared::SourceId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::vector<ingest::DataSourceSummary>> find_summaries_by_ids(
      const std::vector<shared::SourceId>& ids) const override {
    return inner_.find_summaries_by_ids(ids);
  }
  shared::Result<void> mark_deleted_by_id(const shared::SourceId& id, shared::Timestamp at) const override {
    return inner_.mark_deleted_by_id(id, at);
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> list_note_backed() const override {
    return inner_.list_note_backed();
  }
  shared::Result<std::vector<ingest::NoteBackedDataSourceListItem>> list_note_backed_summaries(
      const ingest::NoteBackedDataSourceQuery& query) const override {
    return inner_.list_note_backed_summaries(query);
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_file_path(std::string_view path) const override {
    return inner_.find_by_file_path(path);
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> find_unprocessed() const override {
    return inner_.find_unprocessed();
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_original_path(ingest::DataSourceType type,
                                                                                std::string_view path) const override {
    return inner_.find_by_original_path(type, path);
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_url(ingest::DataSourceType type,
                                                                      std::string_view url) const override {
    return inner_.find_by_url(type, url);
  }
  shared::Result<std::optional<ingest::DataSourceRecord>> find_by_original_path_including_deleted(
      ingest::DataSourceType type, std::string_view path) const override {
    return inner_.find_by_original_path_including_deleted(type, path);
  }
  shared::Result<std::vector<ingest::DataSourceRecord>> list_by_type(ingest::DataSourceType type) const override {
    return inner_.list_by_type(type);
  }
  shared::Result<void> mark_processed(const shared::SourceId& id, std::string_view hash,
                                      shared::Timestamp at) const override {
    return inner_.mark_processed(id, hash, at);
  }

 private:
  shared::Result<void> prepare_save(const ingest::DataSourceRecord& record) const {
    const std::string id = record.source_id.as_str();
    ++saves_[id];
    if (auto busy = busy_.find(id); busy != busy_.end() && busy->second > 0) {
      --busy->second;
      return std::unexpected(
          shared::DomainError::infrastructure("failed to save data source '" + id + "': database is locked"));
    }
    if (before_save_) std::exchange(before_save_, nullptr)();
    return {};
  }

  const ingest::DataSourceRepository& inner_;
  mutable std::map<std::string, int> busy_;
  mutable std::map<std::string, int> saves_;
  mutable std::function<void()> before_save_;
};

class ChangeReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "notes");
    fs::create_directories(dir_ / "wiki");
    database_ = std::make_unique<shared::AppDatabase>(shared::AppDatabase::initialize(layout_.database_file()).value());
    data_sources_ = std::make_unique<ingest::SqliteDataSourceRepository>(*database_);
    concepts_ = std::make_unique<knowledge::SqliteConceptMetadataRepository>(*database_);
    repositories_ = std::make_unique<lib::WorkspaceReconciliationRepositories>(layout_, *database_);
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
  std::unique_ptr<lib::WorkspaceReconciliationRepositories> repositories_;
  const StartupReconciliationPorts* ports_ = nullptr;
  workspace::RecentWriteTracker tracker_;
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

// The program's own save comes back through the watcher; it is skipped only
// while the file still holds what was written, so another program's edit
// right after it is taken in.
TEST_F(ChangeReconcilerTest, TheProgramsOwnWriteIsSkippedOnlyWhileTheFileHoldsIt) {
  const std::string saved = journal_text("own", "Saved by the program.\n");
  write("notes/own.md", saved);
  tracker_.register_write(dir_ / "notes" / "own.md", saved, workspace::RecentWriteTracker::Clock::now());
  const std::vector<workspace::DebouncedWorkspaceChanges> batches = {
      batch({Change::modified(Tree::Notes, "notes/own.md")})};
  for (int call = 0; call < 6; ++call) {
    EXPECT_EQ(reconcile(batches), StartupReconciliationReport{}) << call;
    EXPECT_FALSE(row("own").has_value()) << call;
  }
  // Another program edits the note within the two seconds.
  write("notes/own.md", journal_text("own", "Edited elsewhere at once.\n"));
  EXPECT_THAT(reconcile(batches).added_notes, ElementsAre("notes/own.md"));
}

// What counts as the file still holding the program's write.
TEST(RecentWriteTrackerTest, AWriteMatchesOnlyWhileTheFileHoldsItsBytesWithinTheWindow) {
  using Clock = workspace::RecentWriteTracker::Clock;
  using std::chrono::milliseconds;
  const std::string written = "written by the program\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // what happens to the file after the write
    milliseconds later;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, milliseconds(100), true},
      {"untouched, after the window", [](const fs::path&) {}, milliseconds(2000), false},
      {"same length, other bytes, same time",
       [](const fs::path& file) {
         const auto time = fs::last_write_time(file);
         test::write_file(file, "WRITTEN BY THE PROGRAM\n");
         fs::last_write_time(file, time);
       },
       milliseconds(100), false},
      {"longer", [](const fs::path& file) { test::write_file(file, "written by the program, and more\n"); },
       milliseconds(100), false},
      {"replaced by a link to the same bytes",
       [](const fs::path& file) {
         test::write_file(fs::path(file).concat(".real"), "written by the program\n");
         fs::remove(file);
         fs::create_symlink(fs::path(file).concat(".real"), file);
       },
       milliseconds(100), false},
      {"gone", [](const fs::path& file) { fs::remove(file); }, milliseconds(100), false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path file = dir / "a.md";
    test::write_file(file, written);
    workspace::RecentWriteTracker tracker;
    const auto t0 = Clock::now();
    tracker.register_write(file, written, t0);
    c.change(file);
    EXPECT_EQ(tracker.matches_recent_write(file, t0 + c.later), c.matches) << c.name;
    EXPECT_FALSE(tracker.matches_recent_write(dir / "b.md", t0)) << c.name;
  }

  test::TempDir dir;
  const fs::path file = dir / "a.md";
  workspace::RecentWriteTracker tracker;
  const auto t0 = Clock::now();
  // Registered after another program already replaced the bytes: not the program's.
  test::write_file(file, "someone else's\n");
  tracker.register_write(file, written, t0);
  EXPECT_FALSE(tracker.matches_recent_write(file, t0));
  // Registered as the file is now, then renewed while it still matches.
  tracker.register_current(file, t0);
  tracker.register_current(file, t0 + milliseconds(1500));
  EXPECT_TRUE(tracker.matches_recent_write(file, t0 + milliseconds(3000)));
  // A mismatch ends the entry for good, even once the bytes come back.
  test::write_file(file, "changed again\n");
  EXPECT_FALSE(tracker.matches_recent_write(file, t0 + milliseconds(3100)));
  test::write_file(file, "someone else's\n");
  EXPECT_FALSE(tracker.matches_recent_write(file, t0 + milliseconds(3200)));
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
  // The page hears of the bad file too: a note open there learns that it is no longer read.
  EXPECT_THAT(report.unreadable_note_paths, ElementsAre("notes/bad.md"));
  EXPECT_EQ(workspace_notes_changed_payload(report),
            R"({"changedPaths":["notes/later/a.md","notes/bad.md"],"removedPaths":[]})");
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

// The same for an imported note copied while the program runs: the copy
// becomes a journal entry of its own, never a file rewritten and then refused.
TEST_F(ChangeReconcilerTest, ACopiedImportedNoteBecomesAJournalEntryOfItsOwn) {
  const std::string imported =
      "---\ncreated_at: '2025-03-01T08:00:00Z'\nid: 'i'\noriginal_path: '/outside/r.txt'\n"
      "pipeline_policy: 'normal'\ntitle: 'r.txt'\ntype: 'imported_file'\nupdated_at: '2025-03-01T09:00:00Z'\n---\n"
      "Text.\n";
  write("notes/r.txt.md", imported);
  reconcile({batch({Change::created(Tree::Notes, "notes/r.txt.md")})});
  ASSERT_TRUE(row("i").has_value());
  write("notes/Copy/r.txt.md", imported);
  const auto report = reconcile({batch({Change::created(Tree::Notes, "notes/Copy/r.txt.md")})});
  EXPECT_THAT(report.invalid_notes, IsEmpty());
  EXPECT_THAT(report.added_notes, ElementsAre("notes/Copy/r.txt.md"));
  EXPECT_EQ(row("i")->file_path, "notes/r.txt.md");
  const auto copy = data_sources_->find_by_file_path("notes/Copy/r.txt.md").value();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->source_type, ingest::DataSourceType::JournalEntry);
  const std::string text = test::read_file(dir_ / "notes" / "Copy" / "r.txt.md");
  EXPECT_NE(text.find("type: 'journal_entry'"), std::string::npos) << text;
  EXPECT_EQ(text.find("original_path"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\n\nText.\n")) << text;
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

  // Only a page directly in wiki is a concept: moved into the archive folder,
  // its concept is removed, as the next start would remove it.
  fs::create_directories(dir_ / "wiki" / "archive");
  fs::rename(dir_ / "wiki" / "graph.md", dir_ / "wiki" / "archive" / "graph.md");
  report = reconcile({batch({Change::renamed(Tree::Wiki, "wiki/graph.md", "wiki/archive/graph.md")})});
  EXPECT_THAT(report.removed_concepts, ElementsAre("graph"));
  EXPECT_TRUE(concept_row("graph")->deleted_at.has_value());
  // A page below wiki neither brings a concept back nor adds one, by its
  // change or by a rescan.
  write("wiki/archive/graph.md", page_text("graph"));
  write("wiki/archive/other.md", page_text("other"));
  workspace::DebouncedWorkspaceChanges rescan;
  rescan.rescan_requested = true;
  report = reconcile({batch({Change::modified(Tree::Wiki, "wiki/archive/graph.md"),
                             Change::created(Tree::Wiki, "wiki/archive/other.md")}),
                      rescan});
  EXPECT_EQ(report, StartupReconciliationReport{});
  EXPECT_TRUE(concept_row("graph")->deleted_at.has_value());
  EXPECT_FALSE(concept_row("other").has_value());

  // Back directly in wiki: live again. Removals count only for pages lying flat in wiki.
  fs::rename(dir_ / "wiki" / "archive" / "graph.md", dir_ / "wiki" / "graph.md");
  report = reconcile({batch({Change::renamed(Tree::Wiki, "wiki/archive/graph.md", "wiki/graph.md")})});
  EXPECT_FALSE(concept_row("graph")->deleted_at.has_value());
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

TEST_F(ChangeReconcilerTest, AFailingWriteSkipsOnlyItsPath) {
  write("notes/a.md", journal_text("a", "A.\n"));
  write("notes/b.md", journal_text("b", "B.\n"));
  write("notes/c.md", journal_text("c", "C.\n"));
  // The second note's row cannot be saved.
  auto connection = shared::AppDatabase::open_connection(layout_.database_file()).value();
  ASSERT_TRUE(connection
                  .execute_batch("CREATE TRIGGER refuse_b BEFORE INSERT ON data_sources "
                                 "WHEN NEW.source_id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .has_value());
  const auto report =
      reconcile({batch({Change::created(Tree::Notes, "notes/a.md"), Change::created(Tree::Notes, "notes/b.md"),
                        Change::created(Tree::Notes, "notes/c.md")})});
  EXPECT_THAT(report.added_notes, ElementsAre("notes/a.md", "notes/c.md"));
  ASSERT_EQ(report.invalid_notes.size(), 1u);
  EXPECT_TRUE(report.invalid_notes[0].starts_with("notes/b.md: infrastructure error: ")) << report.invalid_notes[0];
  EXPECT_NE(report.invalid_notes[0].find("refused"), std::string::npos) << report.invalid_notes[0];
  EXPECT_FALSE(row("b").has_value());
}

// Another connection holding the database's write lock (git sync used to,
// through a note command) makes a save fail "database is locked": the path
// is tried again after a pause, and one that stays busy is skipped alone.
TEST_F(ChangeReconcilerTest, ABusyDatabaseIsTriedAgainAndOnlyAPathThatStaysBusyIsSkipped) {
  for (const char* id : {"a", "b", "c"}) write(std::string("notes/") + id + ".md", journal_text(id, "Text.\n"));
  BusyDataSources busy(*data_sources_, {{"a", 2}, {"b", 100}});
  const StartupReconciliationPorts ports{ports_->codec,           ports_->journal_entries,  ports_->imported_files,
                                         ports_->web_snapshots,   ports_->concept_wiki,     busy,
                                         ports_->folder_policies, ports_->concept_metadata, ports_->writer};
  const ReconcileRetryPolicy quick{
      {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)}};
  const auto report = reconcile_workspace_change_batches(
      layout_,
      {batch({Change::created(Tree::Notes, "notes/a.md"), Change::created(Tree::Notes, "notes/b.md"),
              Change::created(Tree::Notes, "notes/c.md")})},
      ports, tracker_, quick);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_THAT(report->added_notes, ElementsAre("notes/a.md", "notes/c.md"));
  ASSERT_EQ(report->invalid_notes.size(), 1u);
  EXPECT_TRUE(report->invalid_notes[0].starts_with("notes/b.md: ")) << report->invalid_notes[0];
  EXPECT_TRUE(row("a").has_value());
  EXPECT_FALSE(row("b").has_value());
  EXPECT_EQ(busy.saves("a"), 3);
  EXPECT_EQ(busy.saves("b"), 4);
}

// The reconciler reads a row, merges the file into it and saves it while the
// program goes on: an extraction that marked the source processed, or a
// delete that removed the note, in between is kept, and the file's change is
// still taken in.
TEST_F(ChangeReconcilerTest, AnOutsideEditKeepsWhatAnotherWriterChangedAfterTheRowWasRead) {
  struct Case {
    const char* name;
    std::function<void(const ingest::DataSourceRecord& before)> other_write;
    std::function<void(const ingest::DataSourceRecord& before, const ingest::DataSourceRecord& after)> check;
  };
  const std::vector<Case> cases = {
      {"an extraction marked the source processed",
       [&](const ingest::DataSourceRecord& before) {
         ASSERT_TRUE(data_sources_->mark_processed(before.source_id, before.content_hash, shared::Timestamp::now()));
       },
       [](const ingest::DataSourceRecord& before, const ingest::DataSourceRecord& after) {
         EXPECT_EQ(after.last_processed_hash, before.content_hash);
         EXPECT_TRUE(after.last_processed_at.has_value());
         EXPECT_TRUE(after.is_pending()) << "the edited text still waits for its extraction";
       }},
      {"the note was deleted",
       [&](const ingest::DataSourceRecord& before) {
         ASSERT_TRUE(data_sources_->mark_deleted_by_id(before.source_id, shared::Timestamp::now()));
       },
       [](const ingest::DataSourceRecord&, const ingest::DataSourceRecord& after) {
         EXPECT_TRUE(after.deleted_at.has_value()) << "the delete is not undone";
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(i);
    const std::string path = "notes/day" + std::to_string(i) + ".md";
    write(path, journal_text(id, "First.\n"));
    reconcile({batch({Change::created(Tree::Notes, path)})});
    const auto before = row(id.c_str()).value();
    write(path, journal_text(id, "Second, edited elsewhere.\n"));
    BusyDataSources interleaved(*data_sources_, {});
    interleaved.before_next_save([&] { c.other_write(before); });
    const StartupReconciliationPorts ports{ports_->codec,           ports_->journal_entries,  ports_->imported_files,
                                           ports_->web_snapshots,   ports_->concept_wiki,     interleaved,
                                           ports_->folder_policies, ports_->concept_metadata, ports_->writer};
    const auto report =
        reconcile_workspace_change_batches(layout_, {batch({Change::modified(Tree::Notes, path)})}, ports, tracker_);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    const auto after = row(id.c_str()).value();
    EXPECT_NE(after.content_hash, before.content_hash) << "the file's change is taken in";
    EXPECT_GT(after.char_count, before.char_count);
    c.check(before, after);
  }
}

// The reconciler read a note's file and row and saved the row without the
// lock the program's moves hold: a move of the program in between had its row
// written back with the place the note had left, where no file was any more.
// The read and the save are one hold of that lock, so no move falls between;
// and a removal is decided by the disk under it, as a note moved away and back
// keeps its row.
TEST_F(ChangeReconcilerTest, NoProgramMoveFallsBetweenTheReconcilersReadOfANoteAndItsSave) {
  write("notes/a/day.md", journal_text("day", "Day.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/a/day.md")})});
  // A move of the program to notes/b has renamed the file; its row follows
  // when the move commits, which it does only after the reconciler read it.
  fs::create_directories(dir_ / "notes" / "b");
  fs::rename(dir_ / "notes" / "a" / "day.md", dir_ / "notes" / "b" / "day.md");
  BusyDataSources interleaved(*data_sources_, {});
  std::optional<shared::CommandResult<notes::commands::NoteMutationResultDto>> moved_back;
  interleaved.before_next_save([&] {
    auto committed = row("day").value();
    committed.file_path = "notes/b/day.md";
    ASSERT_TRUE(data_sources_->save(committed));
    // The user's next move takes the note back.
    moved_back = lib::notes_wiring::move_note({"day", "notes/a"}, layout_, *database_);
  });
  const StartupReconciliationPorts ports{ports_->codec,           ports_->journal_entries,  ports_->imported_files,
                                         ports_->web_snapshots,   ports_->concept_wiki,     interleaved,
                                         ports_->folder_policies, ports_->concept_metadata, ports_->writer};
  const auto report = reconcile_workspace_change_batches(
      layout_, {batch({Change::renamed(Tree::Notes, "notes/a/day.md", "notes/b/day.md")})}, ports, tracker_);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  ASSERT_TRUE(moved_back.has_value());
  const auto after = row("day").value();
  EXPECT_FALSE(after.deleted_at.has_value());
  ASSERT_TRUE(after.file_path.has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_ / *after.file_path))
      << *after.file_path << " moved: " << moved_back->has_value();
  EXPECT_EQ(fs::exists(dir_ / "notes" / "a" / "day.md") + fs::exists(dir_ / "notes" / "b" / "day.md"), 1);

  // Moved away and back again after the batch was taken: the file is there,
  // and the removal leaves its row.
  ASSERT_TRUE(lib::notes_wiring::move_note({"day", "notes/a"}, layout_, *database_)) << "from " << *after.file_path;
  const auto removal = reconcile({batch({Change::renamed(Tree::Notes, "notes/a/day.md", "notes/c/day.md")})});
  EXPECT_THAT(removal.removed_notes, IsEmpty());
  EXPECT_FALSE(row("day")->deleted_at.has_value());
  EXPECT_EQ(row("day")->file_path, "notes/a/day.md");
}

// Whether a batch of the inbox names the path, taking batches until one does
// (or the time is up); the batches taken are handed to `pass_on`.
bool batch_names(const WorkspaceChangeInbox& inbox, const std::string& path,
                 const std::function<void(workspace::DebouncedWorkspaceChanges)>& pass_on = {}) {
  return test::wait_until([&] {
    auto batch = inbox.recv_timeout(std::chrono::milliseconds(50));
    if (!batch || !*batch) return false;
    const bool named = std::any_of((*batch)->changes.begin(), (*batch)->changes.end(),
                                   [&](const Change& change) { return change.path == path; });
    if (pass_on) pass_on(std::move(**batch));
    return named;
  });
}

// The reconciler thread behind a real watcher: an edit on disk reaches the row.
// The test stands between the two, so it knows which batches the watcher sent.
TEST_F(ChangeReconcilerTest, TheReconcilerThreadFollowsEditsOnDiskUntilItIsStopped) {
  write("notes/live.md", journal_text("live", "Before.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/live.md")})});
  const auto before = row("live").value();
  auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  auto watcher = start_workspace_change_watcher(layout_).value();
  auto [sender, receiver] = WorkspaceChangeBatchChannel::open();
  const auto pass_on = [&sender](workspace::DebouncedWorkspaceChanges batch) { sender.send(std::move(batch)); };
  // Written before the reconciler starts: its batch waits for it.
  write("notes/early.md", journal_text("early", "Early.\n"));
  ASSERT_TRUE(batch_names(watcher.inbox, "notes/early.md", pass_on));
  {
    const auto reconciler =
        start_workspace_change_reconciler(layout_, WorkspaceChangeInbox(std::move(receiver)), shared_tree(cache),
                                          lib::make_workspace_reconciliation_stores, workspace::recent_write_tracker())
            .value();
    std::jthread relay([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto batch = watcher.inbox.recv_timeout(std::chrono::milliseconds(50)); batch && *batch) {
          pass_on(std::move(**batch));
        }
      }
    });
    write("notes/live.md", journal_text("live", "After the outside edit.\n"));
    write("notes/folder/new.md", journal_text("new", "New.\n"));
    test::wait_until([&] {
      return row("live")->content_hash != before.content_hash && row("new").has_value() && row("early").has_value();
    });
    EXPECT_NE(row("live")->content_hash, before.content_hash);
    EXPECT_TRUE(row("new").has_value());
    EXPECT_TRUE(row("early").has_value());
    EXPECT_THAT(cache.folder_paths().value(), ElementsAre("notes/folder"));
    relay.request_stop();
  }
  // Stopped and joined: the thread is gone, and a later edit the watcher
  // reports is not reconciled.
  EXPECT_FALSE(test::thread_named("qv-reconciler"));
  write("notes/after-stop.md", journal_text("after", "Late.\n"));
  ASSERT_TRUE(batch_names(watcher.inbox, "notes/after-stop.md"));
  EXPECT_FALSE(row("after").has_value());
}

// A start-up comparison held for the window's first screen begins when the
// hold is released or its bound has passed; a stop while it is held skips it.
TEST_F(ChangeReconcilerTest, AHeldStartupComparisonBeginsOnReleaseOrAfterItsBound) {
  auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  std::atomic<int> runs = 0;
  const StartupReconciliationRun startup = [&runs](const StartupReconciliationPorts&) {
    ++runs;
    return shared::Result<StartupReconciliationReport>(StartupReconciliationReport{});
  };
  const auto start = [&](std::shared_ptr<shared::StartupHold> hold) {
    auto watcher = start_workspace_change_watcher(layout_).value();
    return start_workspace_change_reconciler(layout_, std::move(watcher.inbox), shared_tree(cache),
                                             lib::make_workspace_reconciliation_stores,
                                             workspace::recent_write_tracker(), nullptr, startup, std::move(hold))
        .value();
  };
  {
    // Bound an hour away: only the release lets it begin.
    const auto hold = std::make_shared<shared::StartupHold>(std::chrono::hours(1));
    const auto reconciler = start(hold);
    hold->release();
    reconciler.wait_for_startup_reconciliation();
    EXPECT_EQ(runs.load(), 1);
  }
  {
    // Never released: the bound lets it begin.
    const auto reconciler = start(std::make_shared<shared::StartupHold>(std::chrono::milliseconds(20)));
    reconciler.wait_for_startup_reconciliation();
    EXPECT_EQ(runs.load(), 2);
  }
  {
    // Stopped while held: the thread ends without it.
    const auto reconciler = start(std::make_shared<shared::StartupHold>(std::chrono::hours(1)));
    reconciler.stop();
    reconciler.wait_for_startup_reconciliation();
    EXPECT_EQ(runs.load(), 2);
  }
}

// The page hears of notes another program changed, added or removed, in one
// event per reconciliation, and never of the program's own saves.
TEST_F(ChangeReconcilerTest, ThePageHearsOfNotesChangedOutsideButNotOfItsOwnSaves) {
  StartupReconciliationReport report;
  EXPECT_EQ(workspace_notes_changed_payload(report), std::nullopt);
  report.added_notes = {"notes/a.md"};
  report.updated_notes = {"notes/b.md"};
  report.removed_notes = {"notes/c.md"};
  report.updated_concepts = {"graph"};
  EXPECT_EQ(workspace_notes_changed_payload(report),
            R"({"changedPaths":["notes/a.md","notes/b.md"],"removedPaths":["notes/c.md"]})");

  for (const char* name : {"mine", "theirs", "gone"})
    write(fmt::format("notes/{}.md", name), journal_text(name, "Before.\n"));
  reconcile({batch({Change::created(Tree::Notes, "notes/mine.md"), Change::created(Tree::Notes, "notes/theirs.md"),
                    Change::created(Tree::Notes, "notes/gone.md")})});
  auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  auto watcher = start_workspace_change_watcher(layout_).value();
  test::RecordingEventSink events;
  const auto reconciler = start_workspace_change_reconciler(layout_, std::move(watcher.inbox), shared_tree(cache),
                                                            lib::make_workspace_reconciliation_stores,
                                                            workspace::recent_write_tracker(), &events)
                              .value();
  // The program's save first, so no event of it can come after the others.
  const std::string own = journal_text("mine", "Saved by the program.\n");
  write("notes/mine.md", own);
  workspace::recent_write_tracker().register_write(dir_ / "notes" / "mine.md", own,
                                                   workspace::RecentWriteTracker::Clock::now());
  write("notes/theirs.md", journal_text("theirs", "Edited elsewhere.\n"));
  fs::remove(dir_ / "notes" / "gone.md");
  std::set<std::string> changed;
  std::set<std::string> removed;
  test::wait_until([&] {
    for (const auto& event : events.events()) {
      EXPECT_EQ(event.name, kWorkspaceNotesChangedEvent);
      for (const auto& path : event.payload["changedPaths"]) changed.insert(path.get<std::string>());
      for (const auto& path : event.payload["removedPaths"]) removed.insert(path.get<std::string>());
    }
    return changed.contains("notes/theirs.md") && removed.contains("notes/gone.md");
  });
  EXPECT_THAT(changed, ElementsAre("notes/theirs.md"));
  EXPECT_THAT(removed, ElementsAre("notes/gone.md"));
}

// While the program runs, as at start-up: a page moved below wiki (into the
// archive) or out of the workspace no longer stands for a concept.
TEST_F(ChangeReconcilerTest, APageMovedIntoTheArchiveOrAwayLosesItsConceptWhileRunning) {
  write("wiki/kept.md", page_text("kept"));
  write("wiki/archived.md", page_text("archived"));
  write("wiki/moved-away.md", page_text("moved-away"));
  reconcile({batch({Change::created(Tree::Wiki, "wiki/kept.md"), Change::created(Tree::Wiki, "wiki/archived.md"),
                    Change::created(Tree::Wiki, "wiki/moved-away.md")})});
  fs::create_directories(dir_ / "wiki" / "archive");
  auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  auto watcher = start_workspace_change_watcher(layout_).value();
  const auto reconciler =
      start_workspace_change_reconciler(layout_, std::move(watcher.inbox), shared_tree(cache),
                                        lib::make_workspace_reconciliation_stores, workspace::recent_write_tracker())
          .value();
  fs::rename(dir_ / "wiki" / "archived.md", dir_ / "wiki" / "archive" / "archived.md");
  fs::rename(dir_ / "wiki" / "moved-away.md", dir_ / "moved-away.md");
  test::wait_until([&] { return concept_row("archived")->deleted_at && concept_row("moved-away")->deleted_at; });
  EXPECT_TRUE(concept_row("archived")->deleted_at.has_value());
  EXPECT_TRUE(concept_row("moved-away")->deleted_at.has_value());
  EXPECT_FALSE(concept_row("kept")->deleted_at.has_value());
}

// The program's own page writes (extraction, tags, surprise) are registered
// as note saves are: the watcher's echo of one never overwrites a row that
// changed since.
TEST_F(ChangeReconcilerTest, OwnPageWritesAreNotReadBack) {
  write("wiki/graph.md", page_text("graph"));
  reconcile({batch({Change::created(Tree::Wiki, "wiki/graph.md")})});
  const workspace::MarkdownConceptWikiRepository pages(dir_.path());
  const auto page = pages.find_by_id(shared::ConceptId::try_new("graph").value()).value().value();
  ASSERT_TRUE(pages.save(page).has_value());
  // The row moved on after the page was written (a later edit, say).
  auto changed = concept_row("graph").value();
  changed.name = "Renamed since";
  ASSERT_TRUE(concepts_->save(changed).has_value());

  const auto echo = reconcile_workspace_change_batches(
      layout_, {batch({Change::modified(Tree::Wiki, "wiki/graph.md")})}, *ports_, workspace::recent_write_tracker());
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, StartupReconciliationReport{});
  EXPECT_EQ(concept_row("graph")->name, "Renamed since");

  // Another program's edit of the page is read as before.
  write("wiki/graph.md", page_text("graph"));
  const auto edit = reconcile_workspace_change_batches(
      layout_, {batch({Change::modified(Tree::Wiki, "wiki/graph.md")})}, *ports_, workspace::recent_write_tracker());
  ASSERT_TRUE(edit.has_value());
  EXPECT_THAT(edit->updated_concepts, ElementsAre("graph"));
  EXPECT_EQ(concept_row("graph")->name, "Graph");
}

TEST(WorkspaceChangeReconcilerStart, ADatabaseThatCannotOpenFailsTheStart) {
  test::TempDir dir;
  fs::create_directories(dir / "notes");
  fs::create_directories(dir / "wiki");
  test::write_file(dir / ".system", "a file where the folder belongs");
  const auto layout = workspace::WorkspaceLayout::create(dir.path()).value();
  auto watcher = start_workspace_change_watcher(layout).value();
  const auto started = start_workspace_change_reconciler(
      layout, std::move(watcher.inbox), shared_tree(notes::NotesTreeRuntimeCache::build(layout).value()),
      lib::make_workspace_reconciliation_stores, workspace::recent_write_tracker());
  EXPECT_FALSE(started.has_value());
}

}  // namespace
}  // namespace qv::sync
