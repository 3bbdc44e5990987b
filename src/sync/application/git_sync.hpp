#pragma once

// Git sync: the workspace committed, with a copy of its database, and pushed
// to the user's remote. One shared runtime state takes the requests (after a
// dream run, after saves once an idle delay passed, or on demand), one
// background worker performs the runs one after another, and the status is
// kept in ".system/git-sync-status.json" for the next start and the interface.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/child_process.hpp"
#include "sync/domain/git_sync_port.hpp"
#include "workspace/domain/atomic_writer.hpp"

namespace qv::sync {

// Why a run is asked for; the text is also the JSON form.
enum class GitSyncTrigger { DreamCompleted, SaveIdle, Manual };
std::string_view git_sync_trigger_text(GitSyncTrigger trigger);
// None for any text but the three.
std::optional<GitSyncTrigger> parse_git_sync_trigger(std::string_view text);

struct GitSyncStatusSnapshot {
  std::string branch = "main";
  std::optional<std::string> remote_url;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_commit_hash;
  bool enabled = false;
  bool running = false;
  bool pending = false;
  std::optional<GitSyncTrigger> last_trigger;
  friend bool operator==(const GitSyncStatusSnapshot&, const GitSyncStatusSnapshot&) = default;
};

std::filesystem::path git_sync_status_file(const std::filesystem::path& workspace_root);
// The status as a JSON object, keys in their fixed order; the file and the status reply share it.
nlohmann::ordered_json git_sync_status_json(const GitSyncStatusSnapshot& snapshot);
// The status file's text: pretty-printed, keys in their fixed order, no final newline.
std::string git_sync_status_text(const GitSyncStatusSnapshot& snapshot);
// Reads the status file; "failed to read git sync status {}: {}" or
// "failed to parse git sync status {}: {}".
shared::Result<GitSyncStatusSnapshot> read_git_sync_status(const std::filesystem::path& workspace_root);
// Writes the status file whole through the writer (it is a cache the next write replaces).
shared::Result<void> persist_status(const workspace::AtomicWriter& writer, const std::filesystem::path& workspace_root,
                                    const GitSyncStatusSnapshot& snapshot);

// ---- One sync run ----

// Builds the child-process command that runs git with these arguments: the
// program found through the search path, with its PATH. The run puts
// "-C <root> --git-dir <root>/.git" in front of every argument list and sets
// the working directory, git's environment and the deadline.
using GitCommandPreparer =
    std::function<shared::ProcessResult<shared::ChildProcessCommand>(std::vector<std::string> arguments)>;

// How long one git command may take before its process group is killed and
// the run fails with "git_sync.timeout".
struct GitDeadlines {
  std::chrono::milliseconds local = std::chrono::seconds(30);
  std::chrono::milliseconds network = std::chrono::seconds(120);  // push and fetch
};

// The workspace root as a git working tree, with the way git is started.
struct GitWorkTree {
  std::filesystem::path root;
  GitCommandPreparer prepare_git;
  GitDeadlines deadlines{};
};

struct GitSyncUpToDate {
  friend bool operator==(const GitSyncUpToDate&, const GitSyncUpToDate&) = default;
};
struct GitSyncPushed {
  std::string commit_hash;
  friend bool operator==(const GitSyncPushed&, const GitSyncPushed&) = default;
};
using GitSyncRunOutcome = std::variant<GitSyncUpToDate, GitSyncPushed>;

std::filesystem::path git_sync_snapshot_file(const std::filesystem::path& workspace_root);
// Refreshes ".system/git-sync/quorvellin.db" from the live database with
// "VACUUM INTO"; nothing when there is no live database.
shared::Result<void> prepare_sqlite_snapshot(const std::filesystem::path& workspace_root);
// A repository of the workspace root itself, on the configured branch, whose
// origin is the configured remote. A new repository starts on the branch; an
// existing one is refused (Validation "git sync refuses to run: ...") when
// HEAD is detached, another branch is checked out, or the working tree is
// not the root. No branch is ever moved or reset.
shared::Result<void> ensure_git_repository(const GitWorkTree& tree, const GitSyncSection& settings,
                                           std::string_view remote_url);
shared::Result<void> stage_git_sync_targets(const GitWorkTree& tree);
shared::Result<bool> git_diff_cached_is_empty(const GitWorkTree& tree);
shared::Result<bool> local_branch_needs_push(const GitWorkTree& tree);
// None while the branch has no commit.
shared::Result<std::optional<std::string>> head_commit_hash(const GitWorkTree& tree);
// Standard output of a git command that exited with 0.
shared::Result<std::string> run_git(const GitWorkTree& tree, const std::vector<std::string>& arguments);
shared::DomainError git_command_error(const std::filesystem::path& workspace_root,
                                      const std::vector<std::string>& arguments,
                                      const shared::ChildProcessOutput& output);

// Snapshot, repository, a branch not behind its upstream, staging (of the
// paths that exist) and a commit when something is staged, all under the
// workspace mutation lock; then the push, without it, when there is something to push.
shared::Result<GitSyncRunOutcome> run_git_sync(const GitWorkTree& tree, const GitSyncSection& settings,
                                               std::string_view remote_url);

// ---- The runtime state ----

struct GitSyncPorts {
  std::shared_ptr<const GitSyncSettingsSource> settings;
  GitCommandPreparer prepare_git;
  // Writes the status file.
  std::shared_ptr<const workspace::AtomicWriter> writer;
  // When set, waits out the idle delay of a save trigger in place of the
  // clock (tests); a save during the wait makes the timer wait again.
  std::function<void(std::chrono::minutes)> wait_idle_delay;
};

// A handle cloned freely; every copy shares one state. No operation waits for
// a run: a trigger records the request, starts a thread when needed and returns.
class GitSyncRuntimeState {
 public:
  // Takes the history of the status file when it reads; otherwise starts empty.
  GitSyncRuntimeState(std::filesystem::path workspace_root, GitSyncPorts ports);

  shared::Result<void> trigger(GitSyncTrigger trigger) const;
  shared::Result<GitSyncStatusSnapshot> snapshot() const;
  // Marks a save-idle run as pending and moves the one idle timer to one
  // delay from now, starting its thread when none runs.
  void schedule_save_idle(std::uint32_t idle_delay_minutes) const;
  // Starts the worker for the trigger, or leaves the trigger pending for the running one.
  shared::Result<void> enqueue_now(GitSyncTrigger trigger) const;
  // Ends the idle timer's wait without starting a run, as the process's exit
  // does; later saves no longer start one. A run in progress goes on.
  void stop_idle_timer() const;

  const std::filesystem::path& workspace_root() const noexcept { return workspace_root_; }

 private:
  struct Shared;
  static void run_worker(GitSyncRuntimeState state, GitSyncTrigger first);
  shared::Result<void> persist_current_status() const;
  void run_idle_timer() const;

  std::filesystem::path workspace_root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::sync
