#include "dream/infrastructure/os_watched_file_system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ingest/application/manage_watched_sources.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::dream {

namespace fs = std::filesystem;

shared::Result<std::string> OsWatchedFileSystem::read_text_file(const std::string& path) const {
  // The reader refuses a file past the cap by the size it finds at open, or
  // once it has read that much, so a file costs no stat before it is read;
  // only a file that fails is asked for its size, which names the reason
  // even where the file could not be opened.
  static_assert(shared::kFileReadLimit == ingest::kWatchedFileSizeLimit);
  auto bytes = shared::read_file_bytes(path);
  const auto too_large = [&] {
    if (bytes.error() == shared::FileReadError::TooLarge) return true;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return !error && size > ingest::kWatchedFileSizeLimit;
  };
  if (!bytes && too_large()) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to read watched file '{}': larger than 10 MiB", shared::to_valid_utf8_lossy(path))));
  }
  return ingest::text_of_watched_file(path, std::move(bytes));
}

shared::Result<std::vector<std::string>> OsWatchedFileSystem::list_files(const std::string& directory) const {
  std::vector<fs::path> found;
  QV_TRY(ingest::collect_watched_directory_files(directory, found));
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& file : found) {
    auto text = ingest::path_buf_to_string(file);
    if (!text) {
      // A name that is not UTF-8 cannot be stored; the rest of the folder still counts.
      shared::report("[dream] watched path skipped: {}", text.error().message());
      continue;
    }
    paths.push_back(std::move(*text));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace qv::dream
