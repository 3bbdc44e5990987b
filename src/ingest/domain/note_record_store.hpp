#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// The live note-backed fields a policy refresh reads.
struct InheritingNoteRow {
  shared::SourceId source_id = shared::SourceId::from_string("");
  std::optional<std::string> file_path;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  // Where the store keeps the row, for a faster way back to it; 0 when unknown.
  std::int64_t store_position = 0;
};

// The writes of one note or folder command, all inside one write transaction.
// Each update changes only its own columns and only while the row still is as
// the command saw it, so a concurrent extraction mark, reconcile or soft delete
// is never written back over. Nothing is visible to others before commit; a
// transaction left uncommitted is rolled back.
class NoteRecordWriter {
 public:
  virtual ~NoteRecordWriter() = default;

  // Moves a live row from old_path to new_path and sets updated_at; a row that
  // is gone, deleted or elsewhere fails with
  // "data source '{}' changed while its note path was being updated".
  virtual shared::Result<void> update_file_path(const shared::SourceId& id, std::string_view old_path,
                                                std::string_view new_path, shared::Timestamp at) = 0;
  // Sets the effective policy of a live inheriting row that still holds
  // `expected`; false when the row no longer matched (nothing written).
  virtual shared::Result<bool> update_inherited_policy(const shared::SourceId& id, PipelinePolicy expected,
                                                       PipelinePolicy policy) = 0;
  // Sets the policy of every row of `rows` (as list_note_policies gave them in
  // this transaction, with nothing written since) whose entry in `policies` is
  // set, as update_inherited_policy would one by one. A store may write a run
  // of such rows in one statement.
  virtual shared::Result<void> update_inherited_policies(const std::vector<InheritingNoteRow>& rows,
                                                         const std::vector<std::optional<PipelinePolicy>>& policies) {
    for (std::size_t index = 0; index < rows.size() && index < policies.size(); ++index) {
      if (!policies[index]) continue;
      QV_TRY(update_inherited_policy(rows[index].source_id, rows[index].pipeline_policy, *policies[index]));
    }
    return {};
  }
  // Soft-deletes a live row; one already deleted keeps its time.
  virtual shared::Result<void> mark_deleted(const shared::SourceId& id, shared::Timestamp at) = 0;
  // The upsert of the repository's save.
  virtual shared::Result<void> save_record(const DataSourceRecord& record) = 0;
  virtual shared::Result<void> save_policy(const NoteFolderPolicyRecord& record) = 0;
  virtual shared::Result<void> remove_policy(std::string_view folder_path) = 0;
  // Read inside the transaction, so they see its own writes. Policies by folder path.
  virtual shared::Result<std::vector<NoteFolderPolicyRecord>> list_policies() = 0;
  virtual shared::Result<std::vector<InheritingNoteRow>> list_note_policies() = 0;
  // Commits early, while the caller still holds what it must hold; later
  // writes fail. A failed commit has rolled back.
  virtual shared::Result<void> commit() = 0;
};

class NoteRecordStore {
 public:
  virtual ~NoteRecordStore() = default;
  // Begins the write transaction, runs the work and commits unless the work
  // committed already; a failure of the work rolls everything back.
  virtual shared::Result<void> with_transaction(
      const std::function<shared::Result<void>(NoteRecordWriter&)>& work) const = 0;
};

}  // namespace qv::ingest
