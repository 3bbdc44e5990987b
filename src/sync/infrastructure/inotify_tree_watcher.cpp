#include "sync/infrastructure/inotify_tree_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long the first half of a move waits for its second half. The kernel
// queues the two together, so the wait only matters when a read ended between
// them; a half left alone afterwards came from or went to outside the trees.
constexpr int kMoveHalfWaitMs = 20;

bool is_at_or_below(const fs::path& path, const fs::path& directory) {
  const std::string& text = path.native();
  const std::string& prefix = directory.native();
  return text == prefix || (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '/');
}

fs::path replace_prefix(const fs::path& path, const fs::path& from, const fs::path& to) {
  if (path.native() == from.native()) return to;
  return fs::path(to.native() + path.native().substr(from.native().size()));
}

class KernelInotify final : public InotifySystem {
 public:
  int init() const override { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
  int add_watch(int fd, const fs::path& path, std::uint32_t mask) const override {
    return inotify_add_watch(fd, path.c_str(), mask);
  }
  int remove_watch(int fd, int wd) const override { return inotify_rm_watch(fd, wd); }
};

std::string interval_text(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return fmt::format("{} s", interval.count() / 1000);
  return fmt::format("{} ms", interval.count());
}

void print_line(const std::string& line) {
  shared::report(line);
}

std::int64_t modified_ns_of(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool is_real_directory(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Past this many lines about the watch limit, one more says that further
// folders are scanned as well.
constexpr int kWatchLimitLines = 10;

}  // namespace

const InotifySystem& kernel_inotify() {
  static const KernelInotify system;
  return system;
}

shared::Result<std::unique_ptr<InotifyTreeWatcher>> InotifyTreeWatcher::create(EventHandler handler, Options options) {
  if (options.system == nullptr) options.system = &kernel_inotify();
  const int inotify_fd = options.system->init();
  if (inotify_fd < 0) {
    const int error = errno;
    // Starting without file events is better than not starting: everything is scanned instead.
    print_line(fmt::format(
        "workspace change watcher has no inotify instance ({}; the per-user limit is fs.inotify.max_user_instances): "
        "notes and wiki are rescanned every {} instead of watched",
        shared::system_error_text(error), interval_text(options.poll_interval)));
  }
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int error = errno;
    if (inotify_fd >= 0) close(inotify_fd);
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to create workspace file watcher: {}", shared::system_error_text(error))));
  }
  return std::unique_ptr<InotifyTreeWatcher>(
      new InotifyTreeWatcher(inotify_fd, wake_fd, std::move(handler), std::move(options)));
}

InotifyTreeWatcher::InotifyTreeWatcher(int inotify_fd, int wake_fd, EventHandler handler, Options options)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)), options_(std::move(options)) {
  thread_ = shared::spawn_joinable("qv-inotify", [this] { run(); });
}

InotifyTreeWatcher::~InotifyTreeWatcher() {
  stopping_ = true;
  nudge();
  if (thread_.joinable()) thread_.join();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  close(wake_fd_);
}

void InotifyTreeWatcher::nudge() {
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure leaves the
  // thread blocked, which the join would then show as a hang in tests.
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

std::expected<void, std::string> InotifyTreeWatcher::watch_recursive(const fs::path& directory) {
  {
    const shared::MutexLock lock(mutex_);
    const WatchOutcome outcome = add_watch(directory, /*follow_link=*/true, /*report_files=*/false);
    if (outcome == WatchOutcome::Failed) {
      return std::unexpected(shared::system_error_text(last_errno_));
    }
    roots_.push_back(directory);
    if (outcome == WatchOutcome::Watched) watch_below(directory, /*report_files=*/false);
    // The root's parent tells when the root itself is moved away or comes
    // back. Without this watch those cases are only missed, so a failure is
    // not one of the start.
    constexpr std::uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
    if (inotify_fd_ >= 0) {
      const int parent_wd = options_.system->add_watch(inotify_fd_, directory.parent_path(), kParentMask);
      if (parent_wd >= 0) parent_directories_[parent_wd] = directory.parent_path();
    }
  }
  return {};
}

void InotifyTreeWatcher::run() {
  // Large enough for many events; records are copied out, so no alignment is needed.
  std::vector<char> buffer(64 * 1024);
  // A negative descriptor is ignored by poll: without an instance only the wake-up counts.
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  using Clock = std::chrono::steady_clock;
  for (;;) {
    int timeout = -1;
    {
      const shared::MutexLock lock(mutex_);
      if (pending_move_) timeout = kMoveHalfWaitMs;
      if (!unwatched_.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_poll_ - Clock::now()).count();
        const int poll_wait = static_cast<int>(std::clamp<long long>(until, 0, 24 * 3600 * 1000));
        timeout = timeout < 0 ? poll_wait : std::min(timeout, poll_wait);
      }
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // A stop, or a first folder to scan: the wait is worked out again.
      std::uint64_t count = 0;
      [[maybe_unused]] const auto drained = read(wake_fd_, &count, sizeof count);
      if (stopping_) break;
      if (ready == 1) continue;
    }
    ssize_t size = 0;
    if (ready > 0 && fds[0].revents != 0) {
      if ((fds[0].revents & POLLIN) == 0) break;  // the descriptor failed; ending closes the event stream
      size = read(inotify_fd_, buffer.data(), buffer.size());
      if (size < 0) {
        if (errno != EINTR && errno != EAGAIN) break;
        size = 0;
      }
    }
    std::vector<RawFileSystemEvent> events;
    {
      const shared::MutexLock lock(mutex_);
      if (size > 0) handle_buffer(buffer.data(), static_cast<std::size_t>(size));
      if (ready == 0 && pending_move_ && Clock::now() >= pending_move_deadline_) flush_pending_move();
      if (!unwatched_.empty() && Clock::now() >= next_poll_) {
        poll_unwatched();
        next_poll_ = Clock::now() + options_.poll_interval;
      }
      events.swap(out_);
    }
    for (auto& event : events) handler_(std::move(event));
  }
  // Whether stopped or failed, no event follows: dropping the handler lets its
  // receiver see the end of the events.
  handler_ = nullptr;
}

void InotifyTreeWatcher::handle_buffer(const char* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event header;
    std::memcpy(&header, data + offset, sizeof header);
    const char* name_start = data + offset + sizeof(inotify_event);
    const std::string name(name_start, strnlen(name_start, header.len));
    handle_event(header.wd, header.mask, header.cookie, name);
    offset += sizeof(inotify_event) + header.len;
  }
}

void InotifyTreeWatcher::handle_event(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    flush_pending_move();
    rescan_after_overflow();
    return;
  }
  if (const auto parent = parent_directories_.find(wd); parent != parent_directories_.end()) {
    if ((mask & IN_IGNORED) != 0) {
      parent_directories_.erase(parent);
    } else if ((mask & IN_ISDIR) != 0 && !name.empty()) {
      handle_root_change(parent->second / name, mask);
    }
    return;
  }
  const auto directory = watched_directories_.find(wd);
  if ((mask & IN_IGNORED) != 0) {
    if (directory != watched_directories_.end()) watched_directories_.erase(directory);
    return;
  }
  // Events about a watched directory itself carry no name; its parent reports them.
  if (directory == watched_directories_.end() || name.empty()) return;
  const fs::path path = directory->second / name;
  if (!acceptable_name(path)) return;
  const bool is_directory = (mask & IN_ISDIR) != 0;

  const bool completes_move = (mask & IN_MOVED_TO) != 0 && pending_move_ && pending_move_->cookie == cookie;
  if (pending_move_ && !completes_move) flush_pending_move();
  if ((mask & IN_MOVED_FROM) != 0) {
    pending_move_ = PendingMove{cookie, path, is_directory};
    pending_move_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMoveHalfWaitMs);
    return;
  }
  if ((mask & IN_MOVED_TO) != 0) {
    if (completes_move) {
      const fs::path from = pending_move_->path;
      pending_move_.reset();
      if (is_directory) {
        move_watches(from, path);
        report_renamed_files(from, path);
        emit(RawFileSystemEvent::folder_renamed(from, path));
      } else {
        emit_file(RawFileSystemEvent::rename_both(from, path));
      }
    } else if (is_directory) {
      // Came in from outside the trees: everything inside is new here.
      if (add_watch(path, /*follow_link=*/false, /*report_files=*/true) == WatchOutcome::Watched) {
        watch_below(path, /*report_files=*/true);
      }
      emit(RawFileSystemEvent::folder_created(path));
    } else {
      emit_file(RawFileSystemEvent::created(path));
    }
    return;
  }
  if (is_directory) {
    if ((mask & IN_CREATE) != 0) {
      // A new folder may already hold files written before its watch existed.
      if (add_watch(path, /*follow_link=*/false, /*report_files=*/true) == WatchOutcome::Watched) {
        watch_below(path, /*report_files=*/true);
      }
      emit(RawFileSystemEvent::folder_created(path));
    }
    // A removed folder's files were reported one by one before it, but the
    // folder may have been there still when they were taken in: its own
    // removal is said too. Its watch ends with IN_IGNORED.
    if ((mask & IN_DELETE) != 0) emit(RawFileSystemEvent::folder_removed(path));
    return;
  }
  if ((mask & IN_CREATE) != 0) emit_file(RawFileSystemEvent::created(path));
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
    emit_file(RawFileSystemEvent::modified(RawFileSystemEvent::ModifyKind::Data, path));
  }
  if ((mask & IN_ATTRIB) != 0) emit_file(RawFileSystemEvent::modified(RawFileSystemEvent::ModifyKind::Metadata, path));
  if ((mask & IN_DELETE) != 0) emit_file(RawFileSystemEvent::removed(path));
}

void InotifyTreeWatcher::handle_root_change(const fs::path& path, std::uint32_t mask) {
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) return;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    // Back (or new): watched again, and what it holds is new here.
    if (add_watch(path, /*follow_link=*/true, /*report_files=*/true) == WatchOutcome::Watched) {
      watch_below(path, /*report_files=*/true);
    }
  } else if ((mask & IN_MOVED_FROM) != 0) {
    // The whole tree left with files nobody listed.
    forget_watches_below(path, /*remove_from_kernel=*/true);
    emit(RawFileSystemEvent::rescan());
  }
}

void InotifyTreeWatcher::flush_pending_move() {
  if (!pending_move_) return;
  const PendingMove move = std::move(*pending_move_);
  pending_move_.reset();
  if (!move.is_directory) {
    // Moved out of the trees: gone from here.
    emit_file(RawFileSystemEvent::removed(move.path));
    return;
  }
  // A folder moved out of the trees takes files with it that were never
  // listed one by one; its watches would now report paths that no longer
  // exist here. They are dropped and the receiver reads the trees again.
  forget_watches_below(move.path, /*remove_from_kernel=*/true);
  emit(RawFileSystemEvent::rescan());
}

InotifyTreeWatcher::WatchOutcome InotifyTreeWatcher::add_watch(const fs::path& directory, bool follow_link,
                                                               bool report_files) {
  // A directory already scanned, or inside one, stays scanned until a scan
  // manages to watch it again.
  for (const auto& [scanned, snapshot] : unwatched_) {
    if (is_at_or_below(directory, scanned)) return WatchOutcome::Polled;
  }
  if (inotify_fd_ >= 0) {
    const std::uint32_t mask = kWatchMask | (follow_link ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
    const int wd = options_.system->add_watch(inotify_fd_, directory, mask);
    if (wd >= 0) {
      watched_directories_[wd] = directory;
      return WatchOutcome::Watched;
    }
    last_errno_ = errno;
    if (last_errno_ != ENOSPC) return WatchOutcome::Failed;
    if (watch_limit_lines_ < kWatchLimitLines) {
      print_line(fmt::format(
          "workspace change watcher cannot watch '{}' ({}; the per-user limit is fs.inotify.max_user_watches): it "
          "is rescanned every {} instead",
          shared::to_valid_utf8_lossy(directory.string()), shared::system_error_text(last_errno_),
          interval_text(options_.poll_interval)));
    } else if (watch_limit_lines_ == kWatchLimitLines) {
      print_line(fmt::format(
          "workspace change watcher cannot watch further folders either (fs.inotify.max_user_watches): they are "
          "rescanned every {} as well",
          interval_text(options_.poll_interval)));
    }
    ++watch_limit_lines_;
  } else if (!is_real_directory(directory) && !(follow_link && shared::is_existing_directory(directory))) {
    last_errno_ = ENOTDIR;
    if (std::error_code error; !fs::exists(directory, error)) last_errno_ = ENOENT;
    return WatchOutcome::Failed;
  }
  Snapshot snapshot = scan(directory);
  if (report_files) {
    for (const auto& [file, stamp] : snapshot) emit_file(RawFileSystemEvent::created(file));
  }
  if (unwatched_.empty()) {
    next_poll_ = std::chrono::steady_clock::now() + options_.poll_interval;
    // The thread may be waiting without a time limit.
    nudge();
  }
  unwatched_.emplace(directory, std::move(snapshot));
  return WatchOutcome::Polled;
}

void InotifyTreeWatcher::watch_below(const fs::path& directory, bool report_files) {
  // What the listing holds is looked at once it is closed, so that a deep tree
  // holds one directory open at a time. A directory that cannot be listed (or
  // read to its end) is left as far as it was taken.
  struct Kept {
    fs::path path;
    fs::file_type type;
  };
  std::vector<Kept> kept;
  (void)shared::list_directory(directory, [&](const shared::ListedEntry& entry) {  // see the comment above
    const bool named = shared::is_valid_utf8(entry.name);
    if (!named || entry.type == fs::file_type::directory || (report_files && entry.type == fs::file_type::regular)) {
      kept.push_back({directory / entry.name, named ? entry.type : fs::file_type::none});
    }
  });
  for (const auto& [path, type] : kept) {
    if (!acceptable_name(path)) continue;
    // A link, to a directory or not, is never followed.
    if (type == fs::file_type::directory) {
      if (add_watch(path, /*follow_link=*/false, report_files) == WatchOutcome::Watched)
        watch_below(path, report_files);
    } else if (type == fs::file_type::regular) {
      emit_file(RawFileSystemEvent::created(path));
    }
  }
}

void InotifyTreeWatcher::forget_watches_below(const fs::path& directory, bool remove_from_kernel) {
  for (auto entry = watched_directories_.begin(); entry != watched_directories_.end();) {
    if (is_at_or_below(entry->second, directory)) {
      if (remove_from_kernel) options_.system->remove_watch(inotify_fd_, entry->first);
      entry = watched_directories_.erase(entry);
    } else {
      ++entry;
    }
  }
  std::erase_if(unwatched_, [&](const auto& entry) { return is_at_or_below(entry.first, directory); });
}

void InotifyTreeWatcher::move_watches(const fs::path& from, const fs::path& to) {
  for (auto& [wd, path] : watched_directories_) {
    if (is_at_or_below(path, from)) path = replace_prefix(path, from, to);
  }
  // Scanned folders move too, with their files under the new names: the
  // renames are reported below, so the next scan finds nothing new.
  std::map<fs::path, Snapshot> moved;
  for (auto entry = unwatched_.begin(); entry != unwatched_.end();) {
    if (!is_at_or_below(entry->first, from)) {
      ++entry;
      continue;
    }
    Snapshot renamed;
    for (auto& [file, stamp] : entry->second) renamed.emplace(replace_prefix(file, from, to), stamp);
    moved.emplace(replace_prefix(entry->first, from, to), std::move(renamed));
    entry = unwatched_.erase(entry);
  }
  unwatched_.merge(moved);
}

void InotifyTreeWatcher::report_renamed_files(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::recursive_directory_iterator entries(to, fs::directory_options::none, error);
  if (error) return;
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    std::error_code status_error;
    const auto status = entries->symlink_status(status_error);
    if (status_error) continue;
    if (!acceptable_name(entries->path())) {
      if (fs::is_directory(status)) entries.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(status)) {
      // The same directories under their new names; added again in case one
      // appeared while the move was under way.
      add_watch(entries->path(), /*follow_link=*/false, /*report_files=*/false);
    } else if (fs::is_regular_file(status)) {
      emit_file(RawFileSystemEvent::rename_both(replace_prefix(entries->path(), to, from), entries->path()));
    }
  }
}

void InotifyTreeWatcher::rescan_after_overflow() {
  // Lost events may have hidden new folders (watched now) and removed ones
  // (their records dropped; the kernel has ended their watches).
  for (auto entry = watched_directories_.begin(); entry != watched_directories_.end();) {
    if (!shared::is_existing_directory(entry->second)) {
      entry = watched_directories_.erase(entry);
    } else {
      ++entry;
    }
  }
  for (const auto& root : roots_) {
    if (add_watch(root, /*follow_link=*/true, /*report_files=*/false) == WatchOutcome::Watched) {
      watch_below(root, /*report_files=*/false);
    }
  }
  emit(RawFileSystemEvent::rescan());
}

void InotifyTreeWatcher::poll_unwatched() {
  std::vector<fs::path> directories;
  for (const auto& [directory, snapshot] : unwatched_) directories.push_back(directory);
  for (const auto& directory : directories) {
    const auto found = unwatched_.find(directory);
    if (found == unwatched_.end()) continue;
    Snapshot previous = std::move(found->second);
    const bool is_root = std::find(roots_.begin(), roots_.end(), directory) != roots_.end();
    const bool present = is_root ? shared::is_existing_directory(directory) : is_real_directory(directory);
    Snapshot current = present ? scan(directory) : Snapshot();
    for (const auto& [file, stamp] : current) {
      const auto before = previous.find(file);
      if (before == previous.end()) {
        emit_file(RawFileSystemEvent::created(file));
      } else if (before->second != stamp) {
        emit_file(RawFileSystemEvent::modified(RawFileSystemEvent::ModifyKind::Data, file));
      }
    }
    for (const auto& [file, stamp] : previous) {
      if (!current.contains(file)) emit_file(RawFileSystemEvent::removed(file));
    }
    // A folder gone for good is forgotten; a root that is gone may come back.
    if (!present && !is_root) {
      unwatched_.erase(found);
      continue;
    }
    found->second = std::move(current);
    // Watches freed since (or a raised limit) take the folder back; what it
    // held was reported by the scan just made.
    if (present && inotify_fd_ >= 0) {
      const std::uint32_t mask = kWatchMask | (is_root ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
      const int wd = options_.system->add_watch(inotify_fd_, directory, mask);
      if (wd >= 0) {
        watched_directories_[wd] = directory;
        unwatched_.erase(found);
        watch_below(directory, /*report_files=*/false);
      }
    }
  }
}

InotifyTreeWatcher::Snapshot InotifyTreeWatcher::scan(const fs::path& directory) {
  Snapshot snapshot;
  std::error_code error;
  fs::recursive_directory_iterator entries(directory, fs::directory_options::skip_permission_denied, error);
  if (error) return snapshot;
  for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (!acceptable_name(path)) {
      if (S_ISDIR(info.st_mode)) entries.disable_recursion_pending();
      continue;
    }
    if (S_ISREG(info.st_mode) && wanted_file(path)) {
      snapshot.emplace(path, FileStamp{static_cast<std::uintmax_t>(info.st_size), modified_ns_of(info),
                                       static_cast<std::uint64_t>(info.st_ino)});
    }
  }
  return snapshot;
}

bool InotifyTreeWatcher::acceptable_name(const fs::path& path) {
  if (shared::is_valid_utf8(path.filename().native())) return true;
  if (reported_names_.insert(path.native()).second) {
    print_line(fmt::format("workspace change watcher skipped '{}': the name is not valid UTF-8",
                           shared::to_valid_utf8_lossy(path.string())));
  }
  return false;
}

bool InotifyTreeWatcher::wanted_file(const fs::path& path) const {
  return !options_.file_filter || options_.file_filter(path);
}

void InotifyTreeWatcher::emit_file(RawFileSystemEvent event) {
  // Dropped here, before anything queues them: a log or a download beside
  // the notes changes many times a second.
  if (std::none_of(event.paths.begin(), event.paths.end(), [&](const fs::path& path) { return wanted_file(path); })) {
    return;
  }
  emit(std::move(event));
}

}  // namespace qv::sync
