#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// An edit made of a row as it was read, applied to the row as it is now: the
// fields the edit changed take its values and every other field keeps the
// current row's, so a change another writer committed after the read (the
// processing marks of an extraction, a deletion) is not written back over.
// With no current row the edit stands as it is; with none read, the current
// row's processing marks are kept where the edit has none.
DataSourceRecord rebase_data_source_edit(const std::optional<DataSourceRecord>& read, const DataSourceRecord& edited,
                                         const std::optional<DataSourceRecord>& current);

// A row as it was read and the same row edited.
struct DataSourceEdit {
  DataSourceRecord read;
  DataSourceRecord edited;
};

// The registry of every source the knowledge base learns from. Rows are never
// removed here: deletion only sets deleted_at. "Live" means deleted_at absent.
class DataSourceRepository {
 public:
  virtual ~DataSourceRepository() = default;

  // Inserts, or overwrites every field of the row with this id except created_at.
  virtual shared::Result<void> save(const DataSourceRecord& record) const = 0;
  // Saves an edit of the row as it was read (none when there was none) as one
  // step: the row is read again and the edit applied to it as
  // rebase_data_source_edit says, so no field the edit left alone is written
  // back over another writer's change. By default a read and a save; a
  // database does both in one write transaction.
  virtual shared::Result<void> save_edit(const std::optional<DataSourceRecord>& read,
                                         const DataSourceRecord& edited) const;
  // Saves each edit as save_edit does, all or none. A database writes only the
  // fields each edit changed and reads nothing again, so a row whose check time
  // alone moved costs a narrow update and no index work; by default one
  // save_edit after another.
  virtual shared::Result<void> save_edits(const std::vector<DataSourceEdit>& edits) const {
    for (const auto& edit : edits) QV_TRY(save_edit(edit.read, edit.edited));
    return {};
  }
  // Deleted or not.
  virtual shared::Result<std::optional<DataSourceRecord>> find_by_id(const shared::SourceId& id) const = 0;
  // Live sources among the ids, in no defined order; an empty list touches nothing.
  virtual shared::Result<std::vector<DataSourceSummary>> find_summaries_by_ids(
      const std::vector<shared::SourceId>& ids) const = 0;
  virtual shared::Result<void> mark_deleted_by_id(const shared::SourceId& id, shared::Timestamp at) const = 0;
  virtual shared::Result<std::vector<DataSourceRecord>> list_note_backed() const = 0;
  // Newest updated_at first, ties by source id.
  virtual shared::Result<std::vector<NoteBackedDataSourceListItem>> list_note_backed_summaries(
      const NoteBackedDataSourceQuery& query) const = 0;
  virtual shared::Result<std::optional<DataSourceRecord>> find_by_file_path(std::string_view file_path) const = 0;
  // Pending sources, oldest updated_at first, ties by source id.
  virtual shared::Result<std::vector<DataSourceRecord>> find_unprocessed() const = 0;
  virtual shared::Result<std::optional<DataSourceRecord>> find_by_original_path(DataSourceType type,
                                                                                std::string_view path) const = 0;
  // Deleted or not.
  virtual shared::Result<std::optional<DataSourceRecord>> find_by_url(DataSourceType type,
                                                                      std::string_view url) const = 0;
  // Deleted or not.
  virtual shared::Result<std::optional<DataSourceRecord>> find_by_original_path_including_deleted(
      DataSourceType type, std::string_view path) const = 0;
  // Newest updated_at first, ties by source id.
  virtual shared::Result<std::vector<DataSourceRecord>> list_by_type(DataSourceType type) const = 0;
  // Sets only the processing marks; an unknown id fails.
  virtual shared::Result<void> mark_processed(const shared::SourceId& id, std::string_view content_hash,
                                              shared::Timestamp at) const = 0;
};

// The pipeline policies of folders under "notes".
class NoteFolderPolicyRepository {
 public:
  virtual ~NoteFolderPolicyRepository() = default;

  virtual shared::Result<void> save(const NoteFolderPolicyRecord& record) const = 0;
  // Removes the folder's record; none is not an error.
  virtual shared::Result<void> remove(std::string_view folder_path) const = 0;
  // The policy of the folder or its nearest ancestor with one, by whole segments.
  virtual shared::Result<std::optional<PipelinePolicy>> find_nearest_policy(std::string_view folder_path) const = 0;
  // Ordered by folder path.
  virtual shared::Result<std::vector<NoteFolderPolicyRecord>> list_all() const = 0;
};

// The nearest-policy rule over a list of records: the given path trimmed, its
// trailing "/" removed, split into non-empty segments; the longest prefix of
// whole segments that has a record (exact text) decides.
std::optional<PipelinePolicy> nearest_folder_policy(const std::vector<NoteFolderPolicyRecord>& records,
                                                    std::string_view folder_path);

}  // namespace qv::ingest
