#include "sync/application/git_sync.hpp"

#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/git_remote_address.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/sqlite.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

constexpr std::string_view kRemoteRequired = "git_sync.remote_url is required when git sync is enabled";
constexpr std::size_t kMaxStoredErrorBytes = 500;
constexpr std::string_view kCommitAuthorName = "user.name=Quorvellin";
// A fixed local address: commits need one, and no real mailbox belongs to them.
constexpr std::string_view kCommitAuthorEmail = "user.email=quorvellin@localhost";
constexpr std::string_view kCommitMessage = "chore: sync Quorvellin data";

DomainError infrastructure(std::string message) {
  return DomainError::infrastructure(std::move(message));
}

std::string now_text() {
  return shared::Timestamp::now().to_json_string();
}

std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const auto& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += argument;
  }
  return joined;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// The first bytes of an error text, cut before a character that would not fit.
std::string stored_error_text(const DomainError& error) {
  std::string text = shared::mask_url_credentials(error.display());
  if (text.size() <= kMaxStoredErrorBytes) return text;
  std::size_t cut = kMaxStoredErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return shared::to_valid_utf8_lossy(text) + "...";
}

// ---- Status file ----

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::expected<GitSyncStatusSnapshot, std::string> status_from_json(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected("the status is not a JSON object");
  GitSyncStatusSnapshot status;
  const auto required_bool = [&](const char* key, bool& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end()) return fmt::format("missing field `{}`", key);
    if (!found->is_boolean()) return fmt::format("`{}` must be a boolean", key);
    into = found->get<bool>();
    return std::nullopt;
  };
  const auto optional_text = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return fmt::format("`{}` must be a string or null", key);
    into = found->get<std::string>();
    return std::nullopt;
  };
  for (const auto& [key, into] : {std::pair{"enabled", &status.enabled}, std::pair{"running", &status.running},
                                  std::pair{"pending", &status.pending}}) {
    if (auto problem = required_bool(key, *into)) return std::unexpected(std::move(*problem));
  }
  const auto branch = document.find("branch");
  if (branch == document.end()) return std::unexpected("missing field `branch`");
  if (!branch->is_string()) return std::unexpected("`branch` must be a string");
  status.branch = branch->get<std::string>();
  for (const auto& [key, into] :
       {std::pair{"remoteUrl", &status.remote_url}, std::pair{"lastSuccessAt", &status.last_success_at},
        std::pair{"lastAttemptAt", &status.last_attempt_at}, std::pair{"lastError", &status.last_error},
        std::pair{"lastCommitHash", &status.last_commit_hash}}) {
    if (auto problem = optional_text(key, *into)) return std::unexpected(std::move(*problem));
  }
  std::optional<std::string> trigger;
  if (auto problem = optional_text("lastTrigger", trigger)) return std::unexpected(std::move(*problem));
  if (trigger) {
    status.last_trigger = parse_git_sync_trigger(*trigger);
    if (!status.last_trigger) {
      return std::unexpected(
          fmt::format("unknown variant `{}`, expected one of `dream-completed`, `save-idle`, `manual`", *trigger));
    }
  }
  return status;
}

// ---- Git commands ----

// Starts git on the workspace's own repository (never one that our
// environment or working directory points at) and waits for it, capturing
// both outputs, at most for the deadline; then its process group is killed.
shared::ProcessResult<shared::ChildProcessOutput> execute_git(const GitWorkTree& tree,
                                                              const std::vector<std::string>& arguments,
                                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> full{"-C", tree.root.string(), "--git-dir", (tree.root / ".git").string()};
  full.insert(full.end(), arguments.begin(), arguments.end());
  auto command = tree.prepare_git(std::move(full));
  if (!command) return std::unexpected(std::move(command).error());
  command->working_directory = tree.root;
  // Nobody is there to answer a prompt; the allow-list also forces
  // GIT_TERMINAL_PROMPT=0, failing askpass programs and ssh in batch mode.
  command->environment = shared::ChildEnvironmentKind::Git;
  command->standard_input.reset();
  command->timeout = timeout;
  auto output = shared::run_child_process(*command);
  if (!output) return output;
  output->standard_output = shared::to_valid_utf8_lossy(output->standard_output);
  output->standard_error = shared::to_valid_utf8_lossy(output->standard_error);
  return output;
}

bool is_network_command(const std::vector<std::string>& arguments) {
  return !arguments.empty() && (arguments[0] == "push" || arguments[0] == "fetch");
}

std::chrono::milliseconds deadline_for(const GitWorkTree& tree, const std::vector<std::string>& arguments) {
  return is_network_command(arguments) ? tree.deadlines.network : tree.deadlines.local;
}

DomainError timeout_error(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  return infrastructure(fmt::format("git_sync.timeout: git {} did not finish within {} s and was stopped",
                                    join_arguments(arguments),
                                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

// execute_git for the commands whose exit status is read directly: a time-out is an error of its own.
Result<shared::ChildProcessOutput> execute_git_checked(const GitWorkTree& tree,
                                                       const std::vector<std::string>& arguments,
                                                       std::string_view start_failure) {
  const auto timeout = deadline_for(tree, arguments);
  auto output = execute_git(tree, arguments, timeout);
  if (!output) return std::unexpected(infrastructure(fmt::format("{}: {}", start_failure, output.error().message)));
  if (output->timed_out) return std::unexpected(timeout_error(arguments, timeout));
  return std::move(*output);
}

DomainError refused(std::string reason) {
  return DomainError::validation("git sync refuses to run: " + std::move(reason));
}

std::string trimmed(std::string_view text) {
  return std::string(shared::trim_white_space(text));
}

// The ahead count as an unsigned 32-bit number; a leading "+" is taken.
std::expected<std::uint32_t, std::string> parse_ahead_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

// What the status says when the remote has commits this workspace does not
// have: git's rejection is several lines naming the workspace's path, so the
// user gets what happened and what to do, and git's own words go to the log.
constexpr std::string_view kRemoteAheadCode = "git_sync.remote_ahead";
constexpr std::string_view kMergeUnfinishedCode = "git_sync.merge_unfinished";

DomainError remote_ahead(std::string_view branch) {
  return DomainError::validation(
      fmt::format("{}: the remote's branch '{}' has commits this workspace does not have; pull them with git in "
                  "the workspace folder, and the program takes the pulled changes in",
                  kRemoteAheadCode, branch));
}

// "--porcelain" makes each ref's result one stable line: a rejected update
// starts with "!" and says "[rejected]" with git's reason in parentheses.
bool push_was_rejected_for_missing_commits(std::string_view porcelain) {
  std::size_t start = 0;
  while (start < porcelain.size()) {
    auto end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    const auto line = porcelain.substr(start, end - start);
    if (line.starts_with("!\t") && line.find("[rejected]") != std::string_view::npos &&
        (line.find("fetch first") != std::string_view::npos || line.find("non-fast-forward") != std::string_view::npos))
      return true;
    start = end + 1;
  }
  return false;
}

Result<void> push_branch(const GitWorkTree& tree, const std::string& branch) {
  const std::vector<std::string> arguments{"push", "--porcelain", "-u", "--", "origin", branch};
  const auto output = QV_TRY(execute_git_checked(tree, arguments, "failed to execute git push"));
  if (output.exit_code == 0) return {};
  if (push_was_rejected_for_missing_commits(output.standard_output)) {
    shared::report(
        "[git-sync] the remote refused the push of '{}' because it has commits this workspace does not "
        "have; git said: {}{}",
        branch, shared::mask_url_credentials(output.standard_output),
        shared::mask_url_credentials(output.standard_error));
    return std::unexpected(remote_ahead(branch));
  }
  return std::unexpected(git_command_error(tree.root, {"push", "-u", "--", "origin", branch}, output));
}

// Every machine commits its own database snapshot, so a pull from another
// machine would stop on it as a binary conflict. The repository's own
// attributes and configuration (never a file of the workspace, never the
// user's configuration) make a merge keep this machine's copy: the next run
// replaces it with a fresh snapshot of the database, which has taken the
// pulled notes in by then.
constexpr std::string_view kSnapshotMergeDriver = "quorvellin-snapshot";

Result<void> ensure_snapshot_merge_rule(const GitWorkTree& tree) {
  const auto attributes = tree.root / ".git" / "info" / "attributes";
  const auto rule = fmt::format("/.system/git-sync/quorvellin.db merge={}", kSnapshotMergeDriver);
  auto existing = shared::read_file_bytes(attributes);
  std::string text = existing ? std::move(*existing) : std::string();
  bool present = false;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (trimmed(std::string_view(text).substr(start, end - start)) == rule) present = true;
    start = end + 1;
  }
  if (!present) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += rule + '\n';
    std::error_code error;
    fs::create_directories(attributes.parent_path(), error);
    std::ofstream out(attributes, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (error || !out) {
      return std::unexpected(infrastructure(fmt::format("failed to write git attributes {}: {}", attributes.string(),
                                                        error ? shared::system_error_text(error) : "write failed")));
    }
  }
  const auto key = fmt::format("merge.{}.driver", kSnapshotMergeDriver);
  const auto current = QV_TRY(execute_git_checked(tree, {"config", "--get", key}, "failed to execute git config"));
  if (current.exit_code != 0 || trimmed(current.standard_output) != "true") {
    QV_TRY(run_git(
        tree, {"config", fmt::format("merge.{}.name", kSnapshotMergeDriver), "keep this machine's database snapshot"}));
    QV_TRY(run_git(tree, {"config", key, "true"}));
  }
  return {};
}

// A pull whose merge (or rebase) stopped on a conflict: staging now would
// commit the conflict markers, so the run waits until the user finished it.
Result<void> ensure_no_unfinished_merge(const GitWorkTree& tree) {
  if (path_exists(tree.root / ".git" / "MERGE_HEAD")) {
    return std::unexpected(DomainError::validation(
        fmt::format("{}: a merge is unfinished in the workspace folder; resolve its conflicts and commit it with git "
                    "(or abort it), then sync again",
                    kMergeUnfinishedCode)));
  }
  for (const char* directory : {"rebase-merge", "rebase-apply"}) {
    if (path_exists(tree.root / ".git" / directory)) {
      return std::unexpected(DomainError::validation(
          fmt::format("{}: a rebase is unfinished in the workspace folder; finish it with git (or abort it), then "
                      "sync again",
                      kMergeUnfinishedCode)));
    }
  }
  return {};
}

}  // namespace

std::string_view git_sync_trigger_text(GitSyncTrigger trigger) {
  switch (trigger) {
    case GitSyncTrigger::DreamCompleted:
      return "dream-completed";
    case GitSyncTrigger::SaveIdle:
      return "save-idle";
    case GitSyncTrigger::Manual:
      return "manual";
  }
  return "manual";
}

std::optional<GitSyncTrigger> parse_git_sync_trigger(std::string_view text) {
  for (const auto trigger : {GitSyncTrigger::DreamCompleted, GitSyncTrigger::SaveIdle, GitSyncTrigger::Manual}) {
    if (git_sync_trigger_text(trigger) == text) return trigger;
  }
  return std::nullopt;
}

fs::path git_sync_status_file(const fs::path& workspace_root) {
  return workspace_root / ".system" / "git-sync-status.json";
}

nlohmann::ordered_json git_sync_status_json(const GitSyncStatusSnapshot& snapshot) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["enabled"] = snapshot.enabled;
  document["running"] = snapshot.running;
  document["pending"] = snapshot.pending;
  document["remoteUrl"] = optional_json(snapshot.remote_url);
  document["branch"] = snapshot.branch;
  document["lastSuccessAt"] = optional_json(snapshot.last_success_at);
  document["lastAttemptAt"] = optional_json(snapshot.last_attempt_at);
  document["lastError"] = optional_json(snapshot.last_error);
  document["lastTrigger"] = snapshot.last_trigger
                                ? nlohmann::ordered_json(git_sync_trigger_text(*snapshot.last_trigger))
                                : nlohmann::ordered_json(nullptr);
  document["lastCommitHash"] = optional_json(snapshot.last_commit_hash);
  return document;
}

std::string git_sync_status_text(const GitSyncStatusSnapshot& snapshot) {
  return git_sync_status_json(snapshot).dump(2);
}

Result<GitSyncStatusSnapshot> read_git_sync_status(const fs::path& workspace_root) {
  const auto path = git_sync_status_file(workspace_root);
  auto bytes = shared::read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(infrastructure(
        fmt::format("failed to read git sync status {}: {}", path.string(), shared::system_error_text(bytes.error()))));
  }
  auto document = shared::parse_json(*bytes);
  auto status = document ? status_from_json(*document) : std::unexpected(std::move(document).error());
  if (!status) {
    return std::unexpected(
        infrastructure(fmt::format("failed to parse git sync status {}: {}", path.string(), status.error())));
  }
  return std::move(*status);
}

Result<void> persist_status(const workspace::AtomicWriter& writer, const fs::path& workspace_root,
                            const GitSyncStatusSnapshot& snapshot) {
  const auto path = git_sync_status_file(workspace_root);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(infrastructure(fmt::format("failed to create git sync status directory {}: {}",
                                                      path.parent_path().string(), shared::system_error_text(error))));
  }
  std::string text;
  try {
    text = git_sync_status_text(snapshot);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(infrastructure(fmt::format("failed to serialize git sync status: {}", failure.what())));
  }
  // A reader (the next start) sees the old status or the new one, never half of one.
  if (auto written = writer.write_bytes(path, text); !written) {
    return std::unexpected(infrastructure(
        fmt::format("failed to write git sync status {}: {}", path.string(), written.error().message())));
  }
  return {};
}

// ---- One sync run ----

fs::path git_sync_snapshot_file(const fs::path& workspace_root) {
  return workspace_root / ".system" / "git-sync" / "quorvellin.db";
}

Result<void> prepare_sqlite_snapshot(const fs::path& workspace_root) {
  const auto database = workspace_root / ".system" / "quorvellin.db";
  if (!path_exists(database)) return {};
  const auto snapshot = git_sync_snapshot_file(workspace_root);
  std::error_code error;
  fs::create_directories(snapshot.parent_path(), error);
  if (error) {
    return std::unexpected(
        infrastructure(fmt::format("failed to create git sync snapshot directory {}: {}",
                                   snapshot.parent_path().string(), shared::system_error_text(error))));
  }
  if (path_exists(snapshot)) {
    fs::remove(snapshot, error);
    if (error) {
      return std::unexpected(infrastructure(fmt::format("failed to replace sqlite git sync snapshot {}: {}",
                                                        snapshot.string(), shared::system_error_text(error))));
    }
  }
  namespace sqlite = shared::sqlite;
  auto connection =
      QV_TRY(sqlite::with_context(sqlite::Connection::open(database, sqlite::Connection::default_open_flags()),
                                  "failed to open sqlite database for git sync snapshot {}", database.string()));
  QV_TRY(
      sqlite::with_context(connection.set_busy_timeout(5000), "failed to configure sqlite git sync snapshot timeout"));
  auto vacuum = [&]() -> sqlite::SqlResult<void> {
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement) return std::unexpected(std::move(statement).error());
    if (auto bound = statement->bind(1, snapshot.string()); !bound) return bound;
    if (auto done = statement->execute(); !done) return std::unexpected(std::move(done).error());
    return {};
  };
  QV_TRY(sqlite::with_context(vacuum(), "failed to create sqlite git sync snapshot {}", snapshot.string()));
  return {};
}

Result<std::string> run_git(const GitWorkTree& tree, const std::vector<std::string>& arguments) {
  auto output =
      QV_TRY(execute_git_checked(tree, arguments, fmt::format("failed to execute git {}", join_arguments(arguments))));
  if (output.exit_code != 0) return std::unexpected(git_command_error(tree.root, arguments, output));
  return std::move(output.standard_output);
}

DomainError git_command_error(const fs::path& workspace_root, const std::vector<std::string>& arguments,
                              const shared::ChildProcessOutput& output) {
  std::string detail = trimmed(output.standard_error);
  if (detail.empty()) detail = trimmed(output.standard_output);
  if (detail.empty()) detail = "no command output";
  return infrastructure(fmt::format("git {} failed in {}: {}", join_arguments(arguments), workspace_root.string(),
                                    shared::mask_url_credentials(detail)));
}

namespace {

Result<std::optional<std::string>> upstream_branch(const GitWorkTree& tree) {
  const auto output = QV_TRY(execute_git_checked(tree, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"},
                                                 "failed to execute git rev-parse"));
  if (output.exit_code != 0) return std::nullopt;
  return trimmed(output.standard_output);
}

Result<bool> local_ref_exists(const GitWorkTree& tree, const std::string& ref) {
  const auto output =
      QV_TRY(execute_git_checked(tree, {"rev-parse", "--verify", "--quiet", ref}, "failed to execute git rev-parse"));
  return output.exit_code == 0;
}

}  // namespace

Result<void> ensure_git_repository(const GitWorkTree& tree, const GitSyncSection& settings,
                                   std::string_view remote_url) {
  const auto git_directory = tree.root / ".git";
  std::error_code error;
  const auto status = fs::symlink_status(git_directory, error);
  const auto branch_ref = "refs/heads/" + settings.branch;
  if (!fs::exists(status)) {
    QV_TRY(run_git(tree, {"init"}));
    // A new repository starts on the configured branch, whatever git's default is.
    QV_TRY(run_git(tree, {"symbolic-ref", "HEAD", branch_ref}));
  } else if (!fs::is_directory(status)) {
    return std::unexpected(refused(fmt::format("'{}' is not a directory", git_directory.string())));
  }
  // The repository's configuration could still name another working tree.
  const auto top = trimmed(QV_TRY(run_git(tree, {"rev-parse", "--show-toplevel"})));
  const auto root = fs::weakly_canonical(tree.root, error);
  if (error || fs::weakly_canonical(fs::path(top), error) != root) {
    return std::unexpected(
        refused(fmt::format("the repository's working tree is '{}', not the workspace '{}'", top, tree.root.string())));
  }
  QV_TRY(ensure_no_unfinished_merge(tree));
  QV_TRY(ensure_snapshot_merge_rule(tree));
  // The branch is never moved or reset: only an unborn HEAD may be pointed at it.
  const auto head =
      QV_TRY(execute_git_checked(tree, {"symbolic-ref", "--quiet", "HEAD"}, "failed to execute git symbolic-ref"));
  if (head.exit_code != 0) {
    return std::unexpected(refused(fmt::format("HEAD is detached; check out branch '{}' to sync it", settings.branch)));
  }
  const auto current = trimmed(head.standard_output);
  if (current != branch_ref) {
    const bool unborn = !QV_TRY(local_ref_exists(tree, "HEAD"));
    if (!unborn || QV_TRY(local_ref_exists(tree, branch_ref))) {
      std::string_view shown = current;
      if (shown.starts_with("refs/heads/")) shown.remove_prefix(11);
      return std::unexpected(
          refused(fmt::format("branch '{}' is checked out, not the configured branch '{}'", shown, settings.branch)));
    }
    QV_TRY(run_git(tree, {"symbolic-ref", "HEAD", branch_ref}));
  }
  auto origin = run_git(tree, {"remote", "get-url", "origin"});
  if (!origin) {
    QV_TRY(run_git(tree, {"remote", "add", "--", "origin", std::string(remote_url)}));
    return {};
  }
  const auto reported = trimmed(*origin);
  if (reported != remote_url) {
    // The remote is the user's to change; a password git holds for it stays out of the message.
    return std::unexpected(DomainError::validation(fmt::format("git remote origin is `{}`, but settings specify `{}`",
                                                               shared::mask_url_credentials(reported),
                                                               shared::mask_url_credentials(remote_url))));
  }
  return {};
}

Result<void> stage_git_sync_targets(const GitWorkTree& tree) {
  // A path that does not exist would fail the whole "git add" of every run.
  std::vector<std::string> arguments{"add", "--"};
  for (const char* path : {"notes", "wiki", ".system/config.yaml", "SCHEMA.md", "config.yaml", "schema.md",
                           ".system/git-sync/quorvellin.db"}) {
    if (path_exists(tree.root / path)) arguments.emplace_back(path);
  }
  if (arguments.size() == 2) return {};
  QV_TRY(run_git(tree, arguments));
  return {};
}

namespace {

Result<void> ensure_branch_not_behind(const GitWorkTree& tree, const GitSyncSection& settings) {
  if (!QV_TRY(head_commit_hash(tree))) return {};
  const auto upstream = QV_TRY(upstream_branch(tree));
  if (!upstream) return {};
  const auto count_text = QV_TRY(run_git(tree, {"rev-list", "--count", "HEAD..@{u}"}));
  const auto behind = parse_ahead_count(trimmed(count_text));
  if (!behind)
    return std::unexpected(infrastructure(fmt::format("failed to parse git behind count: {}", behind.error())));
  if (*behind > 0) {
    shared::report("[git-sync] branch '{}' is behind its upstream '{}' by {} commit(s)", settings.branch, *upstream,
                   *behind);
    return std::unexpected(remote_ahead(settings.branch));
  }
  return {};
}

}  // namespace

Result<bool> git_diff_cached_is_empty(const GitWorkTree& tree) {
  const auto output =
      QV_TRY(execute_git_checked(tree, {"diff", "--cached", "--quiet", "--exit-code"}, "failed to execute git diff"));
  if (output.exit_code == 0) return true;
  if (output.exit_code == 1) return false;
  return std::unexpected(git_command_error(tree.root, {"diff", "--cached", "--quiet"}, output));
}

Result<std::optional<std::string>> head_commit_hash(const GitWorkTree& tree) {
  const std::vector<std::string> arguments{"rev-parse", "--verify", "HEAD"};
  const auto output = QV_TRY(execute_git_checked(tree, arguments, "failed to execute git rev-parse HEAD"));
  if (output.exit_code == 0) return trimmed(output.standard_output);
  const auto& error = output.standard_error;
  if (error.find("Needed a single revision") != std::string::npos ||
      error.find("unknown revision") != std::string::npos) {
    return std::nullopt;
  }
  return std::unexpected(git_command_error(tree.root, arguments, output));
}

Result<bool> local_branch_needs_push(const GitWorkTree& tree) {
  if (!QV_TRY(head_commit_hash(tree))) return false;
  if (!QV_TRY(upstream_branch(tree))) return true;
  const auto count_text = QV_TRY(run_git(tree, {"rev-list", "--count", "@{u}..HEAD"}));
  const auto count = parse_ahead_count(trimmed(count_text));
  if (!count) return std::unexpected(infrastructure(fmt::format("failed to parse git ahead count: {}", count.error())));
  return *count > 0;
}

Result<GitSyncRunOutcome> run_git_sync(const GitWorkTree& tree, const GitSyncSection& settings,
                                       std::string_view remote_url) {
  // The local steps under the workspace lock; the push, which waits on the
  // network, without it, so saves go on meanwhile. Only the one git sync
  // worker pushes, and the push reads nothing the program writes.
  struct ToPush {
    std::string commit_hash;
  };
  // The settings refuse such an address on save; one written into the file by
  // hand must not reach git either (an option, or an ssh host that is one).
  if (auto refusal = shared::git_remote_address_refusal(remote_url)) {
    return std::unexpected(DomainError::validation("git_sync.remote_url " + *refusal));
  }
  auto local = shared::with_workspace_mutation_lock([&]() -> Result<std::optional<ToPush>> {
    QV_TRY(prepare_sqlite_snapshot(tree.root));
    QV_TRY(ensure_git_repository(tree, settings, remote_url));
    QV_TRY(ensure_branch_not_behind(tree, settings));
    QV_TRY(stage_git_sync_targets(tree));
    if (QV_TRY(git_diff_cached_is_empty(tree))) {
      if (!QV_TRY(local_branch_needs_push(tree))) return std::nullopt;
      auto head = QV_TRY(head_commit_hash(tree));
      return ToPush{head ? std::move(*head) : std::string("HEAD")};
    }
    QV_TRY(run_git(tree, {"-c", std::string(kCommitAuthorName), "-c", std::string(kCommitAuthorEmail), "commit", "-m",
                          std::string(kCommitMessage)}));
    return ToPush{trimmed(QV_TRY(run_git(tree, {"rev-parse", "HEAD"})))};
  });
  if (!local) return std::unexpected(std::move(local).error());
  if (!*local) return GitSyncUpToDate{};
  QV_TRY(push_branch(tree, settings.branch));
  return GitSyncPushed{std::move((*local)->commit_hash)};
}

// ---- The runtime state ----

struct GitSyncRuntimeState::Shared {
  explicit Shared(GitSyncPorts p) : ports(std::move(p)) {}

  const GitSyncPorts ports;
  shared::Mutex mutex;
  std::optional<std::string> last_success_at GUARDED_BY(mutex);
  std::optional<std::string> last_attempt_at GUARDED_BY(mutex);
  std::optional<std::string> last_error GUARDED_BY(mutex);
  std::optional<std::string> last_commit_hash GUARDED_BY(mutex);
  std::uint64_t save_idle_generation GUARDED_BY(mutex) = 0;
  // The one idle timer: when the last save's delay ends, and whether its thread runs.
  std::optional<std::chrono::steady_clock::time_point> idle_due GUARDED_BY(mutex);
  std::uint32_t idle_delay_minutes GUARDED_BY(mutex) = 0;
  bool idle_timer_running GUARDED_BY(mutex) = false;
  bool idle_timer_stopped GUARDED_BY(mutex) = false;
  shared::ConditionVariable idle_changed;
  bool running GUARDED_BY(mutex) = false;
  std::optional<GitSyncTrigger> pending_trigger GUARDED_BY(mutex);
  std::optional<GitSyncTrigger> last_trigger GUARDED_BY(mutex);
};

GitSyncRuntimeState::GitSyncRuntimeState(fs::path workspace_root, GitSyncPorts ports)
    : workspace_root_(std::move(workspace_root)) {
  shared_ = std::make_shared<Shared>(std::move(ports));
  // A missing or unreadable status file only means no history; it is replaced at the next write.
  auto stored = read_git_sync_status(workspace_root_);
  if (!stored) return;
  const shared::MutexLock lock(shared_->mutex);
  shared_->last_success_at = std::move(stored->last_success_at);
  shared_->last_attempt_at = std::move(stored->last_attempt_at);
  shared_->last_error = std::move(stored->last_error);
  shared_->last_commit_hash = std::move(stored->last_commit_hash);
  shared_->last_trigger = stored->last_trigger;
}

Result<void> GitSyncRuntimeState::trigger(GitSyncTrigger trigger) const {
  const auto& settings = *shared_->ports.settings;
  // Validation comes before the enabled test, so a broken section fails every trigger.
  const auto section = QV_TRY(settings.validate(QV_TRY(settings.load())));
  if (!section.enabled) {
    {
      const shared::MutexLock lock(shared_->mutex);
      shared_->pending_trigger.reset();
      shared_->last_error.reset();
    }
    GitSyncStatusSnapshot blank;
    blank.remote_url =
        section.remote_url ? std::optional(shared::mask_url_credentials(*section.remote_url)) : std::nullopt;
    blank.branch = section.branch;
    return persist_status(*shared_->ports.writer, workspace_root_, blank);
  }
  switch (trigger) {
    case GitSyncTrigger::DreamCompleted:
      if (section.auto_push_on_dream) return enqueue_now(trigger);
      return {};
    case GitSyncTrigger::SaveIdle:
      if (section.auto_push_on_save_idle) schedule_save_idle(section.idle_delay_minutes);
      return {};
    case GitSyncTrigger::Manual:
      return enqueue_now(trigger);
  }
  return {};
}

void GitSyncRuntimeState::stop_idle_timer() const {
  {
    const shared::MutexLock lock(shared_->mutex);
    shared_->idle_timer_stopped = true;
  }
  shared_->idle_changed.notify_all();
}

void GitSyncRuntimeState::schedule_save_idle(std::uint32_t idle_delay_minutes) const {
  bool start_timer = false;
  {
    const shared::MutexLock lock(shared_->mutex);
    if (shared_->idle_timer_stopped) {
      shared_->pending_trigger = GitSyncTrigger::SaveIdle;
      return;
    }
    if (shared_->save_idle_generation < std::numeric_limits<std::uint64_t>::max()) ++shared_->save_idle_generation;
    shared_->pending_trigger = GitSyncTrigger::SaveIdle;
    // A later save moves the one timer forward instead of starting another.
    shared_->idle_due = std::chrono::steady_clock::now() + std::chrono::minutes(idle_delay_minutes);
    shared_->idle_delay_minutes = idle_delay_minutes;
    start_timer = !shared_->idle_timer_running;
    shared_->idle_timer_running = true;
  }
  shared_->idle_changed.notify_all();
  if (!start_timer) return;
  try {
    shared::spawn_detached("git-sync-idle", [state = *this] { state.run_idle_timer(); });
  } catch (const std::system_error& failure) {
    {
      const shared::MutexLock lock(shared_->mutex);
      shared_->idle_timer_running = false;
    }
    // Without a timer the save is still committed by the next run of any trigger.
    shared::report("[git-sync] failed to start idle timer: {}", failure.what());
  }
}

void GitSyncRuntimeState::run_idle_timer() const {
  auto& shared = *shared_;
  // At exit the wait ends at once and no run is started.
  const auto stop = shared::background_stop_token();
  const std::stop_callback wake(stop, [&shared] {
    const shared::MutexLock lock(shared.mutex);
    shared.idle_changed.notify_all();
  });
  shared::MutexLock lock(shared.mutex);
  for (;;) {
    if (!shared.idle_due || stop.stop_requested() || shared.idle_timer_stopped) break;
    const auto due = *shared.idle_due;
    const auto generation = shared.save_idle_generation;
    bool fire = false;
    if (shared.ports.wait_idle_delay) {
      const auto delay = std::chrono::minutes(shared.idle_delay_minutes);
      lock.unlock();
      shared.ports.wait_idle_delay(delay);
      lock.lock();
      fire = shared.save_idle_generation == generation;
    } else {
      const auto ended = [&]() REQUIRES(shared.mutex) { return stop.stop_requested() || shared.idle_timer_stopped; };
      shared.idle_changed.wait_until(lock, due,
                                     [&]() REQUIRES(shared.mutex) { return shared.idle_due != due || ended(); });
      fire = shared.idle_due == due && std::chrono::steady_clock::now() >= due && !ended();
    }
    if (!fire) continue;
    shared.idle_due.reset();
    shared.idle_timer_running = false;
    lock.unlock();
    (void)enqueue_now(GitSyncTrigger::SaveIdle);
    return;
  }
  shared.idle_timer_running = false;
}

Result<void> GitSyncRuntimeState::enqueue_now(GitSyncTrigger trigger) const {
  {
    const shared::MutexLock lock(shared_->mutex);
    if (shared_->running) {
      shared_->pending_trigger = trigger;
      return {};
    }
    shared_->running = true;
    shared_->pending_trigger.reset();
    shared_->last_attempt_at = now_text();
    shared_->last_trigger = trigger;
  }
  // Without a worker the running mark is undone, so that later triggers still start runs.
  const auto undo_running = [this] {
    const shared::MutexLock lock(shared_->mutex);
    shared_->running = false;
  };
  auto started = persist_current_status();
  if (!started) {
    undo_running();
    return started;
  }
  try {
    shared::spawn_detached("git-sync", [state = *this, trigger] { run_worker(state, trigger); });
  } catch (const std::system_error& failure) {
    undo_running();
    return std::unexpected(infrastructure(fmt::format("failed to start git sync worker: {}", failure.what())));
  }
  return {};
}

void GitSyncRuntimeState::run_worker(GitSyncRuntimeState state, GitSyncTrigger first) {
  auto& shared = *state.shared_;
  const GitWorkTree tree{state.workspace_root_, shared.ports.prepare_git};
  std::optional<GitSyncTrigger> trigger = first;
  while (trigger) {
    // The settings are read again for every run, so a change made between runs counts.
    auto outcome = [&]() -> Result<std::optional<GitSyncRunOutcome>> {
      const auto& settings = *shared.ports.settings;
      const auto section = QV_TRY(settings.validate(QV_TRY(settings.load())));
      const bool wanted =
          section.enabled && (*trigger == GitSyncTrigger::Manual ||
                              (*trigger == GitSyncTrigger::DreamCompleted && section.auto_push_on_dream) ||
                              (*trigger == GitSyncTrigger::SaveIdle && section.auto_push_on_save_idle));
      if (!wanted) return std::nullopt;
      if (!section.remote_url) return std::unexpected(DomainError::validation(std::string(kRemoteRequired)));
      return QV_TRY(run_git_sync(tree, section, *section.remote_url));
    }();
    {
      const shared::MutexLock lock(shared.mutex);
      if (!outcome) {
        shared.last_error = stored_error_text(outcome.error());
      } else {
        shared.last_error.reset();
        if (*outcome) {
          shared.last_success_at = now_text();
          if (const auto* pushed = std::get_if<GitSyncPushed>(&**outcome))
            shared.last_commit_hash = pushed->commit_hash;
        }
      }
      trigger = std::exchange(shared.pending_trigger, std::nullopt);
      // At exit a pending run is left for the next start's first trigger.
      if (shared::background_stop_token().stop_requested()) trigger.reset();
      if (!trigger) {
        shared.running = false;
      } else {
        shared.last_attempt_at = now_text();
        shared.last_trigger = trigger;
      }
    }
    // The status file is a display cache: a failed write here loses nothing the next write does not restore.
    (void)state.persist_current_status();
  }
}

Result<void> GitSyncRuntimeState::persist_current_status() const {
  return persist_status(*shared_->ports.writer, workspace_root_, QV_TRY(snapshot()));
}

Result<GitSyncStatusSnapshot> GitSyncRuntimeState::snapshot() const {
  const auto section = QV_TRY(shared_->ports.settings->load());
  GitSyncStatusSnapshot status;
  status.enabled = section.enabled;
  status.remote_url =
      section.remote_url ? std::optional(shared::mask_url_credentials(*section.remote_url)) : std::nullopt;
  status.branch = section.branch;
  const shared::MutexLock lock(shared_->mutex);
  status.running = shared_->running;
  status.pending = shared_->pending_trigger.has_value();
  status.last_success_at = shared_->last_success_at;
  status.last_attempt_at = shared_->last_attempt_at;
  status.last_error = shared_->last_error;
  status.last_commit_hash = shared_->last_commit_hash;
  status.last_trigger = shared_->last_trigger;
  return status;
}

}  // namespace qv::sync
