#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/application/save_journal_entry.hpp"
#include "ingest/commands/import_dto.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/commands/command_result.hpp"

namespace qv::ingest {

// "autosave", "explicit", "idle" or "memo_toggle"; anything else fails the reading.
template <class Json>
void from_json(const Json& json, SaveReason& reason) {
  if (!json.is_string()) {
    throw std::invalid_argument("invalid type: expected one of `autosave`, `explicit`, `idle`, `memo_toggle`");
  }
  const auto& text = json.template get_ref<const typename Json::string_t&>();
  if (text == "autosave") {
    reason = SaveReason::Autosave;
  } else if (text == "explicit") {
    reason = SaveReason::Explicit;
  } else if (text == "idle") {
    reason = SaveReason::Idle;
  } else if (text == "memo_toggle") {
    reason = SaveReason::MemoToggle;
  } else {
    throw std::invalid_argument("unknown variant `" + text +
                                "`, expected one of `autosave`, `explicit`, `idle`, `memo_toggle`");
  }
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

template <class Json>
void from_json(const Json& json, JournalEntryDraftDto& draft) {
  if (!json.is_object()) throw std::invalid_argument("invalid type: expected struct JournalEntryDraftDto");
  const auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    if (!found->is_string())
      throw std::invalid_argument(std::string("invalid type: expected a string for `") + key + "`");
    return found->template get<std::string>();
  };
  draft.source_id = optional_text("sourceId");
  draft.title = optional_text("title");
  draft.folder_path = optional_text("folderPath");
  const auto text = json.find("text");
  const auto body = json.find("body");
  if (text != json.end() && body != json.end()) throw std::invalid_argument("duplicate field `text`");
  const auto given = text != json.end() ? text : body;
  if (given == json.end()) throw std::invalid_argument("missing field `text`");
  if (!given->is_string()) throw std::invalid_argument("invalid type: expected a string for `text`");
  draft.text = given->template get<std::string>();
  const auto policy = json.find("pipelinePolicy");
  if (policy != json.end() && !policy->is_null()) draft.pipeline_policy = policy->template get<PipelinePolicyDto>();
  const auto reason = json.find("saveReason");
  if (reason != json.end() && !reason->is_null()) draft.save_reason = reason->template get<SaveReason>();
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
