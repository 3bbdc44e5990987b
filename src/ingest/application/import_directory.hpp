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

// Why a file below an imported directory did not become a note.
enum class SkippedImportReason {
  Empty,                   // nothing but white space
  NotText,                 // not UTF-8
  UnsupportedExtension,    // not .md, .txt or .jsonl, or no extension at all
  ControlCharacterInName,  // a tab, a line feed or another control character in its path
  TooLarge,                // over the note body limit
  SymbolicLink,            // links are never followed
  Refused,                 // the import refused it; `error` says why
};
// "empty", "not_text", "unsupported_extension", "control_character",
// "too_large", "symbolic_link", "refused".
std::string_view skipped_import_reason_text(SkippedImportReason reason) noexcept;

struct SkippedImportFile {
  // Relative to the imported directory, forward slashes, as UTF-8 (invalid
  // bytes replaced).
  std::string path;
  SkippedImportReason reason = SkippedImportReason::Refused;
  // The refusal, for Refused only.
  std::optional<shared::DomainError> error;
};

struct DirectoryImportOutcome {
  // In import order (ascending path order).
  std::vector<shared::SourceId> imported_source_ids;
  // Every file left out, in the same order.
  std::vector<SkippedImportFile> skipped_files;
};

// Imports every supported UTF-8 text file below the directory, mirroring its
// folders under the target folder (or "notes") and the directory's own name.
// A file that cannot be imported is left out and named with its reason, so one
// empty README never stops a folder; only a failure of the workspace or the
// database (an infrastructure error) stops the import, the files before it
// staying imported. A directory without a single file of a supported
// extension is refused as a whole.
shared::Result<DirectoryImportOutcome> import_directory_to_folder_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const ImportedFileRepository& files,
    const DataSourceRepository& data_sources, PipelinePolicy policy);

// Path order, component by component, each compared by its bytes, so "x/y.md" precedes "x.md".
bool path_component_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Collects, depth first, every regular file and, apart, every symbolic link
// (which is never followed, whether to a file or to a directory).
shared::Result<void> collect_directory_files(const std::filesystem::path& directory,
                                             std::vector<std::filesystem::path>& files,
                                             std::vector<std::filesystem::path>& links);

// (target folder or "notes")/directory name/relative folders/note name.
shared::Result<std::string> build_directory_import_target_path(const std::optional<std::string>& target_folder,
                                                               std::string_view directory_name,
                                                               const std::filesystem::path& relative_path);

}  // namespace qv::ingest
