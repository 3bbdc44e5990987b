#pragma once

// What git sync needs of the world around it: of the settings, which live in
// an area built on this one, the git section and the checks a sync runs it
// through; of the database, a copy to commit; of git, the steps of one run on
// the workspace's repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/domain/result.hpp"

namespace qv::sync {

// The settings' git section, field for field.
struct GitSyncSection {
  bool enabled = false;
  std::optional<std::string> remote_url;
  std::string branch = "main";
  bool auto_push_on_dream = true;
  bool auto_push_on_save_idle = true;
  std::uint32_t idle_delay_minutes = 10;
  friend bool operator==(const GitSyncSection&, const GitSyncSection&) = default;
};

class GitSyncSettingsSource {
 public:
  virtual ~GitSyncSettingsSource() = default;
  // A copy of the current section as it is stored, unchecked.
  virtual shared::Result<GitSyncSection> load() const = 0;
  // The section trimmed and checked for a sync: a branch git accepts, a delay
  // in range, a remote when enabled and no password in the remote.
  virtual shared::Result<GitSyncSection> validate(GitSyncSection section) const = 0;
};

// A copy of the live database, refreshed before every run, that the run
// commits in place of the live file (which changes while the program runs).
class GitSyncDatabaseSnapshot {
 public:
  virtual ~GitSyncDatabaseSnapshot() = default;
  // Replaces the copy with the database as it is now; nothing when there is no database yet.
  virtual shared::Result<void> refresh() const = 0;
};

// The workspace root as a git repository, step by step as one run goes.
class GitSyncRepository {
 public:
  virtual ~GitSyncRepository() = default;
  // A repository of the workspace root itself, on the configured branch, whose
  // origin is the configured remote. A new repository starts on the branch; an
  // existing one is refused (Validation "git sync refuses to run: ...") when
  // HEAD is detached, another branch is checked out, or the working tree is
  // not the root. No branch is ever moved or reset.
  virtual shared::Result<void> ensure_repository(const GitSyncSection& settings, std::string_view remote_url) const = 0;
  // Fails with "git_sync.remote_ahead" when the branch is behind its upstream.
  virtual shared::Result<void> ensure_branch_not_behind(const GitSyncSection& settings) const = 0;
  // Stages the synced paths that exist.
  virtual shared::Result<void> stage_targets() const = 0;
  virtual shared::Result<bool> staged_changes_empty() const = 0;
  // Whether the branch has commits its upstream lacks (or no upstream yet).
  virtual shared::Result<bool> needs_push() const = 0;
  // None while the branch has no commit.
  virtual shared::Result<std::optional<std::string>> head_commit_hash() const = 0;
  // Commits what is staged; the new commit's hash.
  virtual shared::Result<std::string> commit() const = 0;
  virtual shared::Result<void> push(const std::string& branch) const = 0;
};

struct GitSyncUpToDate {
  friend bool operator==(const GitSyncUpToDate&, const GitSyncUpToDate&) = default;
};
struct GitSyncPushed {
  std::string commit_hash;
  friend bool operator==(const GitSyncPushed&, const GitSyncPushed&) = default;
};
using GitSyncRunOutcome = std::variant<GitSyncUpToDate, GitSyncPushed>;

}  // namespace qv::sync
