#pragma once

// What git sync needs of the settings, which live in an area built on this
// one: the git section, and the checks a sync runs it through.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qv::sync
