#pragma once

// What git sync reports of its runs: why the last run was asked for, when runs
// were tried and succeeded, the last error and commit, and whether one runs or
// waits. The status is kept between starts by a store behind a port.

#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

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

// Where the status outlives the process. A write replaces the whole status,
// and a reader sees the old status or the new one, never half of one.
class GitSyncStatusStore {
 public:
  virtual ~GitSyncStatusStore() = default;
  virtual shared::Result<GitSyncStatusSnapshot> read() const = 0;
  virtual shared::Result<void> write(const GitSyncStatusSnapshot& snapshot) const = 0;
};

}  // namespace qv::sync
