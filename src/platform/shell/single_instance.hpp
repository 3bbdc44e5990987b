#pragma once

#include <filesystem>
#include <memory>

#include "shared/domain/result.hpp"

namespace qv::platform {

// One running program per user. The first launch holds an advisory lock on a
// file in the per-user directory for as long as it runs and listens on a named
// pipe beside it; a later launch finds the lock taken, writes one byte into
// the pipe (which brings the first window forward) and ends. The key is the
// directory, so programs started with different home directories (the tests)
// run side by side. Both descriptors are closed on exec, so a restart of the
// process takes the lock again.
class SingleInstance {
 public:
  enum class Role { First, Later };

  // Creates the directory when it is missing and tries the lock without waiting.
  static shared::Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& directory);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const noexcept { return role_; }

  // A later launch: asks the first one to bring its window forward.
  shared::Result<void> wake_first() const;

  // The first launch: readable when a later launch asked for the window;
  // drain_wake_requests empties it again.
  int wake_fd() const noexcept { return pipe_fd_; }
  void drain_wake_requests() const;

 private:
  SingleInstance(Role role, std::filesystem::path directory, int lock_fd, int pipe_fd)
      : role_(role), directory_(std::move(directory)), lock_fd_(lock_fd), pipe_fd_(pipe_fd) {}

  Role role_;
  std::filesystem::path directory_;
  int lock_fd_ = -1;
  int pipe_fd_ = -1;
};

}  // namespace qv::platform
