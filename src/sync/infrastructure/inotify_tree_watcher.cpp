#include "sync/infrastructure/inotify_tree_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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

}  // namespace

shared::Result<std::unique_ptr<InotifyTreeWatcher>> InotifyTreeWatcher::create(EventHandler handler) {
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to create workspace file watcher: {}", shared::system_error_text(errno))));
  }
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int error = errno;
    close(inotify_fd);
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to create workspace file watcher: {}", shared::system_error_text(error))));
  }
  return std::unique_ptr<InotifyTreeWatcher>(new InotifyTreeWatcher(inotify_fd, wake_fd, std::move(handler)));
}

InotifyTreeWatcher::InotifyTreeWatcher(int inotify_fd, int wake_fd, EventHandler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {
  thread_ = shared::spawn_joinable("qv-inotify", [this] { run(); });
}

InotifyTreeWatcher::~InotifyTreeWatcher() {
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure leaves the
  // thread blocked, which the join would then show as a hang in tests.
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(inotify_fd_);
  close(wake_fd_);
}

std::expected<void, std::string> InotifyTreeWatcher::watch_recursive(const fs::path& directory) {
  {
    const std::lock_guard lock(mutex_);
    if (!add_watch(directory, /*follow_link=*/true)) {
      return std::unexpected(shared::system_error_text(errno));
    }
    roots_.push_back(directory);
    watch_below(directory, /*report_files=*/false);
    // The root's parent tells when the root itself is moved away or comes
    // back. Without this watch those cases are only missed, so a failure is
    // not one of the start.
    constexpr std::uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR;
    const int parent_wd = inotify_add_watch(inotify_fd_, directory.parent_path().c_str(), kParentMask);
    if (parent_wd >= 0) parent_directories_[parent_wd] = directory.parent_path();
  }
  return {};
}

void InotifyTreeWatcher::run() {
  // Large enough for many events; records are copied out, so no alignment is needed.
  std::vector<char> buffer(64 * 1024);
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int ready = poll(fds, 2, pending_move_ ? kMoveHalfWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    std::vector<RawFileSystemEvent> events;
    if (ready == 0) {
      const std::lock_guard lock(mutex_);
      flush_pending_move();
      events.swap(out_);
    } else if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t size = read(inotify_fd_, buffer.data(), buffer.size());
      if (size < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      const std::lock_guard lock(mutex_);
      handle_buffer(buffer.data(), static_cast<std::size_t>(size));
      events.swap(out_);
    } else {
      break;  // the descriptor failed; ending closes the event stream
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
  const bool is_directory = (mask & IN_ISDIR) != 0;

  const bool completes_move = (mask & IN_MOVED_TO) != 0 && pending_move_ && pending_move_->cookie == cookie;
  if (pending_move_ && !completes_move) flush_pending_move();
  if ((mask & IN_MOVED_FROM) != 0) {
    pending_move_ = PendingMove{cookie, path, is_directory};
    return;
  }
  if ((mask & IN_MOVED_TO) != 0) {
    if (completes_move) {
      const fs::path from = pending_move_->path;
      pending_move_.reset();
      if (is_directory) {
        move_watches(from, path);
        report_renamed_files(from, path);
      } else {
        emit(RawFileSystemEvent::rename_both(from, path));
      }
    } else if (is_directory) {
      // Came in from outside the trees: everything inside is new here.
      if (add_watch(path, /*follow_link=*/false)) watch_below(path, /*report_files=*/true);
    } else {
      emit(RawFileSystemEvent::created(path));
    }
    return;
  }
  if (is_directory) {
    // A new folder may already hold files written before its watch existed.
    if ((mask & IN_CREATE) != 0 && add_watch(path, /*follow_link=*/false)) watch_below(path, /*report_files=*/true);
    // A removed folder's files were reported one by one before it; its watch
    // ends with IN_IGNORED.
    return;
  }
  if ((mask & IN_CREATE) != 0) emit(RawFileSystemEvent::created(path));
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
    emit(RawFileSystemEvent::modified(RawFileSystemEvent::ModifyKind::Data, path));
  }
  if ((mask & IN_ATTRIB) != 0) emit(RawFileSystemEvent::modified(RawFileSystemEvent::ModifyKind::Metadata, path));
  if ((mask & IN_DELETE) != 0) emit(RawFileSystemEvent::removed(path));
}

void InotifyTreeWatcher::handle_root_change(const fs::path& path, std::uint32_t mask) {
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) return;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    // Back (or new): watched again, and what it holds is new here.
    if (add_watch(path, /*follow_link=*/true)) watch_below(path, /*report_files=*/true);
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
    emit(RawFileSystemEvent::removed(move.path));
    return;
  }
  // A folder moved out of the trees takes files with it that were never
  // listed one by one; its watches would now report paths that no longer
  // exist here. They are dropped and the receiver reads the trees again.
  forget_watches_below(move.path, /*remove_from_kernel=*/true);
  emit(RawFileSystemEvent::rescan());
}

bool InotifyTreeWatcher::add_watch(const fs::path& directory, bool follow_link) {
  const std::uint32_t mask = kWatchMask | (follow_link ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
  const int wd = inotify_add_watch(inotify_fd_, directory.c_str(), mask);
  if (wd < 0) return false;
  watched_directories_[wd] = directory;
  return true;
}

void InotifyTreeWatcher::watch_below(const fs::path& directory, bool report_files) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return;
    std::error_code status_error;
    const auto status = entries->symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      if (add_watch(entries->path(), /*follow_link=*/false)) watch_below(entries->path(), report_files);
    } else if (report_files && fs::is_regular_file(status)) {
      emit(RawFileSystemEvent::created(entries->path()));
    }
  }
}

void InotifyTreeWatcher::forget_watches_below(const fs::path& directory, bool remove_from_kernel) {
  for (auto entry = watched_directories_.begin(); entry != watched_directories_.end();) {
    if (is_at_or_below(entry->second, directory)) {
      if (remove_from_kernel) inotify_rm_watch(inotify_fd_, entry->first);
      entry = watched_directories_.erase(entry);
    } else {
      ++entry;
    }
  }
}

void InotifyTreeWatcher::move_watches(const fs::path& from, const fs::path& to) {
  for (auto& [wd, path] : watched_directories_) {
    if (is_at_or_below(path, from)) path = replace_prefix(path, from, to);
  }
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
    if (fs::is_directory(status)) {
      // The same directories under their new names; added again in case one
      // appeared while the move was under way.
      add_watch(entries->path(), /*follow_link=*/false);
    } else if (fs::is_regular_file(status)) {
      emit(RawFileSystemEvent::rename_both(replace_prefix(entries->path(), to, from), entries->path()));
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
    if (add_watch(root, /*follow_link=*/true)) watch_below(root, /*report_files=*/false);
  }
  emit(RawFileSystemEvent::rescan());
}

}  // namespace qv::sync
