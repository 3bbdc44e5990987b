#pragma once

// The durable records of the dialogue: sessions, their exchanges, the ids a
// command-line provider gives its own sessions, and the bookkeeping of the
// exchanges already turned into conversation-log data sources.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/timestamp.hpp"

namespace qv::dialogue {

using SessionId = std::string;

// The providers whose own session ids are remembered on a session.
enum class ProviderSessionKind { ClaudeCodeCli };

// "claude_code_cli": the key of the kind in the stored JSON object.
std::string_view provider_session_key(ProviderSessionKind kind);
std::optional<ProviderSessionKind> provider_session_kind_from_key(std::string_view key);

using ProviderNativeSessionMap = std::map<ProviderSessionKind, std::string>;

struct ConversationSessionRecord {
  std::string id;
  std::optional<std::string> title;
  ProviderNativeSessionMap provider_native_sessions;
  // The highest exchange index already turned into a conversation log; -1 when none.
  std::int64_t last_ingested_exchange_index = -1;
  shared::Timestamp started_at;
  shared::Timestamp updated_at;
  friend bool operator==(const ConversationSessionRecord&, const ConversationSessionRecord&) = default;
};

struct ExchangeRecord {
  // Absent until the row exists.
  std::optional<std::int64_t> id;
  std::string session_id;
  std::int64_t exchange_index = 0;
  std::string query_text;
  std::string answer_text;
  std::vector<std::string> referenced_concepts;
  shared::Timestamp asked_at;
  friend bool operator==(const ExchangeRecord&, const ExchangeRecord&) = default;
};

// What one conversation-log data source is saved from. The log text itself is
// stored nowhere: it is rebuilt from the exchanges and checked against the hash.
struct ConversationLogRecord {
  std::string source_id;
  std::string session_id;
  std::string title;
  std::string content_hash;
  std::int64_t char_count = 0;
  std::int64_t first_exchange_index = 0;
  std::int64_t last_exchange_index = 0;
  shared::Timestamp created_at;
  // The session title the log text was built with ("" when it had none), kept
  // so that a later rename cannot change the rebuilt text.
  std::string session_title;
  // The session's ingested index the log was built after; the mark succeeds
  // only while the session still holds it, so two ingests never log an
  // exchange twice.
  std::int64_t previous_last_ingested_exchange_index = -1;
};

// The bookkeeping row of one conversation-log source.
struct ConversationLogSourceRow {
  std::string session_id;
  std::int64_t first_exchange_index = 0;
  std::int64_t last_exchange_index = 0;
  // NULL on rows written before the title was kept: the rebuild then uses the
  // session's current title.
  std::optional<std::string> session_title;
};

}  // namespace qv::dialogue
