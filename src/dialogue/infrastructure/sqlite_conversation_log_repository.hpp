#pragma once

#include "dialogue/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::dialogue {

class SqliteConversationLogRepository final : public ConversationLogRepository {
 public:
  explicit SqliteConversationLogRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<bool> save_log_and_mark_ingested(const ConversationLogRecord& record) const override;
  shared::Result<ConversationLogSourceRow> find_log_source(std::string_view source_id) const override;
  shared::Result<std::vector<std::string>> list_pending_log_source_ids() const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::dialogue
