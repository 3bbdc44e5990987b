#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"

namespace qv::sync {

// One file-system event as the platform layer reports it: a kind, for changes
// a sub-kind, for name changes a rename mode, and the absolute paths involved.
struct RawFileSystemEvent {
  enum class Kind { Any, Access, Create, Modify, Remove, Other, Rescan };
  enum class ModifyKind { Any, Data, Metadata, Name, Other };
  enum class RenameMode { Any, To, From, Both, Other };

  Kind kind = Kind::Any;
  ModifyKind modify = ModifyKind::Any;
  RenameMode rename = RenameMode::Any;
  std::vector<std::filesystem::path> paths;
  // The event is a directory's own: it was created (or came in from outside
  // the trees), removed, or renamed inside them. Its files are reported apart.
  bool folder = false;

  static RawFileSystemEvent created(std::filesystem::path path) { return {Kind::Create, {}, {}, {std::move(path)}}; }
  static RawFileSystemEvent removed(std::filesystem::path path) { return {Kind::Remove, {}, {}, {std::move(path)}}; }
  static RawFileSystemEvent modified(ModifyKind modify, std::filesystem::path path) {
    return {Kind::Modify, modify, {}, {std::move(path)}};
  }
  static RawFileSystemEvent rename_both(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Modify, ModifyKind::Name, RenameMode::Both, {std::move(from), std::move(to)}};
  }
  static RawFileSystemEvent folder_created(std::filesystem::path path) {
    return {Kind::Create, {}, {}, {std::move(path)}, true};
  }
  static RawFileSystemEvent folder_removed(std::filesystem::path path) {
    return {Kind::Remove, {}, {}, {std::move(path)}, true};
  }
  static RawFileSystemEvent folder_renamed(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Modify, ModifyKind::Name, RenameMode::Both, {std::move(from), std::move(to)}, true};
  }
  // Events were lost (the kernel's queue overflowed) or a folder left the
  // watched trees with files nobody listed: what is on disk must be read again.
  static RawFileSystemEvent rescan() { return {Kind::Rescan, {}, {}, {}}; }

  friend bool operator==(const RawFileSystemEvent&, const RawFileSystemEvent&) = default;
};

// The three kernel calls the watcher makes, behind a port so that tests can
// run it against the kernel's limits (the per-user number of instances and of
// watches) without reaching them. Each returns what the system call returns
// and leaves its error in errno.
class InotifySystem {
 public:
  virtual ~InotifySystem() = default;
  virtual int init() const = 0;
  virtual int add_watch(int fd, const std::filesystem::path& path, std::uint32_t mask) const = 0;
  virtual int remove_watch(int fd, int wd) const = 0;
};

// The real calls.
const InotifySystem& kernel_inotify();

// How an InotifyTreeWatcher runs.
struct InotifyWatchOptions {
  // How often directories the kernel does not watch are scanned.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(60)};
  // Files whose events are of interest; events of other files are dropped as
  // they arrive (directories are always followed). None: every file.
  std::function<bool(const std::filesystem::path&)> file_filter;
  const InotifySystem* system = nullptr;  // the kernel when none
};

// Recursive watching of directory trees over Linux inotify, which watches one
// directory at a time: every directory below a watched root gets a watch of
// its own, directories that appear later are watched as they appear (and the
// files already inside them reported as created), a folder renamed inside the
// trees keeps its watches under the new path and reports each file it holds as
// renamed, a folder created, removed or renamed below a root is reported as a
// folder event of its own (whatever the file filter says), the two halves of a move are paired by their cookie, and a
// root moved away asks for a rescan and is watched again when it returns. Events go to the handler on the watcher's own
// thread ("qv-inotify"), which destruction stops and joins.
//
// Symbolic links are never followed below a root, and a link to a directory is
// never watched. A name that is not valid UTF-8 is skipped, with one line on
// standard error the first time it is seen.
//
// The kernel's limits: a directory past the per-user number of watches
// (fs.inotify.max_user_watches) is not watched; it and everything below it are
// scanned instead, every poll interval, and what changed there is reported as
// if its events had come. Without an inotify instance at all
// (fs.inotify.max_user_instances used up) every root is scanned that way. Each
// case is said once on standard error, naming the limit.
class InotifyTreeWatcher {
 public:
  using EventHandler = std::function<void(RawFileSystemEvent)>;

  using Options = InotifyWatchOptions;

  // Infrastructure "failed to create workspace file watcher: {}" only when
  // the wake-up descriptor cannot be made; without an inotify instance the
  // watcher runs on scans alone.
  static shared::Result<std::unique_ptr<InotifyTreeWatcher>> create(EventHandler handler, Options options = {});
  ~InotifyTreeWatcher();
  InotifyTreeWatcher(const InotifyTreeWatcher&) = delete;
  InotifyTreeWatcher& operator=(const InotifyTreeWatcher&) = delete;

  // Watches the directory and everything below it. Gives the operating
  // system's text of the failure for the root itself (it is missing or not a
  // directory); a root past the watch limit is scanned instead, and a
  // subdirectory that cannot be watched (it vanished meanwhile) is skipped.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& directory);

 private:
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::filesystem::path path;
    bool is_directory = false;
  };
  // What a scan remembers of one regular file.
  struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  using Snapshot = std::map<std::filesystem::path, FileStamp>;
  enum class WatchOutcome { Watched, Polled, Failed };

  InotifyTreeWatcher(int inotify_fd, int wake_fd, EventHandler handler, Options options);
  void run();
  void handle_buffer(const char* data, std::size_t size) REQUIRES(mutex_);
  void handle_event(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name) REQUIRES(mutex_);
  void flush_pending_move() REQUIRES(mutex_);
  // A watched root appeared in, or left, its parent directory.
  void handle_root_change(const std::filesystem::path& path, std::uint32_t mask) REQUIRES(mutex_);
  // Adds watches below the directory; with report_files, every regular file
  // found is reported as created.
  void watch_below(const std::filesystem::path& directory, bool report_files) REQUIRES(mutex_);
  // Watches the directory, or, past the kernel's limit, adds it to the
  // scanned directories (reporting its files when asked).
  WatchOutcome add_watch(const std::filesystem::path& directory, bool follow_link, bool report_files) REQUIRES(mutex_);
  void forget_watches_below(const std::filesystem::path& directory, bool remove_from_kernel) REQUIRES(mutex_);
  void move_watches(const std::filesystem::path& from, const std::filesystem::path& to) REQUIRES(mutex_);
  void report_renamed_files(const std::filesystem::path& from, const std::filesystem::path& to) REQUIRES(mutex_);
  void rescan_after_overflow() REQUIRES(mutex_);
  // Scans every directory not watched and reports what changed since the last scan.
  void poll_unwatched() REQUIRES(mutex_);
  Snapshot scan(const std::filesystem::path& directory) REQUIRES(mutex_);
  // False for a name that is not valid UTF-8 (said once on standard error).
  bool acceptable_name(const std::filesystem::path& path) REQUIRES(mutex_);
  bool wanted_file(const std::filesystem::path& path) const;
  // Wakes the thread, to stop or to work out its wait again.
  void nudge();
  void emit(RawFileSystemEvent event) REQUIRES(mutex_) { out_.push_back(std::move(event)); }
  void emit_file(RawFileSystemEvent event) REQUIRES(mutex_);

  int inotify_fd_;  // -1 when the kernel gave no instance
  std::atomic<bool> stopping_ = false;
  int wake_fd_;
  EventHandler handler_;
  Options options_;
  mutable shared::Mutex mutex_;  // guards the watch bookkeeping below
  std::map<int, std::filesystem::path> watched_directories_ GUARDED_BY(mutex_);
  std::vector<std::filesystem::path> roots_ GUARDED_BY(mutex_);
  // The parents of the roots, watched for the roots' own moves only.
  std::map<int, std::filesystem::path> parent_directories_ GUARDED_BY(mutex_);
  // Directories scanned instead of watched, each with what its last scan found below it.
  std::map<std::filesystem::path, Snapshot> unwatched_ GUARDED_BY(mutex_);
  int watch_limit_lines_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> reported_names_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point next_poll_ GUARDED_BY(mutex_){};
  int last_errno_ GUARDED_BY(mutex_) = 0;  // of the last watch that failed
  std::optional<PendingMove> pending_move_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point pending_move_deadline_ GUARDED_BY(mutex_){};
  // Events gathered under the mutex, handed to the handler once it is released.
  std::vector<RawFileSystemEvent> out_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace qv::sync
