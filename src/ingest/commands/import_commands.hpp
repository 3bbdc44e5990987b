#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/application/import_directory.hpp"
#include "ingest/commands/import_dto.hpp"
#include "ingest/domain/concept_extraction_port.hpp"
#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::ingest {

// What the import commands work with; the wiring builds the repositories over
// the registered workspace and database for each call.
struct ImportCommandServices {
  std::filesystem::path workspace_root;
  const ImportedFileRepository& files;
  const DataSourceRepository& data_sources;
  // Takes the settings copy and gives the extraction entry bound to it.
  std::function<shared::Result<std::shared_ptr<const ConceptExtractionPort>>()> load_extraction;
  SourceScopedExtractionDispatchState dispatch_state;
  // The application's events; none sends no event.
  shared::EventSink* events = nullptr;
};

// The ids as text, in order.
std::vector<std::string> source_id_texts(const std::vector<shared::SourceId>& ids);

// Reads the settings copy and starts one post-save worker for the sources,
// with the services' events (none sends none) and trigger "import".
shared::Result<void> start_post_save_extractions(std::vector<std::string> source_ids,
                                                 const ImportCommandServices& services);

// "import_file": the source id, or an error code.
shared::CommandResult<std::string> import_file(const std::string& path, const std::optional<std::string>& target_folder,
                                               const std::optional<PipelinePolicyDto>& policy,
                                               const ImportCommandServices& services);

// One file a directory import left out, as the interface reads it:
// {"path": "sub/README", "reason": "unsupported_extension", "error": null};
// "error" is the refusal's error code when the reason is "refused".
nlohmann::ordered_json skipped_import_file_json(const SkippedImportFile& file);

// Sent by "import_directory" for each file it left out, in path order, with
// the payload of skipped_import_file_json; the other files are imported.
inline constexpr std::string_view kDirectoryImportSkippedEvent = "directory_import_skipped";

// "import_directory": the source ids in import order, or an error code. The
// notes tree is rescanned after the extraction started.
shared::CommandResult<std::vector<std::string>> import_directory(
    const std::string& path, const std::optional<std::string>& target_folder,
    const std::optional<PipelinePolicyDto>& policy, const ImportCommandServices& services,
    const std::function<shared::Result<void>()>& rebuild_notes_tree);

// "save_imported_file_note": saves an edit made in the interface; the source id, or an error code.
shared::CommandResult<std::string> save_imported_file_note(
    const WebSnapshotNoteDraftDto& draft, const std::filesystem::path& workspace_root,
    const ImportedFileRepository& files, const DataSourceRepository& data_sources,
    const std::function<shared::Result<void>(const std::filesystem::path&)>& register_recent_app_written_note_path);

// "list_data_source_summaries": the summaries of the first 100 ids.
shared::CommandResult<std::vector<DataSourceSummaryDto>> list_data_source_summaries(
    const std::vector<std::string>& ids, const shared::AppDatabase& database);

}  // namespace qv::ingest
