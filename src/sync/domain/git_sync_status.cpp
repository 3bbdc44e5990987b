/*
 * Maps each trigger to its text and back, with parsing comparing against the very texts the other
 * direction returns.
 */
#include "sync/domain/git_sync_status.hpp"

namespace qv::sync {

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
  // A new trigger must join this list too, or its text parses to none.
  for (const auto trigger : {GitSyncTrigger::DreamCompleted, GitSyncTrigger::SaveIdle, GitSyncTrigger::Manual}) {
    if (git_sync_trigger_text(trigger) == text) return trigger;
  }
  return std::nullopt;
}

}  // namespace qv::sync
