#pragma once

// The program's own recent writes of notes and wiki pages, as the change
// reconciler asks after them: a file that still holds what the program wrote
// is its own save, not an outside edit.

#include <chrono>
#include <filesystem>

namespace qv::workspace {

class RecentWrites {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~RecentWrites() = default;
  // The file (an absolute path) as it is now, for a caller that does not have
  // the bytes it wrote: renews the window of an entry the file still matches,
  // drops an entry it no longer matches, and records the file when there is
  // no entry.
  virtual void register_current(const std::filesystem::path& path, Clock::time_point now) = 0;
  // True while the path's entry is within its window and the file still
  // matches what was written. A file that no longer matches ends the entry.
  virtual bool matches_recent_write(const std::filesystem::path& path, Clock::time_point now) = 0;
};

}  // namespace qv::workspace
