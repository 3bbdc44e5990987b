#pragma once

// The program's own recent writes of notes and wiki pages. The change watcher
// reports them like any other change; the reconciler asks here whether the
// file still holds what the program wrote, and skips it only then, so that an
// edit another program makes right after a save is still taken in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/mutex.hpp"
#include "workspace/domain/recent_writes.hpp"

namespace qv::workspace {

// What a file held when the program wrote it.
struct WrittenFileStamp {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  std::string content_sha256;

  friend bool operator==(const WrittenFileStamp&, const WrittenFileStamp&) = default;
};

// The stamp of the regular file at the path as it is now; none when the path
// is not a regular file (a symbolic link counts as none), cannot be read, or
// is larger than the cap.
std::optional<WrittenFileStamp> stamp_file(const std::filesystem::path& path, std::uintmax_t cap = 16 * 1024 * 1024);

// How long after a write its events are still matched against it.
inline constexpr std::chrono::seconds kRecentWriteWindow{2};

class RecentWriteTracker final : public RecentWrites {
 public:
  // The program has just written these bytes to the file (an absolute path).
  // Recorded only when the file still holds them; a file already changed
  // again is left for the reconciler.
  void register_write(const std::filesystem::path& path, std::string_view written, Clock::time_point now);
  // RecentWrites
  void register_current(const std::filesystem::path& path, Clock::time_point now) override;
  bool matches_recent_write(const std::filesystem::path& path, Clock::time_point now) override;

 private:
  struct Entry {
    WrittenFileStamp stamp;
    Clock::time_point expires_at;
  };
  static std::string key_of(const std::filesystem::path& path);
  void drop_expired(Clock::time_point now) REQUIRES(mutex_);

  shared::Mutex mutex_;  // held for the map operations only, never while a file is read
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  Clock::time_point next_sweep_ GUARDED_BY(mutex_){};
};

// The process-wide tracker the Markdown repositories register with and the
// change reconciler asks.
RecentWriteTracker& recent_write_tracker();

// Registers bytes just written to the file with the process-wide tracker.
void register_recent_write(const std::filesystem::path& path, std::string_view written);

}  // namespace qv::workspace
