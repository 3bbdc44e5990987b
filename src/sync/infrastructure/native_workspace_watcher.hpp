#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/application/unbounded_channel.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "sync/application/workspace_change_inbox.hpp"
#include "sync/domain/watched_paths.hpp"
#include "sync/infrastructure/inotify_tree_watcher.hpp"
#include "workspace/domain/workspace_file_change.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

using RawFileSystemEventChannel = shared::UnboundedChannel<RawFileSystemEvent>;

// A burst of events closes into one batch once this long passes without another.
inline constexpr std::chrono::milliseconds kWorkspaceChangeDebounce{250};
// ... or once it has been open this long, however many events keep coming.
inline constexpr std::chrono::milliseconds kLongestWorkspaceChangeBatch{2000};

// The two watched directories and the forms their paths are compared in.
struct WatchedWorkspacePaths {
  std::filesystem::path notes_dir;  // the root joined with "notes"
  std::filesystem::path wiki_dir;   // the root joined with "wiki"
  std::filesystem::path root_for_comparison;
  std::filesystem::path notes_for_comparison;
  std::filesystem::path wiki_for_comparison;

  // The joined directories and their comparison forms (root, notes, wiki, in
  // this order); the first failure is returned.
  static shared::Result<WatchedWorkspacePaths> resolve(const std::filesystem::path& workspace_root);
};

// The canonical form of the path; for a path that does not exist, the
// canonical form of its nearest existing ancestor with the missing names put
// back, so that a deleted file still compares correctly through a symbolic
// link. Infrastructure "failed to canonicalize {}: {}".
shared::Result<std::filesystem::path> resolve_for_comparison(const std::filesystem::path& path);
// The same, with canonical making the canonical form of a path (the form
// above uses std::filesystem::canonical; a test brings its own, to change the
// disk at that very moment). It leaves the system's error in its second
// argument when the path does not resolve.
using Canonicalizer = std::function<std::filesystem::path(const std::filesystem::path&, std::error_code&)>;
shared::Result<std::filesystem::path> resolve_for_comparison(const std::filesystem::path& path,
                                                             const Canonicalizer& canonical);

struct ClassifiedWorkspacePath {
  workspace::WorkspaceChangeTree tree;
  std::string relative_path;

  friend bool operator==(const ClassifiedWorkspacePath&, const ClassifiedWorkspacePath&) = default;
};

// The tree and workspace-relative path of a Markdown file below notes or
// wiki; none for anything else, and for a name that is not valid UTF-8. The
// file itself is not resolved: a symbolic link is classified by its own path.
std::optional<ClassifiedWorkspacePath> classify_watched_path(const WatchedWorkspacePaths& paths,
                                                             const std::filesystem::path& path);

// The changes one raw event stands for (possibly none). A rescan request
// yields no change; the batch builder carries it. A path that holds a
// symbolic link now is reported as removed: a link is never a note or page.
std::vector<workspace::WorkspaceFileChange> map_file_system_event(const WatchedWorkspacePaths& paths,
                                                                  const RawFileSystemEvent& event);

// The folders below "notes" a folder's own event names, workspace-relative;
// none for a file's event, a folder elsewhere, "notes" itself and a name that
// is not valid UTF-8.
std::vector<std::string> map_note_folder_event(const WatchedWorkspacePaths& paths, const RawFileSystemEvent& event);

// Builds one batch event by event: changes in arrival order without duplicates.
class WorkspaceChangeBatchBuilder {
 public:
  // Adds the event's changes or note folders; false when it names no watched
  // file or note folder and asks for no rescan (such an event counts for nothing).
  bool add(const WatchedWorkspacePaths& paths, const RawFileSystemEvent& event);
  // The batch so far, or none when it is empty; starts the next one.
  std::optional<workspace::DebouncedWorkspaceChanges> take();

 private:
  workspace::DebouncedWorkspaceChanges batch_;
  std::set<std::string> seen_;
  std::set<std::string> seen_folders_;
};

// The batch of a burst of events: their changes in arrival order without
// duplicates, or none when they yield no change and ask for no rescan.
std::optional<workspace::DebouncedWorkspaceChanges> build_debounced_workspace_changes(
    const WatchedWorkspacePaths& paths, const std::vector<RawFileSystemEvent>& events);

// The batcher's time: the clock whose steady time it reads (never null), and
// the wait for the next raw event until a moment of that time. The system
// clock and the channel's own wait by default; a test brings a stepped clock
// and a wait that moves it, so a batch closes by the time that clock tells,
// never by how the threads ran.
struct BatchingClock {
  using TimePoint = shared::Clock::SteadyTime;
  const shared::Clock* clock;
  std::function<RawFileSystemEventChannel::Wait(const RawFileSystemEventChannel::Receiver&, TimePoint,
                                                RawFileSystemEvent&)>
      receive_until;
};
BatchingClock system_batching_clock();

// Gathers raw events into batches: an event that names no watched file is
// dropped as it arrives; one that does opens a batch, which stays open while
// such events follow each other within the debounce, but never longer than
// longest_batch. Sends each non-empty batch. Ends when the raw channel
// closes, after sending what it holds. A batch nobody receives is dropped.
void run_workspace_change_batching(const RawFileSystemEventChannel::Receiver& raw_events,
                                   const WatchedWorkspacePaths& paths,
                                   const WorkspaceChangeBatchChannel::Sender& batches,
                                   std::chrono::milliseconds debounce = kWorkspaceChangeDebounce,
                                   std::chrono::milliseconds longest_batch = kLongestWorkspaceChangeBatch,
                                   const BatchingClock& clock = system_batching_clock());

// The running watcher: the inotify layer over notes and wiki, and the thread
// that turns its events into batches ("qv-watch-batch"). Destruction stops
// the inotify layer, which closes the raw events, and joins the batching
// thread once it has sent what it had gathered.
class NativeWorkspaceWatcherRuntime final : public RunningWorkspaceWatcher {
 public:
  // The options' file filter is set here (Markdown files only).
  static shared::Result<std::unique_ptr<NativeWorkspaceWatcherRuntime>> start(
      const workspace::WorkspaceLayout& layout, WorkspaceChangeBatchChannel::Sender batches,
      InotifyTreeWatcher::Options options = {});
  ~NativeWorkspaceWatcherRuntime() override;
  NativeWorkspaceWatcherRuntime(const NativeWorkspaceWatcherRuntime&) = delete;
  NativeWorkspaceWatcherRuntime& operator=(const NativeWorkspaceWatcherRuntime&) = delete;

 private:
  NativeWorkspaceWatcherRuntime() = default;
  std::unique_ptr<InotifyTreeWatcher> platform_watcher_;
  std::thread batching_thread_;
};

// Starts watching "notes" and "wiki" of the workspace recursively. Batches
// wait in the inbox, without limit, until the reconciler takes them.
// The inotify options are for tests; the watcher sets its own file filter.
shared::Result<StartedWorkspaceChangeWatcher> start_workspace_change_watcher(const workspace::WorkspaceLayout& layout,
                                                                             InotifyTreeWatcher::Options options = {});

}  // namespace qv::sync
