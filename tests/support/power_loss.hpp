#pragma once

// A power loss over one directory tree, in the manner of a fault-injecting
// file system: what a writer synced survives, what it did not is dropped.
// The writer under test syncs through PowerLoss::fsync, which remembers what
// the descriptor's file or directory held at that moment; lose_power() then
// puts the tree back to what a machine that lost power would show: every
// directory's entries as of its last sync (or as they were when the
// simulation began), every file's bytes as of its last sync (or as they
// were; a file created since and never synced is empty).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace qv::test {

class PowerLoss {
 public:
  // Takes the tree as it is now as what is on the disk. One at a time.
  explicit PowerLoss(std::filesystem::path root);
  ~PowerLoss();
  PowerLoss(const PowerLoss&) = delete;
  PowerLoss& operator=(const PowerLoss&) = delete;

  // The durability calls for the atomic writer: fsync records, then syncs.
  static int fsync(int fd);
  static int close(int fd);
  // An fsync that records nothing and syncs nothing: a writer that skips it.
  static int skipped_fsync(int fd);

  void lose_power();

 private:
  struct Entry {
    ino_t inode = 0;
    bool directory = false;
  };
  using Listing = std::map<std::string, Entry>;

  void record(int fd);
  static Listing list(const std::filesystem::path& directory);
  void take_tree(const std::filesystem::path& directory);
  void rebuild(const std::filesystem::path& directory, std::map<std::string, std::string>& files,
               std::map<std::string, bool>& directories) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  // By directory path: the entries on the disk.
  std::map<std::string, Listing> listings_;
  // By inode: the bytes on the disk.
  std::map<ino_t, std::string> contents_;
};

}  // namespace qv::test
