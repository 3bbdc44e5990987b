#pragma once

// The dialogue's storage ports. Every operation returns its result or a DomainError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/domain/conversation_records.hpp"
#include "shared/domain/result.hpp"

namespace qv::dialogue {

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  // Inserts the session or updates an existing one (which keeps its started_at).
  virtual shared::Result<void> save_session(const ConversationSessionRecord& record) const = 0;
  // Most recently updated first, then by id.
  virtual shared::Result<std::vector<ConversationSessionRecord>> list_sessions() const = 0;
  virtual shared::Result<std::optional<ConversationSessionRecord>> find_session(std::string_view id) const = 0;
  // Sets or clears the title; updated_at is not touched.
  virtual shared::Result<void> rename_session(std::string_view id, const std::optional<std::string>& title) const = 0;
  // Removes the session, its exchanges, its log bookkeeping and its log data sources.
  virtual shared::Result<void> delete_session(std::string_view id) const = 0;
  // Stores an exchange at the index the caller chose; the record with its id.
  virtual shared::Result<ExchangeRecord> append_exchange(const ExchangeRecord& record) const = 0;
  virtual shared::Result<std::vector<ExchangeRecord>> list_exchanges(std::string_view session_id) const = 0;
  // At most limit of the latest exchanges, oldest first.
  virtual shared::Result<std::vector<ExchangeRecord>> list_recent_exchanges(std::string_view session_id,
                                                                            std::uint64_t limit) const = 0;
  // The exchanges above the session's ingested index, in order.
  virtual shared::Result<std::vector<ExchangeRecord>> list_uningested_exchanges(std::string_view session_id) const = 0;
  virtual shared::Result<void> mark_exchanges_ingested(std::string_view session_id,
                                                       std::int64_t last_ingested_exchange_index,
                                                       shared::Timestamp updated_at) const = 0;
};

class ConversationLogRepository {
 public:
  virtual ~ConversationLogRepository() = default;
  // In one transaction: the data source, its bookkeeping row and the session's
  // ingested index. False, with nothing written, when another ingest moved the
  // session's ingested index since the record was built.
  virtual shared::Result<bool> save_log_and_mark_ingested(const ConversationLogRecord& record) const = 0;
  // The bookkeeping row of a log source; "failed to load conversation log
  // source metadata for '{}': {}" when it cannot be read or does not exist.
  virtual shared::Result<ConversationLogSourceRow> find_log_source(std::string_view source_id) const = 0;
  // The ids of the conversation-log sources that still wait for extraction
  // (live, Normal, not processed at their hash, with a bookkeeping row), oldest first.
  virtual shared::Result<std::vector<std::string>> list_pending_log_source_ids() const = 0;
};

// Where the dialogue's opening question comes from.
class InitialQuerySource {
 public:
  virtual ~InitialQuerySource() = default;
  virtual std::string opening_query() const = 0;
};

class NoopInitialQuerySource final : public InitialQuerySource {
 public:
  std::string opening_query() const override { return "What should this project remember first?"; }
};

}  // namespace qv::dialogue
