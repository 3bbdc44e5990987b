#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv::shared {

// The operating system's text for an error, as every file message of the
// system carries it: "No such file or directory (os error 2)".
std::string system_error_text(const std::error_code& error);
std::string system_error_text(int errno_value);

// Whether a file is there, following symbolic links. Only "no such file"
// (ENOENT, ENOTDIR) means absent; any other failure to read the metadata is an
// error, so that callers never write over a file they merely could not inspect.
enum class FilePresence { Absent, Present };
std::expected<FilePresence, std::error_code> probe_file(const std::filesystem::path& path);

// True when the path names a directory, following symbolic links; any error counts as no.
bool is_existing_directory(const std::filesystem::path& path);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// The error a reader reports for bytes that are not UTF-8.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace qv::shared
