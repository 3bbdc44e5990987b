#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/session_log_renderer_port.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// What a session-log import writes through and renders with.
struct SessionLogImportPorts {
  const ImportedFileRepository& files;
  const DataSourceRepository& data_sources;
  const SessionLogRenderer& renderer;
};

// One agent session log (".jsonl", case-sensitive) as an imported-file note at
// the default location, or rewritten in place when it was imported before.
shared::Result<shared::SourceId> import_session_log_file(std::string_view path, const SessionLogImportPorts& ports);

// Every log below the directory, mirrored under "notes/<directory name>/";
// the ids in import order (ascending path order).
shared::Result<std::vector<shared::SourceId>> import_session_log_directory(std::string_view path,
                                                                           const SessionLogImportPorts& ports);

// The shared directory import: the logs below directory, placed by their path
// relative to base under the target folder (or "notes") and base's own name.
// The first failure stops it; the logs before it stay imported.
shared::Result<std::vector<shared::SourceId>> import_session_log_directory_from_base_at_with_pipeline_policy(
    std::string_view base, std::string_view directory, const std::optional<std::string>& target_folder,
    const SessionLogImportPorts& ports, shared::Timestamp now, PipelinePolicy policy);

// Imports one log given by its canonical path, at the target note path when given.
shared::Result<shared::SourceId> import_session_log_file_at_path_inner(const std::filesystem::path& canonical,
                                                                       const std::optional<std::string>& target_path,
                                                                       const SessionLogImportPorts& ports,
                                                                       shared::Timestamp now, PipelinePolicy policy);

// Depth first, in the order the directory lists its entries: the regular files
// whose extension is exactly "jsonl"; symbolic links are never followed.
shared::Result<void> collect_jsonl_files(const std::filesystem::path& directory,
                                         std::vector<std::filesystem::path>& files);

// The canonical path of a directory given as text ("~/" expanded); a symbolic
// link or anything but a directory is refused.
shared::Result<std::filesystem::path> canonical_directory_path_from_path(std::string_view path);

}  // namespace qv::ingest
