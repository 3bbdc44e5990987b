#pragma once

#include "dialogue/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::dialogue {

// Sessions and exchanges in the workspace database. Each operation opens its
// own connection; the multi-statement writes run in one write transaction of
// the handle (BEGIN IMMEDIATE under its write lock), so a concurrent writer
// waits instead of interleaving.
class SqliteSessionRepository final : public SessionRepository {
 public:
  explicit SqliteSessionRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<void> save_session(const ConversationSessionRecord& record) const override;
  shared::Result<std::vector<ConversationSessionRecord>> list_sessions() const override;
  shared::Result<std::optional<ConversationSessionRecord>> find_session(std::string_view id) const override;
  shared::Result<void> rename_session(std::string_view id, const std::optional<std::string>& title) const override;
  shared::Result<void> delete_session(std::string_view id) const override;
  shared::Result<ExchangeRecord> append_exchange(const ExchangeRecord& record) const override;
  shared::Result<std::vector<ExchangeRecord>> list_exchanges(std::string_view session_id) const override;
  shared::Result<std::vector<ExchangeRecord>> list_recent_exchanges(std::string_view session_id,
                                                                    std::uint64_t limit) const override;
  shared::Result<std::vector<ExchangeRecord>> list_uningested_exchanges(std::string_view session_id) const override;
  shared::Result<void> mark_exchanges_ingested(std::string_view session_id, std::int64_t last_ingested_exchange_index,
                                               shared::Timestamp updated_at) const override;

 private:
  const shared::AppDatabase& database_;
};

// The compact JSON object text of the map ("{}" when empty).
shared::Result<std::string> serialize_provider_native_sessions(const ProviderNativeSessionMap& sessions);
// The map back from its stored text, with the store's messages.
shared::Result<ProviderNativeSessionMap> parse_provider_native_sessions(std::string_view text);

// The statement of mark_exchanges_ingested on the caller's connection: the
// number of rows changed, or "failed to mark conversation session exchanges ingested: {}".
shared::Result<std::int64_t> mark_exchanges_ingested_with_connection(shared::sqlite::Connection& connection,
                                                                     std::string_view session_id,
                                                                     std::int64_t last_ingested_exchange_index,
                                                                     shared::Timestamp updated_at);

}  // namespace qv::dialogue
