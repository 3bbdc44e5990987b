#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/port.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// How messages list the importable extensions.
inline constexpr std::string_view kSupportedImportExtensions = ".md, .txt, .jsonl";

// "~/" followed by a path is taken under $HOME; every other text is used as it is.
shared::Result<std::filesystem::path> expand_home_path(std::string_view path);
// The canonical absolute path of an existing regular file with a supported
// extension (the extension of a link's target counts).
shared::Result<std::filesystem::path> canonical_original_path(std::string_view path);
// "md", "txt" or "jsonl", ignoring ASCII case.
bool is_supported_import_file_extension(const std::filesystem::path& path);
// "notes" or "notes/…" with plain segments, trimmed and without trailing "/".
shared::Result<std::string> normalize_import_target_folder_path(std::string_view folder);
// The file name, extension included.
shared::Result<std::string> imported_file_title(const std::filesystem::path& path);
// The name itself when it ends with ".md", else the name with ".md" appended.
std::string markdown_note_name(std::string_view name);
// notes/a/x.md with id u gives notes/a/x-u.md.
shared::Result<std::string> target_file_path_with_source_id_suffix(std::string_view note_path,
                                                                   const shared::SourceId& id);

struct ImportTargetPaths {
  std::string requested;
  std::string alternative;
};
// The requested path and its suffixed alternative; both the alternative when
// another live source owns the requested path.
shared::Result<ImportTargetPaths> resolve_new_import_file_target_path(std::string_view requested,
                                                                      const shared::SourceId& id,
                                                                      const DataSourceRepository& data_sources);
// A live source keeps its note path; a deleted one only while no other live source owns it.
shared::Result<bool> should_reuse_existing_import_file_path(const DataSourceRecord& existing,
                                                            std::string_view note_path,
                                                            const DataSourceRepository& data_sources);
// Deletes the note at the path only when it is this source's note of this outside file.
shared::Result<bool> delete_imported_file_at_if_matches(const ImportedFileRepository& files, std::string_view note_path,
                                                        const shared::SourceId& id, std::string_view original_path);

// Imports one outside file as a note (into the target folder when given) and
// registers it; importing the same file again updates the same note and source.
shared::Result<shared::SourceId> import_file_to_folder_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const ImportedFileRepository& files,
    const DataSourceRepository& data_sources, PipelinePolicy policy);

// The core of every file import: canonical is the file's canonical path,
// target_path the note path wanted (none: the default or the existing note's).
shared::Result<shared::SourceId> import_file_at_path_with_original(const std::filesystem::path& canonical,
                                                                   const std::optional<std::string>& target_path,
                                                                   const ImportedFileRepository& files,
                                                                   const DataSourceRepository& data_sources,
                                                                   shared::Timestamp now, PipelinePolicy policy);

// Writes the note where the placement rules put it (the existing source's note,
// the target path, or the default location, with the source-id suffix on a
// collision) and saves its merged record. A failed record save undoes the note
// write; a note left at the source's old path is removed afterwards, and a
// failure of that removal is only reported on stderr with the label.
shared::Result<void> place_imported_note_and_save_record(const StoredImportedFile& note,
                                                         std::optional<DataSourceRecord> existing,
                                                         const std::optional<std::string>& target_path,
                                                         const ImportedFileRepository& files,
                                                         const DataSourceRepository& data_sources,
                                                         std::string_view stale_note_label);

}  // namespace qv::ingest
