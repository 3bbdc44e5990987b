/*
 * Models the disk as two maps, directory listings by path and file bytes by inode, and puts a tree
 * back from them. The constructor fills both from the current tree, fsync refreshes the one entry
 * its descriptor refers to, and lose_power empties the root and writes back only what the listings
 * reach from it. The static fsync finds the simulation through a process-wide pointer, which is
 * why only one can exist at a time.
 */
#include "support/power_loss.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "support/temp_dir.hpp"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

// Null while no simulation exists; PowerLoss::fsync is then just the system call.
PowerLoss* active = nullptr;

// pread takes its own offset, so a short read continues at done. A file that ends before size
// gives only the bytes that were there.
std::string bytes_of(int fd, off_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

// The canonical path is needed because record() keys directories by the path /proc reports, with
// symbolic links resolved. A root named through a link would otherwise never match its own
// listings.
PowerLoss::PowerLoss(fs::path root) : root_(fs::canonical(std::move(root))) {
  if (active != nullptr) throw std::logic_error("one power loss simulation at a time");
  // Set active only after the tree is read: if reading throws, no destructor runs, and the pointer
  // would be left on a dead object.
  take_tree(root_);
  active = this;
}

PowerLoss::~PowerLoss() {
  active = nullptr;
}

PowerLoss::Listing PowerLoss::list(const fs::path& directory) {
  Listing listing;
  for (const auto& entry : fs::directory_iterator(directory)) {
    struct stat status{};
    // An entry that vanished since it was listed is skipped. lstat does not follow links, so
    // symbolic links are left out of the model, as is everything else but files and directories.
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
    listing[entry.path().filename().string()] = Entry{status.st_ino, S_ISDIR(status.st_mode)};
  }
  return listing;
}

void PowerLoss::take_tree(const fs::path& directory) {
  auto listing = list(directory);
  for (const auto& [name, entry] : listing) {
    if (entry.directory) {
      take_tree(directory / name);
    } else {
      // Keyed by inode so that bytes follow a file through a rename. If a synced temporary file
      // replaces a target, the old listing still leads to the old inode and bytes until the
      // directory is synced too.
      contents_[entry.inode] = read_file(directory / name);
    }
  }
  listings_[directory.string()] = std::move(listing);
}

void PowerLoss::record(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return;
  std::lock_guard lock(mutex_);
  if (S_ISREG(status.st_mode)) {
    // The writer's descriptor may be write-only: read the file through a descriptor of our own.
    const int readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (readable < 0) return;
    contents_[status.st_ino] = bytes_of(readable, status.st_size);
    ::close(readable);
    return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  std::error_code error;
  const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  // Replaces the listing of this directory only. A new subdirectory gains its name here, but its
  // own entries count only after it has been synced itself.
  if (!error) listings_[path.string()] = list(path);
}

int PowerLoss::fsync(int fd) {
  if (active != nullptr) active->record(fd);
  return ::fsync(fd);
}

int PowerLoss::close(int fd) {
  return ::close(fd);
}

int PowerLoss::skipped_fsync(int) {
  return 0;
}

void PowerLoss::rebuild(const fs::path& directory, std::map<std::string, std::string>& files,
                        std::map<std::string, bool>& directories) const {
  const auto found = listings_.find(directory.string());
  if (found == listings_.end()) return;  // never on the disk: its parent's entry for it was not synced
  for (const auto& [name, entry] : found->second) {
    const auto path = directory / name;
    if (entry.directory) {
      // Noted before descending, so a directory whose own listing was never recorded still comes
      // back, empty.
      directories[path.string()] = true;
      rebuild(path, files, directories);
      continue;
    }
    const auto bytes = contents_.find(entry.inode);
    files[path.string()] = bytes == contents_.end() ? std::string() : bytes->second;
  }
}

void PowerLoss::lose_power() {
  std::map<std::string, std::string> files;
  std::map<std::string, bool> directories;
  {
    std::lock_guard lock(mutex_);
    rebuild(root_, files, directories);
  }
  for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
  // Directories come before files, since write_file needs the parent to be there; this also
  // restores the empty ones.
  for (const auto& [path, is_directory] : directories) fs::create_directories(path);
  for (const auto& [path, bytes] : files) write_file(path, bytes);
  // What the machine shows after the restart is on the disk from here on.
  listings_.clear();
  // The files were just written anew and may have other inode numbers, so the old keys cannot be
  // kept.
  contents_.clear();
  take_tree(root_);
}

}  // namespace qv::test
