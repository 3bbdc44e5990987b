#pragma once

#include <functional>
#include <utility>

#include "dialogue/domain/port.hpp"
#include "ingest/domain/data_source.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::dialogue {

// Saves a data-source row (insert or overwrite) on the connection of the
// transaction the caller has open; it neither begins nor ends one. The
// program passes the data-source store's own (src/lib).
using SaveDataSourceInTransaction =
    std::function<shared::Result<void>(shared::sqlite::Connection&, const ingest::DataSourceRecord&)>;

class SqliteConversationLogRepository final : public ConversationLogRepository {
 public:
  // A log's data-source row is saved through save_data_source within the
  // transaction that writes the log.
  SqliteConversationLogRepository(const shared::AppDatabase& database, SaveDataSourceInTransaction save_data_source)
      : database_(database), save_data_source_(std::move(save_data_source)) {}

  shared::Result<bool> save_log_and_mark_ingested(const ConversationLogRecord& record) const override;
  shared::Result<ConversationLogSourceRow> find_log_source(std::string_view source_id) const override;
  shared::Result<std::vector<std::string>> list_pending_log_source_ids() const override;

 private:
  const shared::AppDatabase& database_;
  SaveDataSourceInTransaction save_data_source_;
};

}  // namespace qv::dialogue
