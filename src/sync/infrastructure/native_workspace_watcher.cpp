#include "sync/infrastructure/native_workspace_watcher.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

// A symbolic link is never a note or a page, whatever it points to.
bool is_symbolic_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error)) && !error;
}

std::string change_key(const workspace::WorkspaceFileChange& change) {
  const std::string_view tree = workspace_change_tree_debug_text(change.tree);
  switch (change.kind) {
    case workspace::WorkspaceFileChange::Kind::Created:
      return fmt::format("create:{}:{}", tree, change.path);
    case workspace::WorkspaceFileChange::Kind::Modified:
      return fmt::format("modify:{}:{}", tree, change.path);
    case workspace::WorkspaceFileChange::Kind::Removed:
      return fmt::format("remove:{}:{}", tree, change.path);
    case workspace::WorkspaceFileChange::Kind::Renamed:
      break;
  }
  return fmt::format("rename:{}:{}:{}", tree, change.path, change.to);
}

}  // namespace

Result<WatchedWorkspacePaths> WatchedWorkspacePaths::resolve(const fs::path& workspace_root) {
  WatchedWorkspacePaths paths;
  paths.notes_dir = workspace_root / "notes";
  paths.wiki_dir = workspace_root / "wiki";
  paths.root_for_comparison = QV_TRY(resolve_for_comparison(workspace_root));
  paths.notes_for_comparison = QV_TRY(resolve_for_comparison(paths.notes_dir));
  paths.wiki_for_comparison = QV_TRY(resolve_for_comparison(paths.wiki_dir));
  return paths;
}

Result<fs::path> resolve_for_comparison(const fs::path& path) {
  return resolve_for_comparison(
      path, [](const fs::path& existing, std::error_code& error) { return fs::canonical(existing, error); });
}

Result<fs::path> resolve_for_comparison(const fs::path& path, const Canonicalizer& canonical) {
  // No name is checked for existence before it is resolved: a folder can go
  // between the two (a note's event is often taken in while its folder is
  // being removed), and its resolution would then fail where its parent's
  // would not. A name the resolution does not find is put back on its
  // nearest ancestor that resolves instead.
  std::vector<fs::path> missing_names;
  fs::path current = path;
  for (;;) {
    std::error_code error;
    fs::path resolved = canonical(current, error);
    if (!error) {
      for (auto name = missing_names.rbegin(); name != missing_names.rend(); ++name) resolved /= *name;
      return resolved;
    }
    if (!current.has_filename()) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("failed to canonicalize {}: {}", current.string(), shared::system_error_text(error))));
    }
    missing_names.push_back(current.filename());
    current = current.parent_path();
  }
}

std::optional<ClassifiedWorkspacePath> classify_watched_path(const WatchedWorkspacePaths& paths, const fs::path& path) {
  // Temporary files of the atomic writer end in ".tmp" and never count.
  if (!has_markdown_extension(path)) return std::nullopt;
  // Only the folder is resolved: a file that is a link stands for itself, not
  // for the file it points to.
  auto folder = resolve_for_comparison(path.parent_path());
  if (!folder) return std::nullopt;
  const fs::path comparable = *folder / path.filename();
  workspace::WorkspaceChangeTree tree;
  if (shared::is_inside(comparable, paths.notes_for_comparison)) {
    tree = workspace::WorkspaceChangeTree::Notes;
  } else if (shared::is_inside(comparable, paths.wiki_for_comparison)) {
    tree = workspace::WorkspaceChangeTree::Wiki;
  } else {
    return std::nullopt;
  }
  // A name that is not UTF-8 has no workspace-relative text; the inotify
  // layer already said so when it skipped it.
  if (!shared::is_valid_utf8(comparable.native().substr(
          std::min(comparable.native().size(), paths.root_for_comparison.native().size())))) {
    return std::nullopt;
  }
  auto relative = relative_comparison_path(paths.root_for_comparison, comparable);
  if (!relative) return std::nullopt;
  return ClassifiedWorkspacePath{tree, std::move(*relative)};
}

std::vector<workspace::WorkspaceFileChange> map_file_system_event(const WatchedWorkspacePaths& paths,
                                                                  const RawFileSystemEvent& event) {
  using Kind = RawFileSystemEvent::Kind;
  std::vector<workspace::WorkspaceFileChange> changes;
  // A folder named like a note is still no note.
  if (event.folder) return changes;
  // A file that now is a symbolic link is no longer a note or page there: its
  // path counts as removed, so any row it had goes.
  const auto present = [](const fs::path& path, const ClassifiedWorkspacePath& watched) {
    if (is_symbolic_link(path)) return workspace::WorkspaceFileChange::removed(watched.tree, watched.relative_path);
    return workspace::WorkspaceFileChange::created(watched.tree, watched.relative_path);
  };
  const auto each_watched = [&](auto make) {
    for (const auto& path : event.paths) {
      if (auto watched = classify_watched_path(paths, path)) {
        workspace::WorkspaceFileChange change = make(watched->tree, std::move(watched->relative_path));
        if (change.kind != workspace::WorkspaceFileChange::Kind::Removed && is_symbolic_link(path)) {
          change.kind = workspace::WorkspaceFileChange::Kind::Removed;
        }
        changes.push_back(std::move(change));
      }
    }
  };
  switch (event.kind) {
    case Kind::Create:
      each_watched(workspace::WorkspaceFileChange::created);
      break;
    case Kind::Remove:
      each_watched(workspace::WorkspaceFileChange::removed);
      break;
    case Kind::Modify:
      if (event.modify == RawFileSystemEvent::ModifyKind::Name &&
          event.rename == RawFileSystemEvent::RenameMode::Both && event.paths.size() >= 2) {
        const auto from = classify_watched_path(paths, event.paths[0]);
        const auto to = classify_watched_path(paths, event.paths[1]);
        if (!from) {
          // A file renamed into place from a name nobody watches: how the
          // atomic writer, and many editors, save. The new path now holds
          // a file that was not there in this form before.
          if (to) changes.push_back(present(event.paths[1], *to));
          break;
        }
        if (!to) {
          changes.push_back(workspace::WorkspaceFileChange::removed(from->tree, from->relative_path));
        } else if (from->tree == to->tree && !is_symbolic_link(event.paths[1])) {
          changes.push_back(
              workspace::WorkspaceFileChange::renamed(from->tree, from->relative_path, to->relative_path));
        } else {
          changes.push_back(workspace::WorkspaceFileChange::removed(from->tree, from->relative_path));
          changes.push_back(present(event.paths[1], *to));
        }
        break;
      }
      each_watched(workspace::WorkspaceFileChange::modified);
      break;
    case Kind::Any:
    case Kind::Access:
    case Kind::Other:
    case Kind::Rescan:
      break;
  }
  return changes;
}

std::vector<std::string> map_note_folder_event(const WatchedWorkspacePaths& paths, const RawFileSystemEvent& event) {
  std::vector<std::string> folders;
  if (!event.folder) return folders;
  for (const auto& path : event.paths) {
    auto parent = resolve_for_comparison(path.parent_path());
    if (!parent) continue;
    const fs::path comparable = *parent / path.filename();
    if (!shared::is_inside(comparable, paths.notes_for_comparison) ||
        comparable.native().size() <= paths.notes_for_comparison.native().size()) {
      continue;
    }
    if (!shared::is_valid_utf8(comparable.native().substr(paths.root_for_comparison.native().size()))) continue;
    if (auto relative = relative_comparison_path(paths.root_for_comparison, comparable)) {
      folders.push_back(std::move(*relative));
    }
  }
  return folders;
}

bool WorkspaceChangeBatchBuilder::add(const WatchedWorkspacePaths& paths, const RawFileSystemEvent& event) {
  bool relevant = false;
  if (event.kind == RawFileSystemEvent::Kind::Rescan) {
    batch_.rescan_requested = true;
    relevant = true;
  }
  for (auto& change : map_file_system_event(paths, event)) {
    relevant = true;
    if (seen_.insert(change_key(change)).second) batch_.changes.push_back(std::move(change));
  }
  for (auto& folder : map_note_folder_event(paths, event)) {
    relevant = true;
    if (seen_folders_.insert(folder).second) batch_.note_folders.push_back(std::move(folder));
  }
  return relevant;
}

std::optional<workspace::DebouncedWorkspaceChanges> WorkspaceChangeBatchBuilder::take() {
  seen_.clear();
  seen_folders_.clear();
  workspace::DebouncedWorkspaceChanges batch = std::exchange(batch_, {});
  if (batch.changes.empty() && batch.note_folders.empty() && !batch.rescan_requested) return std::nullopt;
  return batch;
}

std::optional<workspace::DebouncedWorkspaceChanges> build_debounced_workspace_changes(
    const WatchedWorkspacePaths& paths, const std::vector<RawFileSystemEvent>& events) {
  WorkspaceChangeBatchBuilder builder;
  for (const auto& event : events) builder.add(paths, event);
  return builder.take();
}

BatchingClock system_batching_clock() {
  return {&shared::system_clock(),
          [](const RawFileSystemEventChannel::Receiver& raw_events, BatchingClock::TimePoint until,
             RawFileSystemEvent& event) { return raw_events.receive_until(until, event); }};
}

void run_workspace_change_batching(const RawFileSystemEventChannel::Receiver& raw_events,
                                   const WatchedWorkspacePaths& paths,
                                   const WorkspaceChangeBatchChannel::Sender& batches,
                                   std::chrono::milliseconds debounce, std::chrono::milliseconds longest_batch,
                                   const BatchingClock& clock) {
  using Wait = RawFileSystemEventChannel::Wait;
  WorkspaceChangeBatchBuilder builder;
  for (;;) {
    RawFileSystemEvent first;
    if (raw_events.receive(first) != Wait::Value) return;
    // An event that names no Markdown file is dropped as it arrives: it
    // neither opens a batch nor keeps one open.
    if (!builder.add(paths, first)) continue;
    const auto opened = clock.clock->steady_now();
    auto last_relevant = opened;
    bool closed = false;
    for (;;) {
      // Quiet for the debounce closes the batch; so does its age, so that a
      // file that never stops changing cannot hold back every other change.
      const auto deadline = std::min(last_relevant + debounce, opened + longest_batch);
      if (clock.clock->steady_now() >= deadline) break;
      RawFileSystemEvent next;
      const Wait waited = clock.receive_until(raw_events, deadline, next);
      if (waited == Wait::Value) {
        if (builder.add(paths, next)) last_relevant = clock.clock->steady_now();
        continue;
      }
      closed = waited == Wait::Closed;
      if (closed) break;
    }
    // A batch nobody receives (the reconciler is gone) is dropped.
    if (auto batch = builder.take()) batches.send(std::move(*batch));
    if (closed) return;
  }
}

Result<std::unique_ptr<NativeWorkspaceWatcherRuntime>> NativeWorkspaceWatcherRuntime::start(
    const workspace::WorkspaceLayout& layout, WorkspaceChangeBatchChannel::Sender batches,
    InotifyTreeWatcher::Options options) {
  auto [raw_sender, raw_receiver] = RawFileSystemEventChannel::open();
  auto paths = QV_TRY(WatchedWorkspacePaths::resolve(layout.root()));
  std::unique_ptr<NativeWorkspaceWatcherRuntime> runtime(new NativeWorkspaceWatcherRuntime());
  // Only Markdown files matter here; the events of every other file are
  // dropped before they queue.
  options.file_filter = [](const fs::path& path) { return has_markdown_extension(path); };
  runtime->platform_watcher_ = QV_TRY(InotifyTreeWatcher::create(
      [sender = std::move(raw_sender)](RawFileSystemEvent event) { sender.send(std::move(event)); },
      std::move(options)));
  if (auto watched = runtime->platform_watcher_->watch_recursive(paths.notes_dir); !watched) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to watch notes directory {}: {}", paths.notes_dir.string(), watched.error())));
  }
  if (auto watched = runtime->platform_watcher_->watch_recursive(paths.wiki_dir); !watched) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to watch wiki directory {}: {}", paths.wiki_dir.string(), watched.error())));
  }
  auto receiver = std::make_shared<RawFileSystemEventChannel::Receiver>(std::move(raw_receiver));
  runtime->batching_thread_ =
      shared::spawn_joinable("qv-watch-batch", [receiver, paths = std::move(paths), batches = std::move(batches)] {
        run_workspace_change_batching(*receiver, paths, batches);
      });
  return runtime;
}

NativeWorkspaceWatcherRuntime::~NativeWorkspaceWatcherRuntime() {
  // Stopping the inotify layer drops its sending end; the batching thread then
  // sends what it holds and ends.
  platform_watcher_.reset();
  if (batching_thread_.joinable()) batching_thread_.join();
}

Result<StartedWorkspaceChangeWatcher> start_workspace_change_watcher(const workspace::WorkspaceLayout& layout,
                                                                     InotifyTreeWatcher::Options options) {
  auto [sender, receiver] = WorkspaceChangeBatchChannel::open();
  auto runtime = QV_TRY(NativeWorkspaceWatcherRuntime::start(layout, std::move(sender), std::move(options)));
  return StartedWorkspaceChangeWatcher{WorkspaceChangeWatcherState(std::move(runtime)),
                                       WorkspaceChangeInbox(std::move(receiver))};
}

}  // namespace qv::sync
