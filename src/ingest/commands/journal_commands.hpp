#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/application/save_journal_entry.hpp"
#include "ingest/commands/import_dto.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/commands/argument_fields.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::ingest {

// "autosave", "explicit", "idle" or "memo_toggle"; anything else fails the reading.
inline void from_json(const nlohmann::json& json, SaveReason& reason) {
  reason = shared::ArgumentFields::choose<SaveReason>(json, {{"autosave", SaveReason::Autosave},
                                                             {"explicit", SaveReason::Explicit},
                                                             {"idle", SaveReason::Idle},
                                                             {"memo_toggle", SaveReason::MemoToggle}});
}

// The editor's draft of a journal entry. "body" is accepted in place of
// "text"; null counts as absent; other keys are ignored.
struct JournalEntryDraftDto {
  std::optional<std::string> source_id;
  std::optional<std::string> title;
  std::string text;
  std::optional<std::string> folder_path;
  std::optional<PipelinePolicyDto> pipeline_policy;
  std::optional<SaveReason> save_reason;
};

inline void from_json(const nlohmann::json& json, JournalEntryDraftDto& draft) {
  const shared::ArgumentFields fields(json, "struct JournalEntryDraftDto");
  draft.source_id = fields.optional_text("sourceId");
  draft.title = fields.optional_text("title");
  draft.folder_path = fields.optional_text("folderPath");
  if (json.contains("text") && json.contains("body")) shared::refuse_argument("duplicate field `text`");
  draft.text = fields.text(json.contains("text") || !json.contains("body") ? "text" : "body");
  draft.pipeline_policy = fields.optional_record<PipelinePolicyDto>("pipelinePolicy");
  draft.save_reason = fields.optional_record<SaveReason>("saveReason");
}

// The reply of the probe command.
struct IngestFoundationStatusDto {
  std::string id;
  std::string title;
  std::string summary;
};

void to_json(nlohmann::ordered_json& json, const IngestFoundationStatusDto& dto);

// Records a note the program has just written, so the change watcher skips it.
using RegisterRecentWrite = std::function<shared::Result<void>(const std::filesystem::path&)>;

// The repositories one save works with.
struct NoteSaveServices {
  std::filesystem::path workspace_root;
  const DataSourceRepository& data_sources;
  const NoteFolderPolicyRepository& folder_policies;
  RegisterRecentWrite register_recent_write;
};

// "save_journal_entry": the entry's source id, or an error code.
shared::CommandResult<std::string> save_journal_entry(const JournalEntryDraftDto& draft,
                                                      const JournalEntryRepository& journal,
                                                      const NoteSaveServices& services);

// "save_web_snapshot_note": the snapshot's source id, or an error code.
shared::CommandResult<std::string> save_web_snapshot_note(const WebSnapshotNoteDraftDto& draft,
                                                          const WebSnapshotRepository& snapshots,
                                                          const NoteSaveServices& services);

// "ingest_foundation_status": a probe that writes nothing.
shared::CommandResult<IngestFoundationStatusDto> ingest_foundation_status();

}  // namespace qv::ingest
