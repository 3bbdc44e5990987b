#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ingest/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::ingest {

// The SQLite implementation of both data-source ports. It holds only a
// reference to a database handle and is built for each use; every operation
// runs one statement on one pooled connection of the handle, outside the write
// lock. The look-ups and listings reuse the statement the connection prepared
// on an earlier call, which keeps a look-up close to the cost of a bare step.
class SqliteDataSourceRepository final : public DataSourceRepository, public NoteFolderPolicyRepository {
 public:
  explicit SqliteDataSourceRepository(const shared::AppDatabase& database) : database_(database) {}

  // DataSourceRepository
  shared::Result<void> save(const DataSourceRecord& record) const override;
  // One write transaction for all of them.
  // The read again and the save in one write transaction.
  shared::Result<void> save_edit(const std::optional<DataSourceRecord>& read,
                                 const DataSourceRecord& edited) const override;
  // One write transaction for all of them; each row's update sets only the
  // columns its edit changed.
  shared::Result<void> save_edits(const std::vector<DataSourceEdit>& edits) const override;
  shared::Result<std::optional<DataSourceRecord>> find_by_id(const shared::SourceId& id) const override;
  shared::Result<std::vector<DataSourceSummary>> find_summaries_by_ids(
      const std::vector<shared::SourceId>& ids) const override;
  shared::Result<void> mark_deleted_by_id(const shared::SourceId& id, shared::Timestamp at) const override;
  shared::Result<std::vector<DataSourceRecord>> list_note_backed() const override;
  shared::Result<std::vector<NoteBackedDataSourceListItem>> list_note_backed_summaries(
      const NoteBackedDataSourceQuery& query) const override;
  shared::Result<std::optional<DataSourceRecord>> find_by_file_path(std::string_view file_path) const override;
  shared::Result<std::vector<DataSourceRecord>> find_unprocessed() const override;
  shared::Result<std::optional<DataSourceRecord>> find_by_original_path(DataSourceType type,
                                                                        std::string_view path) const override;
  shared::Result<std::optional<DataSourceRecord>> find_by_url(DataSourceType type, std::string_view url) const override;
  shared::Result<std::optional<DataSourceRecord>> find_by_original_path_including_deleted(
      DataSourceType type, std::string_view path) const override;
  shared::Result<std::vector<DataSourceRecord>> list_by_type(DataSourceType type) const override;
  shared::Result<void> mark_processed(const shared::SourceId& id, std::string_view content_hash,
                                      shared::Timestamp at) const override;

  // NoteFolderPolicyRepository
  shared::Result<void> save(const NoteFolderPolicyRecord& record) const override;
  shared::Result<void> remove(std::string_view folder_path) const override;
  shared::Result<std::optional<PipelinePolicy>> find_nearest_policy(std::string_view folder_path) const override;
  shared::Result<std::vector<NoteFolderPolicyRecord>> list_all() const override;

 private:
  const shared::AppDatabase& database_;
};

// The upsert of save on the caller's connection, inside whatever transaction it
// has open; it neither begins nor ends one.
shared::Result<void> save_with_connection(shared::sqlite::Connection& connection, const DataSourceRecord& record);
// Sets the processing marks on the caller's connection; an unknown id fails with
// "data source '{}' was not found while marking processed".
shared::Result<void> mark_processed_with_connection(shared::sqlite::Connection& connection, const shared::SourceId& id,
                                                    std::string_view content_hash, shared::Timestamp at);

}  // namespace qv::ingest
