#pragma once

// The workspace's git repository driven through the `git` executable: each
// step of a sync run is one or a few git child processes on the workspace's
// own repository, with a deadline each.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/child_process.hpp"
#include "sync/domain/git_sync_port.hpp"

namespace qv::sync {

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

// The steps of GitSyncRepository on a work tree, one by one.
shared::Result<void> ensure_git_repository(const GitWorkTree& tree, const GitSyncSection& settings,
                                           std::string_view remote_url);
shared::Result<void> ensure_branch_not_behind(const GitWorkTree& tree, const GitSyncSection& settings);
shared::Result<void> stage_git_sync_targets(const GitWorkTree& tree);
shared::Result<bool> git_diff_cached_is_empty(const GitWorkTree& tree);
shared::Result<bool> local_branch_needs_push(const GitWorkTree& tree);
// None while the branch has no commit.
shared::Result<std::optional<std::string>> head_commit_hash(const GitWorkTree& tree);
shared::Result<std::string> commit_staged_changes(const GitWorkTree& tree);
shared::Result<void> push_branch(const GitWorkTree& tree, const std::string& branch);
// Standard output of a git command that exited with 0.
shared::Result<std::string> run_git(const GitWorkTree& tree, const std::vector<std::string>& arguments);
shared::DomainError git_command_error(const std::filesystem::path& workspace_root,
                                      const std::vector<std::string>& arguments,
                                      const shared::ChildProcessOutput& output);

class GitCommandRepository final : public GitSyncRepository {
 public:
  explicit GitCommandRepository(GitWorkTree tree) : tree_(std::move(tree)) {}

  shared::Result<void> ensure_repository(const GitSyncSection& settings, std::string_view remote_url) const override {
    return ensure_git_repository(tree_, settings, remote_url);
  }
  shared::Result<void> ensure_branch_not_behind(const GitSyncSection& settings) const override {
    return sync::ensure_branch_not_behind(tree_, settings);
  }
  shared::Result<void> stage_targets() const override { return stage_git_sync_targets(tree_); }
  shared::Result<bool> staged_changes_empty() const override { return git_diff_cached_is_empty(tree_); }
  shared::Result<bool> needs_push() const override { return local_branch_needs_push(tree_); }
  shared::Result<std::optional<std::string>> head_commit_hash() const override { return sync::head_commit_hash(tree_); }
  shared::Result<std::string> commit() const override { return commit_staged_changes(tree_); }
  shared::Result<void> push(const std::string& branch) const override { return push_branch(tree_, branch); }

 private:
  GitWorkTree tree_;
};

}  // namespace qv::sync
