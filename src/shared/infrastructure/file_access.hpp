#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv::shared {

// The operating system's text for an error, as every file message of the
// system carries it: "No such file or directory (os error 2)". An error of the
// file reader's own (see FileReadError) is its text alone.
std::string system_error_text(const std::error_code& error);
std::string system_error_text(int errno_value);

// Whether a file is there, following symbolic links. Only "no such file"
// (ENOENT, ENOTDIR) means absent; any other failure to read the metadata is an
// error, so that callers never write over a file they merely could not inspect.
enum class FilePresence { Absent, Present };
std::expected<FilePresence, std::error_code> probe_file(const std::filesystem::path& path);

// True when the path names a directory, following symbolic links; any error counts as no.
bool is_existing_directory(const std::filesystem::path& path);

// One entry of a directory listing: its name (valid until the callback
// returns) and its type, links not followed. The type is file_type::none, with
// the error of the lookup, where the file system reported none and the entry
// could not be looked at (gone meanwhile, say).
struct ListedEntry {
  std::string_view name;
  std::filesystem::file_type type;
  std::error_code error;
};

// Lists a directory, "." and ".." left out, with the types the file system
// reports: a walk over a large tree makes no call per file and builds a path
// only for what it keeps. Where the file system reports no type the entry is
// looked at. The error of opening or reading the directory; the entries taken
// before a read error stay taken.
std::expected<void, std::error_code> list_directory(const std::filesystem::path& directory,
                                                    const std::function<void(const ListedEntry&)>& take);

// The most any whole-file read takes in: a larger file is refused, never read
// until memory runs out (a link to /dev/zero, a log that keeps growing).
inline constexpr std::uint64_t kFileReadLimit = 10 * 1024 * 1024;

// Why the reader refused a file that the system itself would have opened.
enum class FileReadError {
  // Numbered past every errno value, so that a check of the number alone never
  // takes one for a system error.
  NotRegularFile = 1001,  // a directory, FIFO, socket or device
  TooLarge,               // more than the reader's limit (kFileReadLimit unless named)
  SymbolicLink,           // a link where the caller reads no links
};
const std::error_category& file_read_category() noexcept;
std::error_code make_error_code(FileReadError error) noexcept;

// Whether a symbolic link at the path itself is read through or refused.
// Notes and wiki pages refuse links; a file the user named outside the
// workspace (an import source, a settings file kept elsewhere) may be one.
enum class SymlinkPolicy { Follow, Refuse };

// The whole file as bytes. Every file the program reads goes through here: the
// file is opened without blocking (a FIFO named like a note never hangs the
// caller), must be a regular file by fstat of that same descriptor, and is
// read up to kFileReadLimit bytes. A state file that grows with the workspace
// names a limit of its own.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            SymlinkPolicy links = SymlinkPolicy::Follow,
                                                            std::uint64_t limit = kFileReadLimit);
// The same for a name relative to an open directory (openat), for a reader of
// many files of one directory, which then looks up the directory only once.
std::expected<std::string, std::error_code> read_file_bytes_at(int directory_fd, const char* name,
                                                               SymlinkPolicy links = SymlinkPolicy::Follow,
                                                               std::uint64_t limit = kFileReadLimit);

// The error a reader reports for bytes that are not UTF-8.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace qv::shared

template <>
struct std::is_error_code_enum<qv::shared::FileReadError> : std::true_type {};
