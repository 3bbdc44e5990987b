/*
 * Answers the import commands, the saving of an edited imported note and the summary lookup,
 * turning each failure into an error reply for the interface. Both imports write their notes first
 * and then hand the new ids to a post-save extraction, leaving the ids out when the policy is
 * memo-only. The directory import also reports its skipped files before that step and has the
 * notes tree rescanned after it. Nothing in these later steps takes back the written notes. Saving
 * an edit takes the workspace mutation lock itself, reads row and file, writes both and starts no
 * extraction of its own.
 */
#include "ingest/commands/import_commands.hpp"

#include <fmt/format.h>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "ingest/application/post_save_extraction.hpp"
#include "ingest/commands/import_errors.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::ingest {

namespace {

using shared::CommandResult;
using shared::DomainError;
using shared::Result;

// Ids past this count are dropped without an error: a call with 130 ids asks the repository for
// the first 100.
constexpr std::size_t kSummaryIdLimit = 100;

// Serves failures of the import itself; those of the steps after it go through
// shared::command_error.
std::unexpected<std::string> import_error(const DomainError& error) {
  return std::unexpected(sanitize_import_domain_error(error));
}

// Steps shared by both imports after the notes are written: which ids to
// extract, then the settings copy and the worker.
Result<void> start_extractions(const std::vector<shared::SourceId>& ids, const std::optional<PipelinePolicyDto>& policy,
                               const ImportCommandServices& services) {
  // Stays empty for a memo-only import, but is still handed on: the settings are loaded then too,
  // and a failure to load them fails the command.
  std::vector<std::string> to_extract;
  if (import_pipeline_policy(policy) == PipelinePolicy::Normal) {
    for (const auto& id : ids) to_extract.push_back(id.as_str());
  }
  return start_post_save_extractions(std::move(to_extract), services);
}

}  // namespace

nlohmann::ordered_json skipped_import_file_json(const SkippedImportFile& file) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = file.path;
  json["reason"] = std::string(skipped_import_reason_text(file.reason));
  // The key is written for every skipped file, and the error takes the same codes as a failed
  // import would.
  json["error"] = file.error ? nlohmann::ordered_json(sanitize_import_domain_error(*file.error)) : nullptr;
  return json;
}

std::vector<std::string> source_id_texts(const std::vector<shared::SourceId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.as_str());
  return texts;
}

Result<void> start_post_save_extractions(std::vector<std::string> source_ids, const ImportCommandServices& services) {
  // Loaded before the worker is spawned, so a settings failure returns with no extraction started.
  auto extraction = QV_TRY(services.load_extraction());
  // The order takes over the ids and the extraction entry, but holds the event sink as a plain
  // pointer: the sink must outlive its use there.
  spawn_post_save_concept_extractions(PostSaveExtractionOrder{
      std::move(source_ids), services.workspace_root, std::move(extraction), services.dispatch_state,
      PostSaveEventTarget{services.events, shared::PipelineJobTrigger::Import}});
  return {};
}

PipelinePolicy import_pipeline_policy(const std::optional<PipelinePolicyDto>& policy) {
  // An empty optional never equals MemoOnly, so a missing policy lands on Normal without a test of
  // its own. In save_imported_file_note, by contrast, none and Inherit keep the note's own policy.
  return policy == PipelinePolicyDto::MemoOnly ? PipelinePolicy::MemoOnly : PipelinePolicy::Normal;
}

DataSourceSummaryDto DataSourceSummaryDto::from_summary(const DataSourceSummary& summary) {
  // Filled by position: the order must follow the fields of the struct, and two swapped strings
  // would still compile.
  return {summary.source_id.as_str(), std::string(summary.source_type.as_str()), summary.title, summary.file_path,
          summary.folder_path};
}

void to_json(nlohmann::ordered_json& json, const DataSourceSummaryDto& dto) {
  json = nlohmann::ordered_json::object();
  json["sourceId"] = dto.source_id;
  json["sourceType"] = dto.source_type;
  // A missing title is sent as null, not left out. Both branches name the JSON type because a
  // string and nullptr have no common type.
  json["title"] = dto.title ? nlohmann::ordered_json(*dto.title) : nlohmann::ordered_json(nullptr);
  json["filePath"] = dto.file_path;
  json["folderPath"] = dto.folder_path ? nlohmann::ordered_json(*dto.folder_path) : nlohmann::ordered_json(nullptr);
}

CommandResult<std::string> import_file(const std::string& path, const std::optional<std::string>& target_folder,
                                       const std::optional<PipelinePolicyDto>& policy,
                                       const ImportCommandServices& services) {
  auto id = import_file_to_folder_with_pipeline_policy(path, target_folder, services.files, services.data_sources,
                                                       import_pipeline_policy(policy));
  if (!id) return import_error(id.error());
  // The note is already written here, so an error reply from this step does not mean that nothing
  // was imported.
  if (auto started = start_extractions({*id}, policy, services); !started) {
    return shared::command_error(started.error());
  }
  return id->as_str();
}

CommandResult<std::vector<std::string>> import_directory(const std::string& path,
                                                         const std::optional<std::string>& target_folder,
                                                         const std::optional<PipelinePolicyDto>& policy,
                                                         const ImportCommandServices& services,
                                                         const std::function<Result<void>()>& rebuild_notes_tree) {
  auto outcome = import_directory_to_folder_with_pipeline_policy(path, target_folder, services.files,
                                                                 services.data_sources, import_pipeline_policy(policy));
  if (!outcome) return import_error(outcome.error());
  // Sent before the extraction and the rescan, so the notices go out even when one of those fails.
  if (services.events != nullptr) {
    for (const auto& skipped : outcome->skipped_files) {
      // A page that cannot take the event misses the notice; the import stands.
      (void)services.events->emit(kDirectoryImportSkippedEvent, skipped_import_file_json(skipped).dump());
    }
  }
  if (auto started = start_extractions(outcome->imported_source_ids, policy, services); !started) {
    return shared::command_error(started.error());
  }
  // A failed rescan turns the whole reply into an error, and the ids are not returned, though the
  // notes are written and the extraction has been started.
  if (auto rebuilt = rebuild_notes_tree(); !rebuilt) return shared::command_error(rebuilt.error());
  return source_id_texts(outcome->imported_source_ids);
}

CommandResult<std::string> save_imported_file_note(
    const WebSnapshotNoteDraftDto& draft, const std::filesystem::path& workspace_root,
    const ImportedFileRepository& files, const DataSourceRepository& data_sources,
    const std::function<Result<void>(const std::filesystem::path&)>& register_recent_app_written_note_path) {
  // Inside the lambda each step can return its DomainError through QV_TRY; the one conversion to a
  // command error follows after the call.
  const auto run = [&]() -> Result<std::string> {
    // The limits and the id are checked before the lock is taken, so a bad draft never waits for
    // it.
    QV_TRY(shared::check_note_text_limits(draft.title, draft.body));
    // The trimmed id is used for the lookup, the messages and the reply: " abc " is answered with
    // "abc".
    const std::string id_text(shared::trim_white_space(draft.source_id));
    if (id_text.empty()) return std::unexpected(DomainError::validation("imported file source_id must not be empty"));
    // The row and the file are read, the file written and the row saved within
    // one hold of the lock: no other change to the note falls between them.
    auto guard = QV_TRY(shared::workspace_mutation_lock());
    const auto id = shared::SourceId::from_string(id_text);
    auto record = QV_TRY(data_sources.find_by_id(id));
    if (!record) {
      return std::unexpected(DomainError::validation(fmt::format("imported file '{}' does not exist", id_text)));
    }
    QV_TRY(refuse_save_of_deleted_note(*record));
    // The draft type is shared with web-snapshot notes, so an id of another kind of source can
    // arrive here.
    if (record->source_type != DataSourceType::ImportedFile) {
      return std::unexpected(DomainError::validation(fmt::format("data source '{}' is not an ImportedFile", id_text)));
    }
    // An infrastructure error, unlike the refusals above: the stored row is incomplete, not the
    // draft.
    if (!record->file_path) {
      return std::unexpected(
          DomainError::infrastructure(fmt::format("imported file '{}' is missing file_path", id_text)));
    }
    const std::string file_path = *record->file_path;
    // The row can outlive its file. The note read here also supplies what the draft does not
    // carry: the original path and the creation time.
    const auto current = QV_TRY(files.find_by_file_path(file_path));
    if (!current) {
      return std::unexpected(
          DomainError::infrastructure(fmt::format("imported file '{}' disappeared while saving", id_text)));
    }
    // Inherit and a missing policy match neither test and keep the current one: a memo-only note
    // saved with Inherit stays memo-only, saved with Normal it becomes normal.
    PipelinePolicy policy = current->pipeline_policy();
    if (draft.pipeline_policy == PipelinePolicyDto::Normal) policy = PipelinePolicy::Normal;
    if (draft.pipeline_policy == PipelinePolicyDto::MemoOnly) policy = PipelinePolicy::MemoOnly;
    // A missing or blank title keeps the current one. Trimming serves only the test: " Plan " is
    // passed on with its spaces.
    std::string title =
        draft.title && !shared::trim_white_space(*draft.title).empty() ? *draft.title : current->title();
    const auto note =
        QV_TRY(StoredImportedFile::try_new(id, std::move(title), draft.body, policy, current->original_path(),
                                           current->created_at(), shared::system_clock().now()));
    // The lock is already held by the guard, hence the unlocked save. The path it returns, not the
    // one read before, goes into the row and the registration.
    const std::string written = QV_TRY(files.save_at_unlocked(note, file_path)).file_path;
    const auto merged = QV_TRY(merge_imported_file_data_source_record(std::move(record), note, written));
    // Comes after the file write, so a failed write leaves the row as it was.
    QV_TRY(data_sources.save(merged));
    // Still within the hold of the lock. The stored path is relative to the workspace, so the root
    // is put in front.
    QV_TRY(register_recent_app_written_note_path(workspace_root / written));
    return id_text;
  };
  auto saved = run();
  if (!saved) return shared::command_error(saved.error());
  return std::move(*saved);
}

CommandResult<std::vector<DataSourceSummaryDto>> list_data_source_summaries(const std::vector<std::string>& ids,
                                                                            const shared::AppDatabase& database) {
  std::vector<shared::SourceId> kept;
  // Repeated ids are not removed and count towards the limit.
  for (std::size_t index = 0; index < ids.size() && index < kSummaryIdLimit; ++index) {
    kept.push_back(shared::SourceId::from_string(ids[index]));
  }
  std::vector<DataSourceSummaryDto> reply;
  // Without ids the reply is empty and the database is not asked.
  if (kept.empty()) return reply;
  auto summaries = SqliteDataSourceRepository(database).find_summaries_by_ids(kept);
  if (!summaries) return shared::command_error(summaries.error());
  // The reply keeps the repository's order; nothing here restores the order of the ids asked for,
  // so match entries by their source id.
  for (const auto& summary : *summaries) reply.push_back(DataSourceSummaryDto::from_summary(summary));
  return reply;
}

}  // namespace qv::ingest
