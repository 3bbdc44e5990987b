#include "ingest/infrastructure/os_watched_source_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ingest/application/manage_watched_sources.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;

namespace {

class CanonicalPathAncestry final : public WatchedPathAncestry {
 public:
  bool is_descendant(const std::string& candidate, const std::string& ancestor) override {
    return paths_.is_descendant(candidate, ancestor);
  }

 private:
  CanonicalPaths paths_;
};

}  // namespace

shared::Result<std::string> OsWatchedSourceFiles::read_text_file(const std::string& path) const {
  // The reader refuses a file past the cap by the size it finds at open, or
  // once it has read that much, so a file costs no stat before it is read;
  // only a file that fails is asked for its size, which names the reason
  // even where the file could not be opened.
  static_assert(shared::kFileReadLimit == kWatchedFileSizeLimit);
  auto bytes = shared::read_file_bytes(path);
  const auto too_large = [&] {
    if (bytes.error() == shared::FileReadError::TooLarge) return true;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return !error && size > kWatchedFileSizeLimit;
  };
  if (!bytes && too_large()) {
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to read watched file '{}': larger than 10 MiB", shared::to_valid_utf8_lossy(path))));
  }
  return text_of_watched_file(path, std::move(bytes));
}

shared::Result<std::vector<std::string>> OsWatchedSourceFiles::list_files(const std::string& directory) const {
  std::vector<fs::path> found;
  QV_TRY(collect_watched_directory_files(directory, found));
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& file : found) {
    auto text = path_buf_to_string(file);
    if (!text) {
      // A name that is not UTF-8 cannot be stored; the rest of the folder still
      // counts. The line is the dream's, whose nightly step is what lists here.
      shared::report("[dream] watched path skipped: {}", text.error().message());
      continue;
    }
    paths.push_back(std::move(*text));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::unique_ptr<WatchedPathAncestry> OsWatchedSourceFiles::path_ancestry() const {
  return std::make_unique<CanonicalPathAncestry>();
}

}  // namespace qv::ingest
