#include "workspace/infrastructure/recent_write_tracker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/domain/content_hash.hpp"

namespace qv::workspace {

namespace fs = std::filesystem;

namespace {

std::int64_t modified_ns_of(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Size and modification time of the regular file itself, links not followed.
std::optional<struct stat> regular_file_status(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// Up to cap + 1 bytes of the regular file, opened without following a link
// and without blocking (a FIFO put in its place never stalls the caller).
std::optional<std::string> read_capped(const fs::path& path, std::uintmax_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<WrittenFileStamp> stamp_file(const fs::path& path, std::uintmax_t cap) {
  const auto before = regular_file_status(path);
  if (!before || static_cast<std::uintmax_t>(before->st_size) > cap) return std::nullopt;
  auto content = read_capped(path, cap);
  if (!content) return std::nullopt;
  auto hash = shared::sha256_hex(*content);
  if (!hash) return std::nullopt;
  // A write that landed while the file was read leaves no stamp that could
  // stand for either version.
  const auto after = regular_file_status(path);
  if (!after || after->st_size != before->st_size || modified_ns_of(*after) != modified_ns_of(*before) ||
      content->size() != static_cast<std::size_t>(after->st_size)) {
    return std::nullopt;
  }
  return WrittenFileStamp{content->size(), modified_ns_of(*after), std::move(*hash)};
}

std::string RecentWriteTracker::key_of(const fs::path& path) {
  return path.lexically_normal().native();
}

void RecentWriteTracker::drop_expired(Clock::time_point now) {
  // One sweep per window at most: a bulk import registers thousands of files.
  if (now < next_sweep_) return;
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  next_sweep_ = now + kRecentWriteWindow;
}

void RecentWriteTracker::register_write(const fs::path& path, std::string_view written, Clock::time_point now) {
  const auto status = regular_file_status(path);
  auto hash = shared::sha256_hex(written);
  const shared::MutexLock lock(mutex_);
  drop_expired(now);
  const std::string key = key_of(path);
  if (!status || !hash || static_cast<std::uintmax_t>(status->st_size) != written.size()) {
    entries_.erase(key);
    return;
  }
  entries_.insert_or_assign(key, Entry{WrittenFileStamp{written.size(), modified_ns_of(*status), std::move(*hash)},
                                       now + kRecentWriteWindow});
}

void RecentWriteTracker::register_current(const fs::path& path, Clock::time_point now) {
  auto stamp = stamp_file(path);
  const shared::MutexLock lock(mutex_);
  drop_expired(now);
  const std::string key = key_of(path);
  const auto found = entries_.find(key);
  if (!stamp) {
    if (found != entries_.end()) entries_.erase(found);
    return;
  }
  if (found == entries_.end()) {
    entries_.emplace(key, Entry{std::move(*stamp), now + kRecentWriteWindow});
  } else if (found->second.stamp == *stamp) {
    found->second.expires_at = now + kRecentWriteWindow;
  } else {
    entries_.erase(found);
  }
}

bool RecentWriteTracker::matches_recent_write(const fs::path& path, Clock::time_point now) {
  const std::string key = key_of(path);
  WrittenFileStamp recorded;
  {
    const shared::MutexLock lock(mutex_);
    drop_expired(now);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expires_at <= now) return false;
    recorded = found->second.stamp;
  }
  // The cheap checks first; the content only when size and time agree.
  const auto status = regular_file_status(path);
  bool same = status && static_cast<std::uintmax_t>(status->st_size) == recorded.size &&
              modified_ns_of(*status) == recorded.modified_ns;
  if (same) {
    const auto now_stamp = stamp_file(path, recorded.size);
    same = now_stamp && *now_stamp == recorded;
  }
  if (!same) {
    const shared::MutexLock lock(mutex_);
    // Only the entry that was compared: a write registered meanwhile stays.
    if (const auto found = entries_.find(key); found != entries_.end() && found->second.stamp == recorded) {
      entries_.erase(found);
    }
  }
  return same;
}

RecentWriteTracker& recent_write_tracker() {
  // Never destroyed: threads still running while the process exits may use it.
  static auto* tracker = new RecentWriteTracker();
  return *tracker;
}

void register_recent_write(const fs::path& path, std::string_view written) {
  recent_write_tracker().register_write(path, written, RecentWriteTracker::Clock::now());
}

}  // namespace qv::workspace
