/*
 * Rebuilds the text of a pending conversation-log source and hands it to the concept extraction.
 * The extract method looks the source up and claims its id. The loader then goes from the log row
 * to its session and exchanges, renders them again and compares the hash, so the extraction gets
 * the same content that was registered or nothing.
 */
#include "dialogue/commands/conversation_log_runners.hpp"

#include <fmt/format.h>

#include "dialogue/application/incremental_ingest.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::dialogue {

using shared::DomainError;
using shared::Result;

Result<ConversationLogSourceDocument> load_pending_conversation_log_source(const ingest::DataSourceRecord& record,
                                                                           const SessionRepository& sessions,
                                                                           const ConversationLogRepository& logs) {
  const std::string& source_id = record.source_id.as_str();
  const auto row = QV_TRY(logs.find_log_source(source_id));
  auto session = QV_TRY(sessions.find_session(row.session_id));
  if (!session) {
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "conversation session '{}' was not found while rebuilding conversation log '{}'", row.session_id, source_id)));
  }
  std::vector<ExchangeRecord> exchanges;
  // Both ends belong to the log: a row covering 3 to 5 keeps exchanges 3, 4 and 5. Later exchanges
  // of the session must stay out, since they would change the text and its hash.
  for (auto& exchange : QV_TRY(sessions.list_exchanges(row.session_id))) {
    if (exchange.exchange_index >= row.first_exchange_index && exchange.exchange_index <= row.last_exchange_index) {
      exchanges.push_back(std::move(exchange));
    }
  }
  // No stored title keeps the session's current one, an empty stored title becomes no title, and
  // any other replaces the current one.
  if (row.session_title) {
    session->title = row.session_title->empty() ? std::nullopt : row.session_title;
  }
  auto log = QV_TRY(build_conversation_log(*session, exchanges));
  if (QV_TRY(shared::sha256_hex(log.content)) != record.content_hash) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("conversation log '{}' hash mismatch while rebuilding pending extraction source", source_id)));
  }
  ConversationLogSourceDocument document{record, {source_id, "ConversationLog", log.title, std::move(log.content)}};
  return document;
}

Result<void> SqliteConversationLogConceptExtractionRunner::extract(std::string_view source_id,
                                                                   shared::Timestamp now) const {
  const auto& s = services_;
  const auto record = QV_TRY(s.data_sources.find_by_id(shared::SourceId::from_string(source_id)));
  // An unknown id, another source type or a log no longer pending counts as success with nothing
  // done.
  if (!record || record->source_type != ingest::DataSourceType::ConversationLog || !record->is_pending()) return {};
  // Held in a named local so that it lives until the extraction below has returned.
  const auto claim = s.dispatch.try_claim(source_id);
  if (!claim) {
    shared::report("conversation log '{}' is already being extracted; left to that run", source_id);
    return {};
  }
  const auto document = QV_TRY(load_pending_conversation_log_source(*record, s.sessions, s.logs));
  return s.extraction.extract(document, now);
}

}  // namespace qv::dialogue
