#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "ingest/domain/port.hpp"
#include "ingest/domain/watched_source_files.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

enum class WatchedSourceKind { File, Directory };
enum class WatchedSourceStatus { Watching, Changed, Inaccessible };

// One line of the watched-files listing.
struct WatchedSourceListEntry {
  std::string source_id;
  std::string original_path;
  std::string title;
  std::optional<shared::Timestamp> last_checked_at;
  WatchedSourceKind kind = WatchedSourceKind::File;
  WatchedSourceStatus status = WatchedSourceStatus::Watching;
  friend bool operator==(const WatchedSourceListEntry&, const WatchedSourceListEntry&) = default;
};

struct WatchedDirectoryRegistration {
  std::vector<shared::SourceId> saved_ids;  // the directory's first
  std::vector<shared::SourceId> file_ids;
};

shared::Result<shared::SourceId> register_watched_file(std::string_view path, const DataSourceRepository& data_sources);
// Saves the directory's row, then one row per file it takes, in path order;
// files it skips are reported on stderr, each with its reason.
shared::Result<WatchedDirectoryRegistration> register_watched_directory(std::string_view path,
                                                                        const DataSourceRepository& data_sources);
shared::Result<std::vector<WatchedSourceListEntry>> list_watched_sources(const DataSourceRepository& data_sources);
shared::Result<void> unwatch(std::string_view source_id, const DataSourceRepository& data_sources);

// The row of a watched file with this text, reusing the existing row's id.
shared::Result<DataSourceRecord> build_file_record(const std::optional<DataSourceRecord>& existing,
                                                   const std::string& path_text, std::string_view text,
                                                   shared::Timestamp now);
shared::Result<std::string> read_text_file(const std::filesystem::path& path);
// The check read_text_file makes of what the reader gave for the path.
shared::Result<std::string> text_of_watched_file(const std::filesystem::path& path,
                                                 std::expected<std::string, std::error_code> bytes);
shared::Result<std::string> path_buf_to_string(const std::filesystem::path& path);
shared::Result<std::string> required_original_path(const DataSourceRecord& record);

// The descendant test with each path's canonical form worked out once: a
// listing tests every pair of rows and watched directories.
class CanonicalPaths {
 public:
  const std::optional<std::filesystem::path>& of(const std::filesystem::path& path);
  bool is_descendant(const std::filesystem::path& candidate, const std::filesystem::path& ancestor);

 private:
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);
  static bool is_strict_component_prefix(const std::filesystem::path& candidate, const std::filesystem::path& ancestor);
  std::unordered_map<std::string, std::optional<std::filesystem::path>> cache_;
};

// The files a watched directory can take, depth first in listing order:
// regular files with an import extension (.md, .txt, .jsonl), outside
// dot-entries and version-control folders; symbolic links are never followed.
shared::Result<void> collect_watched_directory_files(const std::filesystem::path& directory,
                                                     std::vector<std::filesystem::path>& files);

WatchedSourceStatus derive_file_status(const std::filesystem::path& path, std::string_view stored_hash);

}  // namespace qv::ingest
