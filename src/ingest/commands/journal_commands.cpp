/*
 * Saves journal entries and web snapshot notes from the editor's drafts, and answers a probe that
 * describes the ingest area. Both saves take the same path: check the text limits, build a
 * request, find the note's folder, settle the pipeline policy, store the note, and announce the
 * written file through register_recent_write. These steps run inside a lambda returning a Result,
 * so that QV_TRY can leave at the first failure and one place turns the domain error into a
 * command error. Limits and ids are checked before anything is stored, and the announcement must
 * follow the save because it reads the note's path back from the repository.
 */
#include "ingest/commands/journal_commands.hpp"

#include <fmt/format.h>

#include "ingest/application/save_web_snapshot_note.hpp"
#include "ingest/commands/watched_source_commands.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::ingest {

namespace {

using shared::DomainError;
using shared::Result;

// An absent policy equals neither value and so becomes Inherit, which leaves the choice to the
// folders.
PipelinePolicyState declared_state(const std::optional<PipelinePolicyDto>& policy) {
  if (policy == PipelinePolicyDto::Normal) return PipelinePolicyState::Normal;
  if (policy == PipelinePolicyDto::MemoOnly) return PipelinePolicyState::MemoOnly;
  return PipelinePolicyState::Inherit;
}

// A declared Normal or MemoOnly holds whatever the folders say; Inherit takes
// the nearest folder policy, Normal when none applies.
Result<PipelinePolicy> effective_policy(PipelinePolicyState state, std::string_view folder,
                                        const NoteFolderPolicyRepository& folder_policies) {
  // The declared cases return before the repository is asked, so a failing folder policy lookup
  // cannot stop a save whose policy is declared.
  if (state == PipelinePolicyState::Normal) return PipelinePolicy::Normal;
  if (state == PipelinePolicyState::MemoOnly) return PipelinePolicy::MemoOnly;
  return QV_TRY(folder_policies.find_nearest_policy(folder)).value_or(PipelinePolicy::Normal);
}

// The folder of the note a source id names, "notes" when the row or its path
// does not tell.
Result<std::string> folder_of_source(const shared::SourceId& id, const DataSourceRepository& data_sources) {
  // Only a failed lookup is an error; a missing row is not. A row at "notes/a/x.md" gives
  // "notes/a", and one at "x.md", which has no folder part, gives "notes".
  const auto row = QV_TRY(data_sources.find_by_id(id));
  if (!row || !row->file_path) return std::string("notes");
  return derive_folder_path(*row->file_path).value_or("notes");
}

// After a save: the note's own write is announced to the change watcher.
Result<void> register_saved_note(const shared::SourceId& id, const NoteSaveServices& services) {
  // Looked up after the save, so the path is the one the save left in the row. Without a row or a
  // path there is nothing to announce, and the save still counts as successful.
  const auto row = QV_TRY(services.data_sources.find_by_id(id));
  if (!row || !row->file_path) return {};
  // The stored path must be relative to the workspace: joining an absolute path with "/" would
  // drop the root.
  return services.register_recent_write(services.workspace_root / *row->file_path);
}

// Blank values are treated differently by field: a source id that is present but blank is an
// error, while a blank folder counts as not given.
Result<SaveJournalEntryRequest> journal_request(const JournalEntryDraftDto& draft) {
  SaveJournalEntryRequest request;
  request.text = draft.text;
  if (draft.source_id) {
    const std::string_view id = shared::trim_white_space(*draft.source_id);
    if (id.empty()) return std::unexpected(DomainError::validation("journal entry source_id must not be empty"));
    request.source_id = shared::SourceId::from_string(id);
  }
  request.title = draft.title;
  if (draft.folder_path) {
    // Trailing slashes go as well, so " notes/a// " becomes "notes/a" and a lone "/" leaves the
    // folder unset.
    std::string_view folder = shared::trim_white_space(*draft.folder_path);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    if (!folder.empty()) request.folder_path = std::string(folder);
  }
  request.pipeline_policy_state = declared_state(draft.pipeline_policy);
  request.save_reason = draft.save_reason.value_or(SaveReason::Explicit);
  return request;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const IngestFoundationStatusDto& dto) {
  json = nlohmann::ordered_json::object();
  json["id"] = dto.id;
  json["title"] = dto.title;
  json["summary"] = dto.summary;
}

shared::CommandResult<std::string> save_journal_entry(const JournalEntryDraftDto& draft,
                                                      const JournalEntryRepository& journal,
                                                      const NoteSaveServices& services) {
  const auto run = [&]() -> Result<std::string> {
    QV_TRY(shared::check_note_text_limits(draft.title, draft.text));
    auto request = QV_TRY(journal_request(draft));
    // For a draft with a source id the policy folder comes from the stored row, not from the
    // draft: an entry at "notes/a/x.md" sent with the folder "notes/b" is judged by "notes/a". The
    // draft's folder decides only when there is no source id.
    const std::string folder = request.source_id ? QV_TRY(folder_of_source(*request.source_id, services.data_sources))
                                                 : request.folder_path.value_or("notes");
    // The request carries both values: the state as declared, possibly Inherit, and the policy
    // that results from it now.
    request.pipeline_policy = QV_TRY(effective_policy(request.pipeline_policy_state, folder, services.folder_policies));
    const auto id = QV_TRY(save_journal_entry_from_request(request, journal, services.data_sources));
    // A failure here makes the command answer with an error although the note is already stored.
    QV_TRY(register_saved_note(id, services));
    return id.as_str();
  };
  auto saved = run();
  if (!saved) return shared::command_error(saved.error());
  return std::move(*saved);
}

shared::CommandResult<std::string> save_web_snapshot_note(const WebSnapshotNoteDraftDto& draft,
                                                          const WebSnapshotRepository& snapshots,
                                                          const NoteSaveServices& services) {
  const auto run = [&]() -> Result<std::string> {
    QV_TRY(shared::check_note_text_limits(draft.title, draft.body));
    const std::string_view id_text = shared::trim_white_space(draft.source_id);
    // The id is required here, unlike in a journal draft, where leaving it out is allowed.
    if (id_text.empty()) return std::unexpected(DomainError::validation("web snapshot source_id must not be empty"));
    SaveWebSnapshotNoteRequest request;
    request.source_id = shared::SourceId::from_string(id_text);
    request.text = draft.body;
    request.title = draft.title;
    request.pipeline_policy_state = declared_state(draft.pipeline_policy);
    // The draft has no folder of its own, so the policy folder can only come from the stored row,
    // or "notes" without one.
    const std::string folder = QV_TRY(folder_of_source(request.source_id, services.data_sources));
    request.pipeline_policy = QV_TRY(effective_policy(request.pipeline_policy_state, folder, services.folder_policies));
    const auto id = QV_TRY(ingest::save_web_snapshot_note(request, snapshots, services.data_sources));
    QV_TRY(register_saved_note(id, services));
    return id.as_str();
  };
  auto saved = run();
  if (!saved) return shared::command_error(saved.error());
  return std::move(*saved);
}

shared::CommandResult<IngestFoundationStatusDto> ingest_foundation_status() {
  // Uses a body source made on the spot and takes no repository, so the probe needs no workspace.
  const auto draft = describe_ingest_foundation(NoopJournalEntryBodySource{});
  if (!draft) return shared::command_error(draft.error());
  return IngestFoundationStatusDto{draft->source_id.as_str(), draft->title,
                                   fmt::format("{}: {}", draft->title, draft->body)};
}

}  // namespace qv::ingest
