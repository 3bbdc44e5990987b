/*
 * Turns a session's not yet ingested exchanges into one text log, saves it under a new source id
 * and hands that id to concept extraction. Saving and extracting are separate steps joined by the
 * source id: one path does both for a single session, the other saves logs for the listed sessions
 * and then sweeps the logs still pending. An empty optional from the single-session ingest means
 * no log was made, which callers treat as a skip and not as an error.
 */
#include "dialogue/application/incremental_ingest.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::dialogue {

using shared::DomainError;
using shared::Result;

// The exchanges must come in index order, since the title date and the index range are read from
// the first and last elements without sorting.
Result<ConversationLog> build_conversation_log(const ConversationSessionRecord& session,
                                               const std::vector<ExchangeRecord>& exchanges) {
  if (exchanges.empty()) {
    return std::unexpected(DomainError::validation("conversation log requires at least one exchange"));
  }
  std::int64_t char_count = 0;
  for (const auto& exchange : exchanges) {
    const auto count =
        shared::count_scalar_values(exchange.query_text) + shared::count_scalar_values(exchange.answer_text);
    // The room left is compared before adding, so the sum itself cannot overflow. The test for a
    // negative count comes first because subtracting one from the maximum would overflow too.
    if (count < 0 || char_count > std::numeric_limits<std::int64_t>::max() - count) {
      return std::unexpected(DomainError::validation("conversation log char_count overflowed i64"));
    }
    // Only the words exchanged count, not the headings added below: "Hi" answered by "Hello" adds
    // 7.
    char_count += count;
  }
  ConversationLog log;
  log.title = "対話ログ " + exchanges.front().asked_at.to_string().substr(0, 10);
  log.content = "# Conversation Log\nSession ID: " + session.id;
  // A title of white space alone is left out like a missing one.
  if (session.title && !shared::trim_white_space(*session.title).empty()) {
    log.content += "\nSession Title: " + *session.title;
  }
  for (const auto& exchange : exchanges) {
    // The heading carries the stored index, not the position in this log, so a log that starts at
    // exchange 4 opens with "## Exchange 4".
    log.content += fmt::format("\n\n## Exchange {}\nUser:\n{}\n\nAssistant:\n{}", exchange.exchange_index,
                               exchange.query_text, exchange.answer_text);
  }
  log.char_count = char_count;
  log.first_exchange_index = exchanges.front().exchange_index;
  log.last_exchange_index = exchanges.back().exchange_index;
  return log;
}

Result<std::optional<IngestConversationLogResult>> ingest_conversation_log(const SessionRepository& sessions,
                                                                           const ConversationLogRepository& logs,
                                                                           std::string_view session_id,
                                                                           shared::Timestamp now) {
  const auto session = QV_TRY(sessions.find_session(session_id));
  if (!session) {
    return std::unexpected(DomainError::validation(fmt::format("conversation session '{}' was not found", session_id)));
  }
  const auto exchanges = QV_TRY(sessions.list_uningested_exchanges(session_id));
  // Nothing new is a normal outcome here, and returning now keeps the empty list from
  // build_conversation_log, which rejects it.
  if (exchanges.empty()) return std::optional<IngestConversationLogResult>();
  auto log = QV_TRY(build_conversation_log(*session, exchanges));
  ConversationLogRecord record;
  record.source_id = shared::new_uuid_v4();
  record.session_id = session->id;
  record.title = log.title;
  record.content_hash = QV_TRY(shared::sha256_hex(log.content));
  record.char_count = log.char_count;
  record.first_exchange_index = log.first_exchange_index;
  record.last_exchange_index = log.last_exchange_index;
  record.created_at = now;
  record.session_title = session->title.value_or("");
  // The mark as read with the session, before the exchanges were listed; it goes to the save
  // together with the new range.
  record.previous_last_ingested_exchange_index = session->last_ingested_exchange_index;
  // A false from the save is no error: the built log is dropped and the caller sees the same empty
  // result as for no new exchanges.
  if (!QV_TRY(logs.save_log_and_mark_ingested(record))) return std::optional<IngestConversationLogResult>();
  return std::optional<IngestConversationLogResult>(
      IngestConversationLogResult{std::move(record.source_id), std::move(log.title), std::move(log.content),
                                  log.char_count, log.last_exchange_index});
}

Result<IngestAllConversationLogsResult> ingest_all_conversation_logs(const SessionRepository& sessions,
                                                                     const ConversationLogRepository& logs,
                                                                     shared::Timestamp now) {
  IngestAllConversationLogsResult result;
  // An error in one session ends the loop and discards the result, but logs saved for earlier
  // sessions are not rolled back here.
  for (const auto& session : QV_TRY(sessions.list_sessions())) {
    auto ingested = QV_TRY(ingest_conversation_log(sessions, logs, session.id, now));
    if (!ingested) {
      result.skipped_session_ids.push_back(session.id);
      continue;
    }
    result.ingested_sessions.push_back({session.id, std::move(ingested->source_id), ingested->last_exchange_index});
  }
  return result;
}

Result<void> SqliteIncrementalIngestRunner::ingest(std::string_view session_id, shared::Timestamp now) const {
  const auto ingested = QV_TRY(ingest_conversation_log(sessions_, logs_, session_id, now));
  if (!ingested) return {};
  // The log is already saved at this point, so an extraction error reaches the caller without
  // undoing it.
  return extraction_.extract(ingested->source_id, now);
}

Result<ConversationLogSweepResult> extract_pending_conversation_logs(
    const ConversationLogRepository& logs, const ConversationLogConceptExtractionRunner& extraction,
    shared::Timestamp now) {
  ConversationLogSweepResult result;
  for (auto& source_id : QV_TRY(logs.list_pending_log_source_ids())) {
    // One failing log does not stop the sweep. The id is moved into a result list only after its
    // last use in the report.
    if (auto extracted = extraction.extract(source_id, now); !extracted) {
      shared::report("conversation log extraction failed for '{}': {}", source_id, extracted.error().display());
      result.failed_source_ids.push_back(std::move(source_id));
      continue;
    }
    result.extracted_source_ids.push_back(std::move(source_id));
  }
  return result;
}

Result<ConversationLogStepOutcome> ingest_and_extract_conversation_logs(
    const SessionRepository& sessions, const ConversationLogRepository& logs,
    const ConversationLogConceptExtractionRunner& extraction, shared::Timestamp now) {
  ConversationLogStepOutcome outcome;
  // Ingest runs first so that the sweep lists pending logs after the new ones are saved; if it
  // fails, no extraction is tried.
  outcome.ingested = QV_TRY(ingest_all_conversation_logs(sessions, logs, now));
  outcome.extracted = QV_TRY(extract_pending_conversation_logs(logs, extraction, now));
  return outcome;
}

}  // namespace qv::dialogue
