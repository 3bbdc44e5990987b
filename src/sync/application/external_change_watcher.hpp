#pragma once

// Outside edits while the program runs: the change watcher turns file-system
// events under "notes" and "wiki" into debounced batches (it is started in
// sync/infrastructure/native_workspace_watcher and held here through
// workspace_change_inbox), and the change reconciler thread brings the notes
// tree cache and the database into line with the files those batches name,
// skipping the program's own recent writes while the files still hold what it
// wrote.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notes/domain/notes_folder_tree.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/application/startup_hold.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "sync/application/workspace_change_inbox.hpp"
#include "workspace/domain/recent_writes.hpp"
#include "workspace/domain/workspace_file_change.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

// ---------------------------------------------------------------------------
// The program's own writes.

// Records a note the program has just written (the workspace root joined with
// its row's file path) with the recent writes, as the file is now. The
// Markdown repositories already register what they write with the bytes
// written; this renews such an entry while the file still matches it.
shared::Result<void> register_recent_app_written_note_path(workspace::RecentWrites& recent_writes,
                                                           const std::filesystem::path& absolute_path);

// ---------------------------------------------------------------------------
// The reconciler.

// The workspace-relative paths one reconciliation call handles, in byte order.
struct WorkspaceChangePathSets {
  std::set<std::string> note_upserts;
  std::set<std::string> note_removals;
  std::set<std::string> wiki_upserts;
  std::set<std::string> wiki_removals;
};

// The four sets of the batches' changes, as the changes name them; a path may
// be in both sets of a tree (reconciliation settles it by the disk).
WorkspaceChangePathSets collect_workspace_change_paths(
    const std::vector<workspace::DebouncedWorkspaceChanges>& batches);

// How a path whose database write found the database busy (another
// connection holding its write lock past the busy timeout) is tried again:
// one more try after each delay.
struct ReconcileRetryPolicy {
  std::vector<std::chrono::milliseconds> delays{std::chrono::milliseconds(100), std::chrono::milliseconds(400),
                                                std::chrono::milliseconds(1600)};
};

// Whether the error is SQLite's report of a database held by another writer.
bool is_database_busy(const shared::DomainError& error);

// Reconciles the notes and wiki pages the batches name with the database. A
// batch that asks for a rescan adds every Markdown file of both trees (pages
// only directly in "wiki") and every live row whose file is gone. A path the
// program itself has just written and that still holds what it wrote is
// skipped. Only a page directly in "wiki" is a concept: one below it (in the
// archive, say) is no page, and moving a page there removes its concept.
// A path whose work fails is tried again while the database is busy, then
// skipped with its error in the invalid lists; the other paths go on. An
// error of the whole call (the rescan's listing) ends it.
shared::Result<StartupReconciliationReport> reconcile_workspace_change_batches(
    const workspace::WorkspaceLayout& layout, const std::vector<workspace::DebouncedWorkspaceChanges>& batches,
    const StartupReconciliationPorts& ports, workspace::RecentWrites& recent_writes,
    const ReconcileRetryPolicy& retry = {});

// The page's event of notes another program added, edited or removed (a
// move is the removal of the old path and a change of the new one), so an
// editor showing one of them can follow the disk.
inline constexpr std::string_view kWorkspaceNotesChangedEvent = "workspace_notes_changed";

// The event's payload for a reconciliation's report: {"changedPaths": [...],
// "removedPaths": [...]}, workspace-relative; none when no note changed.
std::optional<std::string> workspace_notes_changed_payload(const StartupReconciliationReport& report);

// The start-up reconciliation the reconciler thread runs before it takes in
// any batch, over the thread's own ports; the reconciler holds the workspace
// mutation lock for it. The window does not wait for it: the page's commands
// read the rows as the last run left them meanwhile, and the page learns what
// it changed through the notes-changed event.
using StartupReconciliationRun =
    std::function<shared::Result<StartupReconciliationReport>(const StartupReconciliationPorts& ports)>;

// Whether the reconciler thread is done with the start-up reconciliation (run,
// failed, or never to run); shared by the thread and its state.
class StartupReconciliationProgress {
 public:
  void finish();
  void wait() const;

 private:
  mutable shared::Mutex mutex_;
  mutable shared::ConditionVariable finished_changed_;
  bool finished_ GUARDED_BY(mutex_) = false;
};

// Keeps the reconciler thread ("qv-reconciler"); registered with the shell.
// Destroying it, or stop, asks the thread to stop and joins it; the thread
// looks at the request between its waits for batches (every 250 ms at most),
// so a reconciliation under way is finished first.
class WorkspaceChangeReconcilerState {
 public:
  WorkspaceChangeReconcilerState(std::shared_ptr<std::atomic<bool>> stop_requested, std::thread thread,
                                 std::shared_ptr<StartupReconciliationProgress> startup,
                                 std::shared_ptr<shared::StartupHold> hold)
      : shared_(std::make_unique<Shared>(std::move(stop_requested), std::move(thread), std::move(startup),
                                         std::move(hold))) {}
  WorkspaceChangeReconcilerState(WorkspaceChangeReconcilerState&&) noexcept = default;
  WorkspaceChangeReconcilerState& operator=(WorkspaceChangeReconcilerState&&) = delete;
  ~WorkspaceChangeReconcilerState() { stop(); }

  void stop() const;
  // Returns once the thread is done with the start-up reconciliation it was
  // started with (at once when it was started without one).
  void wait_for_startup_reconciliation() const;

 private:
  struct Shared {
    Shared(std::shared_ptr<std::atomic<bool>> s, std::thread t, std::shared_ptr<StartupReconciliationProgress> p,
           std::shared_ptr<shared::StartupHold> h)
        : stop_requested(std::move(s)), thread(std::move(t)), startup(std::move(p)), hold(std::move(h)) {}
    shared::Mutex mutex;
    std::shared_ptr<std::atomic<bool>> stop_requested GUARDED_BY(mutex);
    std::thread thread GUARDED_BY(mutex);
    std::shared_ptr<StartupReconciliationProgress> startup;
    std::shared_ptr<shared::StartupHold> hold;
  };
  std::unique_ptr<Shared> shared_;
};

// Proves the workspace database opens, then starts the reconciler thread over
// the inbox with its own database handle and the notes folder tree it shares
// with the commands.
// With a start-up run, the thread runs it first (see StartupReconciliationRun):
// the files it skipped and an error of its own are said on standard error, and
// the batches that waited meanwhile are taken in after it.
// A start-up run with a hold begins once the hold lets it (see StartupHold):
// the window's first screen then does not share the processor and the disk
// with a comparison of every file. Without a hold it begins at once; a stop
// releases the hold, and a stop while held leaves the run to the next start.
// With an event sink, every reconciliation that took in notes changed outside
// tells the page (the sink must outlive the returned state).
// The thread's stores are built by make_stores on its database handle; the
// program's own writes are looked up in recent_writes (which must outlive the
// returned state too).
shared::Result<WorkspaceChangeReconcilerState> start_workspace_change_reconciler(
    const workspace::WorkspaceLayout& layout, WorkspaceChangeInbox inbox,
    std::shared_ptr<const notes::NotesFolderTree> notes_tree, ReconciliationStoresFactory make_stores,
    workspace::RecentWrites& recent_writes, shared::EventSink* events = nullptr, StartupReconciliationRun startup = {},
    std::shared_ptr<shared::StartupHold> startup_hold = nullptr);

}  // namespace qv::sync
