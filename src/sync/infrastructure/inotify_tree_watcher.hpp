#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  static RawFileSystemEvent created(std::filesystem::path path) { return {Kind::Create, {}, {}, {std::move(path)}}; }
  static RawFileSystemEvent removed(std::filesystem::path path) { return {Kind::Remove, {}, {}, {std::move(path)}}; }
  static RawFileSystemEvent modified(ModifyKind modify, std::filesystem::path path) {
    return {Kind::Modify, modify, {}, {std::move(path)}};
  }
  static RawFileSystemEvent rename_both(std::filesystem::path from, std::filesystem::path to) {
    return {Kind::Modify, ModifyKind::Name, RenameMode::Both, {std::move(from), std::move(to)}};
  }
  // Events were lost (the kernel's queue overflowed) or a folder left the
  // watched trees with files nobody listed: what is on disk must be read again.
  static RawFileSystemEvent rescan() { return {Kind::Rescan, {}, {}, {}}; }

  friend bool operator==(const RawFileSystemEvent&, const RawFileSystemEvent&) = default;
};

// Recursive watching of directory trees over Linux inotify, which watches one
// directory at a time: every directory below a watched root gets a watch of
// its own, directories that appear later are watched as they appear (and the
// files already inside them reported as created), a folder renamed inside the
// trees keeps its watches under the new path and reports each file it holds as
// renamed, the two halves of a move are paired by their cookie, and a root
// moved away asks for a rescan and is watched again when it returns. Symbolic
// links below a root are not followed. Events go to the handler on the
// watcher's own thread ("qv-inotify"), which destruction stops and joins.
class InotifyTreeWatcher {
 public:
  using EventHandler = std::function<void(RawFileSystemEvent)>;

  // Infrastructure "failed to create workspace file watcher: {}" when the
  // kernel refuses an inotify instance (for instance its per-user limit).
  static shared::Result<std::unique_ptr<InotifyTreeWatcher>> create(EventHandler handler);
  ~InotifyTreeWatcher();
  InotifyTreeWatcher(const InotifyTreeWatcher&) = delete;
  InotifyTreeWatcher& operator=(const InotifyTreeWatcher&) = delete;

  // Watches the directory and everything below it. Gives the operating
  // system's text of the failure for the root itself; a subdirectory that
  // cannot be watched (it vanished meanwhile) is skipped.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& directory);

 private:
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::filesystem::path path;
    bool is_directory = false;
  };

  InotifyTreeWatcher(int inotify_fd, int wake_fd, EventHandler handler);
  void run();
  void handle_buffer(const char* data, std::size_t size);
  void handle_event(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name);
  void flush_pending_move();
  // A watched root appeared in, or left, its parent directory.
  void handle_root_change(const std::filesystem::path& path, std::uint32_t mask);
  // Adds watches below the directory; with report_files, every regular file
  // found is reported as created.
  void watch_below(const std::filesystem::path& directory, bool report_files);
  bool add_watch(const std::filesystem::path& directory, bool follow_link);
  void forget_watches_below(const std::filesystem::path& directory, bool remove_from_kernel);
  void move_watches(const std::filesystem::path& from, const std::filesystem::path& to);
  void report_renamed_files(const std::filesystem::path& from, const std::filesystem::path& to);
  void rescan_after_overflow();
  void emit(RawFileSystemEvent event) { out_.push_back(std::move(event)); }

  int inotify_fd_;
  int wake_fd_;
  EventHandler handler_;
  std::mutex mutex_;  // guards the watch bookkeeping below
  std::map<int, std::filesystem::path> watched_directories_;
  std::vector<std::filesystem::path> roots_;
  // The parents of the roots, watched for the roots' own moves only.
  std::map<int, std::filesystem::path> parent_directories_;
  std::optional<PendingMove> pending_move_;
  // Events gathered under the mutex, handed to the handler once it is released.
  std::vector<RawFileSystemEvent> out_;
  std::thread thread_;
};

}  // namespace qv::sync
