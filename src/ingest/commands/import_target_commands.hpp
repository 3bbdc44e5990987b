#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/commands/import_commands.hpp"
#include "ingest/domain/session_log_renderer_port.hpp"

namespace qv::ingest {

// The reply of "import_selected_target". "skippedFiles" lists, for a
// directory, every file left out (skipped_import_file_json), in path order.
struct ImportSelectedTargetResultDto {
  std::vector<std::string> imported_source_ids;
  std::string detected_kind;
  std::vector<nlohmann::ordered_json> skipped_files;
};
void to_json(nlohmann::ordered_json& json, const ImportSelectedTargetResultDto& dto);

// The reply of "workspace_root_import_candidates".
struct WorkspaceRootImportCandidatesDto {
  std::string workspace_root;
  std::size_t markdown_file_count = 0;
  std::vector<std::string> markdown_file_paths;
};
void to_json(nlohmann::ordered_json& json, const WorkspaceRootImportCandidatesDto& dto);

// "import_session_log_file": the source id. The extraction started afterwards
// sends no events (the wiring gives these services none).
shared::CommandResult<std::string> import_session_log_file(const std::string& path,
                                                           const ImportCommandServices& services,
                                                           const SessionLogRenderer& renderer);

// "import_session_log_directory": the source ids in import order.
shared::CommandResult<std::vector<std::string>> import_session_log_directory(const std::string& path,
                                                                             const ImportCommandServices& services,
                                                                             const SessionLogRenderer& renderer);

// "import_selected_target": detects what the chosen path is and imports it;
// the notes tree is rebuilt before the settings are read.
shared::CommandResult<ImportSelectedTargetResultDto> import_selected_target(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<PipelinePolicyDto>& policy, const ImportCommandServices& services,
    const SessionLogRenderer& renderer, const std::function<shared::Result<void>()>& rebuild_notes_tree);

// "workspace_root_import_candidates".
shared::CommandResult<WorkspaceRootImportCandidatesDto> workspace_root_import_candidates(
    const std::filesystem::path& workspace_root);

// Sent for each candidate the import refuses, with its path and the error
// code ({"path": "...", "error": "validation.request.invalid"}); the other
// candidates are imported all the same.
inline constexpr std::string_view kWorkspaceRootImportRefusedEvent = "workspace_root_import_refused";

// "import_workspace_root_markdown_candidates": imports the stray Markdown files
// of the workspace into the mirrored places under "notes", and makes each
// Markdown file under "notes" without note front matter an imported note where
// it lies; the ids imported.
shared::CommandResult<std::vector<std::string>> import_workspace_root_markdown_candidates(
    const ImportCommandServices& services, const std::function<shared::Result<void>()>& rebuild_notes_tree);

// "import_note_file_in_place": makes the file of the note, which another
// program wrote over without front matter, that note again (an imported note
// where it lies, with the same id); the id. The notes tree is rebuilt and the
// note's extraction started as after any import.
shared::CommandResult<std::string> import_note_file_in_place(
    const std::string& source_id, const ImportCommandServices& services,
    const std::function<shared::Result<void>()>& rebuild_notes_tree);

}  // namespace qv::ingest
