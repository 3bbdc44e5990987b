#include "sync/infrastructure/git_command_repository.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

constexpr std::string_view kCommitAuthorName = "user.name=Quorvellin";
// A fixed local address: commits need one, and no real mailbox belongs to them.
constexpr std::string_view kCommitAuthorEmail = "user.email=quorvellin@localhost";
constexpr std::string_view kCommitMessage = "chore: sync Quorvellin data";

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
  return DomainError::infrastructure(fmt::format("git_sync.timeout: git {} did not finish within {} s and was stopped",
                                                 join_arguments(arguments),
                                                 std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

// execute_git for the commands whose exit status is read directly: a time-out is an error of its own.
Result<shared::ChildProcessOutput> execute_git_checked(const GitWorkTree& tree,
                                                       const std::vector<std::string>& arguments,
                                                       std::string_view start_failure) {
  const auto timeout = deadline_for(tree, arguments);
  auto output = execute_git(tree, arguments, timeout);
  if (!output)
    return std::unexpected(DomainError::infrastructure(fmt::format("{}: {}", start_failure, output.error().message)));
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
      return std::unexpected(
          DomainError::infrastructure(fmt::format("failed to write git attributes {}: {}", attributes.string(),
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
  return DomainError::infrastructure(fmt::format("git {} failed in {}: {}", join_arguments(arguments),
                                                 workspace_root.string(), shared::mask_url_credentials(detail)));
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

Result<void> ensure_branch_not_behind(const GitWorkTree& tree, const GitSyncSection& settings) {
  if (!QV_TRY(head_commit_hash(tree))) return {};
  const auto upstream = QV_TRY(upstream_branch(tree));
  if (!upstream) return {};
  const auto count_text = QV_TRY(run_git(tree, {"rev-list", "--count", "HEAD..@{u}"}));
  const auto behind = parse_ahead_count(trimmed(count_text));
  if (!behind)
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse git behind count: {}", behind.error())));
  if (*behind > 0) {
    shared::report("[git-sync] branch '{}' is behind its upstream '{}' by {} commit(s)", settings.branch, *upstream,
                   *behind);
    return std::unexpected(remote_ahead(settings.branch));
  }
  return {};
}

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
  if (!count)
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse git ahead count: {}", count.error())));
  return *count > 0;
}

Result<std::string> commit_staged_changes(const GitWorkTree& tree) {
  QV_TRY(run_git(tree, {"-c", std::string(kCommitAuthorName), "-c", std::string(kCommitAuthorEmail), "commit", "-m",
                        std::string(kCommitMessage)}));
  return trimmed(QV_TRY(run_git(tree, {"rev-parse", "HEAD"})));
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

}  // namespace qv::sync
