#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/port.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// Imports every supported UTF-8 text file below the directory, mirroring its
// folders under the target folder (or "notes") and the directory's own name.
// Stops at the first failing file; the files before it stay imported. Returns
// the source ids in import order (ascending path order).
shared::Result<std::vector<shared::SourceId>> import_directory_to_folder_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const ImportedFileRepository& files,
    const DataSourceRepository& data_sources, PipelinePolicy policy);

// Path order, component by component, each compared by its bytes, so "x/y.md" precedes "x.md".
bool path_component_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Collects, depth first, the regular files with a supported extension whose
// whole content is UTF-8; symbolic links are never followed.
shared::Result<void> collect_directory_files(const std::filesystem::path& directory,
                                             std::vector<std::filesystem::path>& files);

// (target folder or "notes")/directory name/relative folders/note name.
shared::Result<std::string> build_directory_import_target_path(const std::optional<std::string>& target_folder,
                                                               std::string_view directory_name,
                                                               const std::filesystem::path& relative_path);

}  // namespace qv::ingest
