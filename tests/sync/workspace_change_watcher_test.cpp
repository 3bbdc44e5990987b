#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "notes/application/notes_tree_runtime_cache.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/infrastructure/native_workspace_watcher.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using Change = workspace::WorkspaceFileChange;
using Raw = RawFileSystemEvent;
using Tree = workspace::WorkspaceChangeTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A workspace with notes and wiki, reached through the real directory.
class WatchedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "ws" / "notes" / "sub");
    fs::create_directories(dir_ / "ws" / "wiki" / "archive");
    fs::create_directories(dir_ / "outside");
    paths_ = WatchedWorkspacePaths::resolve(root()).value();
  }
  fs::path root() const { return dir_ / "ws"; }
  std::vector<Change> map(const Raw& event) const { return map_file_system_event(paths_, event); }

  test::TempDir dir_;
  WatchedWorkspacePaths paths_;
};

TEST_F(WatchedPathsTest, OnlyMarkdownFilesBelowNotesAndWikiAreWatched) {
  struct Case {
    std::string path;  // below the temporary directory
    std::optional<ClassifiedWorkspacePath> expected;
  };
  const std::vector<Case> cases = {
      {"ws/notes/a.md", ClassifiedWorkspacePath{Tree::Notes, "notes/a.md"}},
      {"ws/notes/sub/deep/b.md", ClassifiedWorkspacePath{Tree::Notes, "notes/sub/deep/b.md"}},
      // One rule with start-up: the extension is ".md" exactly.
      {"ws/notes/a.MD", std::nullopt},
      {"ws/notes/b.mD", std::nullopt},
      {"ws/notes/.md", std::nullopt},
      {"ws/notes/\xff\xfe.md", std::nullopt},
      {"ws/notes/.hidden.md", ClassifiedWorkspacePath{Tree::Notes, "notes/.hidden.md"}},
      {"ws/wiki/graph.md", ClassifiedWorkspacePath{Tree::Wiki, "wiki/graph.md"}},
      {"ws/wiki/archive/old.md", ClassifiedWorkspacePath{Tree::Wiki, "wiki/archive/old.md"}},
      {"ws/notes/a.markdown", std::nullopt},
      {"ws/notes/a.txt", std::nullopt},
      {"ws/notes/.a.md.4242.17.tmp", std::nullopt},
      {"ws/notes/a.md.tmp", std::nullopt},
      {"ws/notes/md", std::nullopt},
      {"ws/SCHEMA.md", std::nullopt},
      {"ws/notes-old/a.md", std::nullopt},
      {"outside/a.md", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_watched_path(paths_, dir_ / c.path), c.expected) << c.path;
  }
}

TEST_F(WatchedPathsTest, ADeletedFileInAWorkspaceReachedThroughALinkKeepsItsRelativePath) {
  fs::create_symlink(root(), dir_ / "link");
  const auto linked = WatchedWorkspacePaths::resolve(dir_ / "link").value();
  // The file never existed: the comparison form walks up to notes and back down.
  EXPECT_THAT(map_file_system_event(linked, Raw::removed(dir_ / "link" / "notes" / "sub" / "gone.md")),
              ElementsAre(Change::removed(Tree::Notes, "notes/sub/gone.md")));
  EXPECT_EQ(resolve_for_comparison(dir_ / "link" / "notes" / "x" / "y.md").value(),
            fs::canonical(root()) / "notes" / "x" / "y.md");
}

// The folder of a removed note is often removed right after it, while the
// note's event is being taken in: a folder that goes just as its path is
// resolved is put back on the ancestor that is still there, never dropped
// (that would lose the note's removal).
TEST_F(WatchedPathsTest, AFolderRemovedWhileItsPathIsResolvedKeepsItsPlace) {
  const fs::path outside = root() / "notes" / "outside";
  fs::create_directories(outside / "deep");
  std::vector<fs::path> asked;
  const auto removed_when_asked = [&](const fs::path& path, std::error_code& error) {
    asked.push_back(path);
    // The folder was there until this moment.
    if (path == outside / "deep") fs::remove_all(outside);
    return fs::canonical(path, error);
  };
  const auto resolved = resolve_for_comparison(outside / "deep", removed_when_asked);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(*resolved, fs::canonical(root() / "notes") / "outside" / "deep");
  EXPECT_THAT(asked, ElementsAre(outside / "deep", outside, root() / "notes"));
}

TEST_F(WatchedPathsTest, NotesLinkedOutsideTheRootAreDropped) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "ws2");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "ws2" / "notes");
  const auto linked = WatchedWorkspacePaths::resolve(dir_ / "ws2").value();
  test::write_file(dir_ / "elsewhere" / "a.md", "x");
  EXPECT_THAT(map_file_system_event(linked, Raw::created(dir_ / "ws2" / "notes" / "a.md")), IsEmpty());
}

TEST_F(WatchedPathsTest, EventsMapToChangesByKind) {
  const fs::path a = root() / "notes" / "a.md";
  const fs::path b = root() / "notes" / "sub" / "b.md";
  const fs::path page = root() / "wiki" / "a.md";
  const fs::path text = root() / "notes" / "a.txt";
  const fs::path out = dir_ / "outside" / "a.md";
  // A link to a note in the workspace: classified by its own path, never by its target's.
  test::write_file(b, "target");
  const fs::path link = root() / "notes" / "link.md";
  fs::create_symlink(b, link);
  struct Case {
    const char* name;
    Raw event;
    std::vector<Change> expected;
  };
  const std::vector<Case> cases = {
      {"create", Raw::created(a), {Change::created(Tree::Notes, "notes/a.md")}},
      {"create of two, one unwatched",
       Raw{Raw::Kind::Create, {}, {}, {text, b}},
       {Change::created(Tree::Notes, "notes/sub/b.md")}},
      {"remove", Raw::removed(page), {Change::removed(Tree::Wiki, "wiki/a.md")}},
      {"data", Raw::modified(Raw::ModifyKind::Data, a), {Change::modified(Tree::Notes, "notes/a.md")}},
      {"metadata", Raw::modified(Raw::ModifyKind::Metadata, a), {Change::modified(Tree::Notes, "notes/a.md")}},
      {"rename within notes", Raw::rename_both(a, b), {Change::renamed(Tree::Notes, "notes/a.md", "notes/sub/b.md")}},
      {"rename into wiki",
       Raw::rename_both(a, page),
       {Change::removed(Tree::Notes, "notes/a.md"), Change::created(Tree::Wiki, "wiki/a.md")}},
      {"rename out of the workspace", Raw::rename_both(a, out), {Change::removed(Tree::Notes, "notes/a.md")}},
      {"rename to a text file", Raw::rename_both(a, text), {Change::removed(Tree::Notes, "notes/a.md")}},
      {"rename from outside", Raw::rename_both(out, a), {Change::created(Tree::Notes, "notes/a.md")}},
      {"temporary file renamed into place",
       Raw::rename_both(root() / "notes" / ".a.md.1.2.tmp", a),
       {Change::created(Tree::Notes, "notes/a.md")}},
      {"rename between unwatched names", Raw::rename_both(out, text), {}},
      {"one-sided rename",
       Raw{Raw::Kind::Modify, Raw::ModifyKind::Name, Raw::RenameMode::Both, {a}},
       {Change::modified(Tree::Notes, "notes/a.md")}},
      {"access", Raw{Raw::Kind::Access, {}, {}, {a}}, {}},
      {"other", Raw{Raw::Kind::Other, {}, {}, {a}}, {}},
      {"rescan", Raw::rescan(), {}},
      // A link is never a note: where one now is, the path counts as removed.
      {"create of a link", Raw::created(link), {Change::removed(Tree::Notes, "notes/link.md")}},
      {"modify of a link", Raw::modified(Raw::ModifyKind::Data, link), {Change::removed(Tree::Notes, "notes/link.md")}},
      {"note replaced by a link",
       Raw::rename_both(a, link),
       {Change::removed(Tree::Notes, "notes/a.md"), Change::removed(Tree::Notes, "notes/link.md")}},
      {"link renamed into place",
       Raw::rename_both(root() / "notes" / ".link.md.tmp", link),
       {Change::removed(Tree::Notes, "notes/link.md")}},
  };
  for (const auto& c : cases) EXPECT_EQ(map(c.event), c.expected) << c.name;
}

TEST_F(WatchedPathsTest, ABatchKeepsArrivalOrderAndDropsRepeatedChanges) {
  const fs::path a = root() / "notes" / "a.md";
  const auto batch = build_debounced_workspace_changes(
      paths_, {Raw::created(a), Raw::modified(Raw::ModifyKind::Data, a), Raw::modified(Raw::ModifyKind::Data, a),
               Raw::modified(Raw::ModifyKind::Metadata, a), Raw::removed(a), Raw::created(a)});
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(batch->changes,
              ElementsAre(Change::created(Tree::Notes, "notes/a.md"), Change::modified(Tree::Notes, "notes/a.md"),
                          Change::removed(Tree::Notes, "notes/a.md")));
  EXPECT_FALSE(batch->rescan_requested);

  EXPECT_FALSE(build_debounced_workspace_changes(
                   paths_, {Raw{Raw::Kind::Access, {}, {}, {a}}, Raw::created(root() / "notes" / "a.txt")})
                   .has_value());
  const auto rescan = build_debounced_workspace_changes(paths_, {Raw::rescan()});
  ASSERT_TRUE(rescan.has_value());
  EXPECT_TRUE(rescan->rescan_requested);
  EXPECT_THAT(rescan->changes, IsEmpty());
}

// A folder's own events name the folder below "notes" in the batch, never a
// note, whatever the folder is called; other folders count for nothing.
TEST_F(WatchedPathsTest, FolderEventsNameNoteFolders) {
  const fs::path sub = root() / "notes" / "sub";
  const fs::path named_like_a_note = root() / "notes" / "x.md";
  const auto batch = build_debounced_workspace_changes(
      paths_, {Raw::folder_created(sub), Raw::folder_removed(named_like_a_note), Raw::folder_removed(sub),
               Raw::folder_renamed(sub, root() / "notes" / "moved"), Raw::folder_created(root() / "notes"),
               Raw::folder_created(root() / "wiki" / "archive"), Raw::folder_created(dir_ / "outside")});
  ASSERT_TRUE(batch.has_value());
  EXPECT_THAT(batch->changes, IsEmpty());
  EXPECT_THAT(batch->note_folders, ElementsAre("notes/sub", "notes/x.md", "notes/moved"));
  EXPECT_FALSE(build_debounced_workspace_changes(paths_, {Raw::folder_created(root() / "wiki" / "archive")}));
}

// Time that moves only as the batcher works: each raw event it takes costs
// the step, and a wait with nothing queued lasts until its moment. With the
// events of a burst queued before the batcher looks, the batches that come
// out depend on this clock alone, however the threads are scheduled.
class BatcherTime {
 public:
  explicit BatcherTime(std::chrono::milliseconds step) : step_(step) {}
  BatchingClock clock() {
    return {&clock_,
            [this](const RawFileSystemEventChannel::Receiver& raw, BatchingClock::TimePoint until, Raw& event) {
              const auto waited = raw.try_receive(event);
              if (waited == RawFileSystemEventChannel::Wait::Value) clock_.advance(step_);
              if (waited == RawFileSystemEventChannel::Wait::TimedOut) {
                clock_.advance(std::max(until - clock_.steady_now(), BatchingClock::TimePoint::duration::zero()));
              }
              return waited;
            }};
  }

 private:
  std::chrono::milliseconds step_;
  qv::test::SteppedClock clock_;
};

// Every batch the batcher sends until it ends.
std::vector<std::vector<Change>> all_batches(const WorkspaceChangeBatchChannel::Receiver& receiver) {
  std::vector<std::vector<Change>> batches;
  workspace::DebouncedWorkspaceChanges batch;
  while (receiver.receive_for(std::chrono::seconds(20), batch) == WorkspaceChangeBatchChannel::Wait::Value) {
    batches.push_back(batch.changes);
  }
  return batches;
}

TEST_F(WatchedPathsTest, BatchingClosesABatchOnQuietAndSendsTheLastOneWhenEventsEnd) {
  auto [raw_sender, raw_receiver] = RawFileSystemEventChannel::open();
  auto [batch_sender, batch_receiver] = WorkspaceChangeBatchChannel::open();
  const fs::path a = root() / "notes" / "a.md";
  const fs::path b = root() / "notes" / "b.md";
  // Queued before the batcher starts: one burst, one batch, one change per key.
  raw_sender.send(Raw::modified(Raw::ModifyKind::Data, a));
  raw_sender.send(Raw::modified(Raw::ModifyKind::Data, a));
  raw_sender.send(Raw::created(root() / "notes" / "ignored.txt"));
  raw_sender.send(Raw::created(b));
  BatcherTime time(std::chrono::milliseconds(1));
  std::thread batching([&, receiver = std::move(raw_receiver), sender = std::move(batch_sender)] {
    run_workspace_change_batching(receiver, paths_, sender, std::chrono::milliseconds(50), kLongestWorkspaceChangeBatch,
                                  time.clock());
  });
  workspace::DebouncedWorkspaceChanges first;
  ASSERT_EQ(batch_receiver.receive_for(std::chrono::seconds(20), first), WorkspaceChangeBatchChannel::Wait::Value);
  // The second burst starts after the first batch closed.
  raw_sender.send(Raw::removed(a));
  raw_sender.close();
  workspace::DebouncedWorkspaceChanges second;
  ASSERT_EQ(batch_receiver.receive_for(std::chrono::seconds(20), second), WorkspaceChangeBatchChannel::Wait::Value);
  batching.join();

  EXPECT_THAT(first.changes,
              ElementsAre(Change::modified(Tree::Notes, "notes/a.md"), Change::created(Tree::Notes, "notes/b.md")));
  EXPECT_THAT(second.changes, ElementsAre(Change::removed(Tree::Notes, "notes/a.md")));
  workspace::DebouncedWorkspaceChanges none;
  EXPECT_EQ(batch_receiver.try_receive(none), WorkspaceChangeBatchChannel::Wait::Closed);
}

// A file that never stops changing (a download, a log) must not hold back
// every other change: a batch closes after its longest time however many
// events keep coming, and events of files that are not Markdown neither open
// a batch nor keep one open. Each case is b.md created, a flood of events 5 ms
// apart, then c.md created; the batches close after 50 ms of quiet or 300 ms.
TEST_F(WatchedPathsTest, ABatchClosesWhileEventsKeepComing) {
  const struct {
    const char* name;
    Raw flood;
    int count;
    std::vector<Change> first_batch;
  } cases[] = {
      {"a Markdown file changing for a second",
       Raw::modified(Raw::ModifyKind::Data, root() / "notes" / "log.md"),
       200,
       {Change::created(Tree::Notes, "notes/b.md"), Change::modified(Tree::Notes, "notes/log.md")}},
      {"another file changing for a tenth of a second",
       Raw::modified(Raw::ModifyKind::Data, root() / "notes" / "film.part"),
       20,
       {Change::created(Tree::Notes, "notes/b.md")}},
  };
  for (const auto& c : cases) {
    auto [raw_sender, raw_receiver] = RawFileSystemEventChannel::open();
    auto [batch_sender, batch_receiver] = WorkspaceChangeBatchChannel::open();
    raw_sender.send(Raw::created(root() / "notes" / "b.md"));
    for (int i = 0; i < c.count; ++i) raw_sender.send(c.flood);
    raw_sender.send(Raw::created(root() / "notes" / "c.md"));
    raw_sender.close();
    BatcherTime time(std::chrono::milliseconds(5));
    std::thread batching([&, receiver = std::move(raw_receiver), sender = std::move(batch_sender)] {
      run_workspace_change_batching(receiver, paths_, sender, std::chrono::milliseconds(50),
                                    std::chrono::milliseconds(300), time.clock());
    });
    const auto batches = all_batches(batch_receiver);
    batching.join();
    if (batches.size() < 2) {
      ADD_FAILURE() << c.name << ": the batch closed only once the events stopped";
      continue;
    }
    EXPECT_EQ(batches.front(), c.first_batch) << c.name;
    EXPECT_EQ(batches.back().back(), Change::created(Tree::Notes, "notes/c.md")) << c.name;
  }
}

// The real watcher on a temporary workspace. Batches are gathered until the
// expected changes have all been seen; the time limit is only a safety net.
class NativeWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "notes" / "old");
    fs::create_directories(dir_ / "wiki");
    test::write_file(dir_ / "notes" / "old" / "kept.md", "kept");
    started_.emplace(start_workspace_change_watcher(layout_).value());
  }

  // Every change of the batches received until each expected change has come
  // (or 20 seconds passed).
  std::vector<Change> changes_until(const std::vector<Change>& expected) {
    std::vector<Change> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto complete = [&] {
      return std::all_of(expected.begin(), expected.end(), [&](const Change& change) {
        return std::find(seen.begin(), seen.end(), change) != seen.end();
      });
    };
    while (!complete() && std::chrono::steady_clock::now() < deadline) {
      auto batch = started_->inbox.recv_timeout(std::chrono::milliseconds(100));
      if (!batch) {
        ADD_FAILURE() << batch.error().display();
        break;
      }
      if (*batch) {
        EXPECT_FALSE((*batch)->changes.empty() && !(*batch)->rescan_requested);
        seen.insert(seen.end(), (*batch)->changes.begin(), (*batch)->changes.end());
      }
    }
    return seen;
  }
  // Whether a batch asking for a rescan arrives (within 20 seconds).
  bool rescan_arrives() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto batch = started_->inbox.recv_timeout(std::chrono::milliseconds(100));
      if (!batch) return false;
      if (*batch && (*batch)->rescan_requested) return true;
    }
    return false;
  }
  void expect_changes(const std::vector<Change>& expected) {
    const auto seen = changes_until(expected);
    for (const auto& change : expected) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), change), seen.end()) << change.path << " -> " << change.to;
    }
  }

  test::TempDir dir_;
  workspace::WorkspaceLayout layout_ = workspace::WorkspaceLayout::create(dir_.path()).value();
  std::optional<StartedWorkspaceChangeWatcher> started_;
};

TEST_F(NativeWatcherTest, FileEventsUnderNotesAndWikiArriveAsChanges) {
  test::write_file(dir_ / "notes" / "a.md", "one");
  test::write_file(dir_ / "notes" / "skip.txt", "not markdown");
  expect_changes({Change::created(Tree::Notes, "notes/a.md"), Change::modified(Tree::Notes, "notes/a.md")});

  test::write_file(dir_ / "notes" / "a.md", "two");
  expect_changes({Change::modified(Tree::Notes, "notes/a.md")});

  fs::rename(dir_ / "notes" / "a.md", dir_ / "notes" / "old" / "b.md");
  expect_changes({Change::renamed(Tree::Notes, "notes/a.md", "notes/old/b.md")});

  fs::rename(dir_ / "notes" / "old" / "b.md", dir_ / "wiki" / "b.md");
  expect_changes({Change::removed(Tree::Notes, "notes/old/b.md"), Change::created(Tree::Wiki, "wiki/b.md")});

  fs::rename(dir_ / "wiki" / "b.md", dir_ / "outside.md");
  expect_changes({Change::removed(Tree::Wiki, "wiki/b.md")});

  fs::remove(dir_ / "notes" / "old" / "kept.md");
  expect_changes({Change::removed(Tree::Notes, "notes/old/kept.md")});

  // The program's own saves go through a temporary file renamed into place.
  ASSERT_TRUE(workspace::StdAtomicFileWriter().write_bytes(dir_ / "wiki" / "page.md", "saved").has_value());
  expect_changes({Change::created(Tree::Wiki, "wiki/page.md")});
}

TEST_F(NativeWatcherTest, NewFoldersAreWatchedAndFoldersMovedInsideKeepTheirFiles) {
  // Created in one go: the file may land before the folder's watch exists.
  test::write_file(dir_ / "notes" / "new" / "deep" / "first.md", "x");
  expect_changes({Change::created(Tree::Notes, "notes/new/deep/first.md")});
  test::write_file(dir_ / "notes" / "new" / "deep" / "second.md", "x");
  expect_changes({Change::created(Tree::Notes, "notes/new/deep/second.md")});

  fs::rename(dir_ / "notes" / "new", dir_ / "notes" / "moved");
  expect_changes({Change::renamed(Tree::Notes, "notes/new/deep/first.md", "notes/moved/deep/first.md"),
                  Change::renamed(Tree::Notes, "notes/new/deep/second.md", "notes/moved/deep/second.md")});
  // The watches followed the folder to its new name.
  test::write_file(dir_ / "notes" / "moved" / "deep" / "third.md", "x");
  expect_changes({Change::created(Tree::Notes, "notes/moved/deep/third.md")});

  // A folder brought in from outside reports what it holds.
  test::write_file(dir_ / "incoming" / "in.md", "x");
  fs::rename(dir_ / "incoming", dir_ / "notes" / "incoming");
  expect_changes({Change::created(Tree::Notes, "notes/incoming/in.md")});
}

// A folder emptied and then removed: the removal of its last note may be
// taken in while the folder is still there (a slow remove_all), so the
// folder's own removal must come too, or the sidebar lists it until the next
// start. Each step waits for its batch, which makes that order certain.
TEST_F(NativeWatcherTest, AFolderRemovedAfterItsNotesLeavesTheTree) {
  const auto cache = notes::NotesTreeRuntimeCache::build(layout_).value();
  const auto apply_until = [&](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto batch = started_->inbox.recv_timeout(std::chrono::milliseconds(100));
      if (!batch) {
        ADD_FAILURE() << batch.error().display();
        return false;
      }
      if (!*batch) continue;
      EXPECT_TRUE(cache.apply_workspace_change_batches(dir_.path(), {**batch}).has_value());
      if (done(**batch)) return true;
    }
    return false;
  };
  const auto folders = [&] { return cache.folder_paths().value(); };

  test::write_file(dir_ / "notes" / "outside" / "deep" / "plan.md", "x");
  ASSERT_TRUE(apply_until([](const auto& batch) {
    return std::find(batch.changes.begin(), batch.changes.end(),
                     Change::created(Tree::Notes, "notes/outside/deep/plan.md")) != batch.changes.end();
  }));
  EXPECT_TRUE(folders().contains("notes/outside/deep"));

  fs::remove(dir_ / "notes" / "outside" / "deep" / "plan.md");
  ASSERT_TRUE(apply_until([](const auto& batch) {
    return std::find(batch.changes.begin(), batch.changes.end(),
                     Change::removed(Tree::Notes, "notes/outside/deep/plan.md")) != batch.changes.end();
  }));
  EXPECT_TRUE(folders().contains("notes/outside/deep")) << "the folder is still there";

  fs::remove_all(dir_ / "notes" / "outside");
  EXPECT_TRUE(apply_until([](const auto& batch) {
    return std::find(batch.note_folders.begin(), batch.note_folders.end(), "notes/outside") != batch.note_folders.end();
  }));
  EXPECT_FALSE(folders().contains("notes/outside"));
  EXPECT_FALSE(folders().contains("notes/outside/deep"));

  // An empty folder made outside is one of the tree's too.
  fs::create_directories(dir_ / "notes" / "empty");
  EXPECT_TRUE(apply_until([](const auto& batch) {
    return std::find(batch.note_folders.begin(), batch.note_folders.end(), "notes/empty") != batch.note_folders.end();
  }));
  EXPECT_TRUE(folders().contains("notes/empty"));
}

TEST_F(NativeWatcherTest, AFolderMovedOutOfTheTreesAsksForARescan) {
  fs::rename(dir_ / "notes" / "old", dir_ / "gone");
  EXPECT_TRUE(rescan_arrives());
  // The moved folder's watch is gone: its later events are not reported.
  test::write_file(dir_ / "gone" / "later.md", "x");
  test::write_file(dir_ / "notes" / "marker.md", "x");
  const auto seen = changes_until({Change::created(Tree::Notes, "notes/marker.md")});
  for (const auto& change : seen) EXPECT_EQ(change.path.find("later"), std::string::npos) << change.path;
}

TEST_F(NativeWatcherTest, NotesMovedAwayAskForARescanAndAreWatchedAgainWhenBack) {
  fs::rename(dir_ / "notes", dir_ / "notes-away");
  EXPECT_TRUE(rescan_arrives());
  fs::rename(dir_ / "notes-away", dir_ / "notes");
  expect_changes({Change::created(Tree::Notes, "notes/old/kept.md")});
  test::write_file(dir_ / "notes" / "old" / "later.md", "x");
  expect_changes({Change::created(Tree::Notes, "notes/old/later.md")});
}

TEST_F(NativeWatcherTest, LinksAreNeitherFollowedNorNotesAndNamesThatAreNotUtf8AreSkipped) {
  fs::create_directories(dir_ / "outside");
  test::CollectedDiagnostics diagnostics;
  fs::create_directory_symlink(dir_ / "outside", dir_ / "notes" / "linked");
  fs::create_symlink(dir_ / "notes" / "old" / "kept.md", dir_ / "notes" / "alias.md");
  const fs::path odd = dir_ / "notes" / "\xff\xfe";
  fs::create_directories(odd);
  test::write_file(odd / "inside.md", "x");
  test::write_file(dir_ / "notes" / "\xff.md", "x");
  test::write_file(dir_ / "outside" / "far.md", "x");
  test::write_file(dir_ / "notes" / "marker.md", "x");
  const auto seen =
      changes_until({Change::removed(Tree::Notes, "notes/alias.md"), Change::created(Tree::Notes, "notes/marker.md")});
  const std::string said = diagnostics.take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), Change::removed(Tree::Notes, "notes/alias.md")), seen.end());
  for (const auto& change : seen) {
    EXPECT_EQ(change.path.find("far"), std::string::npos) << change.path;
    EXPECT_EQ(change.path.find("inside"), std::string::npos) << change.path;
    EXPECT_EQ(change.path.find("kept"), std::string::npos) << change.path;
    EXPECT_EQ(change.path.find("linked"), std::string::npos) << change.path;
  }
  // One line for each name, however many events it had.
  EXPECT_THAT(said, HasSubstr("workspace change watcher skipped '" + (dir_ / "notes").string() + "/"));
  EXPECT_THAT(said, HasSubstr("': the name is not valid UTF-8"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

TEST_F(NativeWatcherTest, StoppingTheWatcherDisconnectsTheInbox) {
  test::write_file(dir_ / "notes" / "a.md", "one");
  expect_changes({Change::created(Tree::Notes, "notes/a.md")});
  WorkspaceChangeInbox inbox = std::move(started_->inbox);
  started_.reset();
  // Whatever was gathered is delivered; then the channel reports the end.
  for (;;) {
    auto batch = inbox.recv_timeout(std::chrono::seconds(5));
    if (!batch) {
      EXPECT_EQ(batch.error().message(), "workspace change watcher disconnected");
      break;
    }
    ASSERT_TRUE(batch->has_value()) << "the inbox neither delivered nor ended";
  }
  EXPECT_EQ(inbox.drain_pending().error().message(), "workspace change watcher disconnected");
}

// The kernel's calls with its per-user limits reached where a test wants.
class LimitedInotify final : public InotifySystem {
 public:
  bool no_instance = false;
  // Directories whose path holds this text are past the watch limit.
  std::string past_watch_limit;

  int init() const override {
    if (!no_instance) return kernel_inotify().init();
    errno = EMFILE;
    return -1;
  }
  int add_watch(int fd, const fs::path& path, std::uint32_t mask) const override {
    if (past_watch_limit.empty() || path.native().find(past_watch_limit) == std::string::npos) {
      return kernel_inotify().add_watch(fd, path, mask);
    }
    errno = ENOSPC;
    return -1;
  }
  int remove_watch(int fd, int wd) const override { return kernel_inotify().remove_watch(fd, wd); }
};

// Past the kernel's limits the watcher still starts, says which limit it met
// and scans what it cannot watch (here every 20 ms instead of every minute).
class WatcherLimitsTest : public NativeWatcherTest {
 protected:
  // The watcher polls through the system until it is stopped, so it stops here,
  // before the system it was given goes away.
  ~WatcherLimitsTest() override { started_.reset(); }

  void SetUp() override {
    fs::create_directories(dir_ / "notes" / "big");
    fs::create_directories(dir_ / "wiki");
  }
  std::string start_with(const LimitedInotify& system) {
    InotifyTreeWatcher::Options options;
    options.poll_interval = std::chrono::milliseconds(20);
    options.system = &system;
    test::CollectedDiagnostics diagnostics;
    auto started = start_workspace_change_watcher(layout_, std::move(options));
    const std::string said = diagnostics.take();
    EXPECT_TRUE(started.has_value()) << started.error().display();
    if (started) started_.emplace(std::move(*started));
    return said;
  }

  LimitedInotify system_;
};

TEST_F(WatcherLimitsTest, WithoutAnInotifyInstanceBothTreesAreScanned) {
  LimitedInotify& system = system_;
  system.no_instance = true;
  EXPECT_THAT(start_with(system), HasSubstr("fs.inotify.max_user_instances"));
  ASSERT_TRUE(started_.has_value());
  test::write_file(dir_ / "notes" / "big" / "a.md", "one");
  test::write_file(dir_ / "wiki" / "page.md", "page");
  test::write_file(dir_ / "notes" / "skip.txt", "not markdown");
  expect_changes({Change::created(Tree::Notes, "notes/big/a.md"), Change::created(Tree::Wiki, "wiki/page.md")});
  test::write_file(dir_ / "notes" / "big" / "a.md", "one, and more");
  expect_changes({Change::modified(Tree::Notes, "notes/big/a.md")});
  fs::remove(dir_ / "notes" / "big" / "a.md");
  expect_changes({Change::removed(Tree::Notes, "notes/big/a.md")});
}

TEST_F(WatcherLimitsTest, AFolderPastTheWatchLimitIsScannedAndTheRestStaysWatched) {
  LimitedInotify& system = system_;
  system.past_watch_limit = "/notes/big";
  const std::string said = start_with(system);
  EXPECT_THAT(said, HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(said, HasSubstr("'" + (dir_ / "notes" / "big").string() + "'"));
  ASSERT_TRUE(started_.has_value());
  test::write_file(dir_ / "notes" / "big" / "deep" / "a.md", "scanned");
  test::write_file(dir_ / "notes" / "b.md", "watched");
  expect_changes({Change::created(Tree::Notes, "notes/big/deep/a.md"), Change::created(Tree::Notes, "notes/b.md")});
  // Moved out of the scanned folder: the scans follow the file's old and new names.
  fs::rename(dir_ / "notes" / "big" / "deep" / "a.md", dir_ / "notes" / "a.md");
  expect_changes({Change::removed(Tree::Notes, "notes/big/deep/a.md"), Change::created(Tree::Notes, "notes/a.md")});
}

TEST(WorkspaceChangeWatcherStart, AMissingTreeFailsTheStart) {
  test::TempDir dir;
  fs::create_directories(dir / "notes");
  test::write_file(dir / "wiki", "a file where the folder belongs");
  const auto started = start_workspace_change_watcher(workspace::WorkspaceLayout::create(dir.path()).value());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().message().starts_with("failed to watch wiki directory " + (dir / "wiki").string() + ": "))
      << started.error().message();
}

}  // namespace
}  // namespace qv::sync

namespace qv::sync {
namespace {

// The kernel's queue overflows while the handler holds the reading thread;
// the layer then asks for a rescan and watches the folders it missed.
TEST(InotifyTreeWatcherTest, AQueueOverflowAsksForARescanAndWatchesMissedFolders) {
  std::uint64_t limit = 0;
  if (std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit; limit == 0 || limit > 100000) {
    GTEST_SKIP() << "the kernel's event queue is too long to fill here: " << limit;
  }
  test::TempDir dir;
  fs::create_directories(dir / "tree");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RawFileSystemEvent> events;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  auto watcher = InotifyTreeWatcher::create([&](RawFileSystemEvent event) {
                   bool wait = false;
                   {
                     const std::lock_guard lock(mutex);
                     wait = std::exchange(first, false);
                     events.push_back(std::move(event));
                   }
                   changed.notify_all();
                   if (wait) released.wait();
                 }).value();
  ASSERT_TRUE(watcher->watch_recursive(dir / "tree").has_value());
  test::write_file(dir / "tree" / "first.md", "x");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !events.empty(); }));
  }
  // Each new file queues a creation and a close: enough of them overflow the queue.
  for (std::uint64_t i = 0; i < limit / 2 + 200; ++i) {
    std::ofstream(dir / "tree" / ("f" + std::to_string(i) + ".md"));
  }
  // Created once the queue is full: its own event is lost.
  fs::create_directories(dir / "tree" / "missed");
  release.set_value();
  const auto saw = [&](const auto& predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return std::any_of(events.begin(), events.end(), predicate); });
  };
  EXPECT_TRUE(saw([](const RawFileSystemEvent& event) { return event.kind == RawFileSystemEvent::Kind::Rescan; }));
  // The folder created while events were being lost is watched after the rescan.
  test::write_file(dir / "tree" / "missed" / "late.md", "x");
  EXPECT_TRUE(saw([&](const RawFileSystemEvent& event) {
    return event.kind == RawFileSystemEvent::Kind::Create &&
           event.paths == std::vector{dir / "tree" / "missed" / "late.md"};
  }));
}

}  // namespace
}  // namespace qv::sync
