#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv::shared {

// Why a whole-file read of a note or page failed: a missing file is told apart
// from every other failure, because readers answer "nothing there" for it.
struct FileReadFailure {
  bool not_found = false;
  // The system's error text, or the reason the content was refused.
  std::string detail;
};

// The whole file, which must be a regular file (no link) and valid UTF-8.
std::expected<std::string, FileReadFailure> read_text_file(const std::filesystem::path& path);
// The same for a name in an open directory.
std::expected<std::string, FileReadFailure> read_text_file_at(int directory_fd, const char* name);

// Whether a regular file is at the path itself; a symbolic link is none. A path
// that cannot be inspected counts as holding no regular file.
bool regular_file_exists(const std::filesystem::path& path);

}  // namespace qv::shared
