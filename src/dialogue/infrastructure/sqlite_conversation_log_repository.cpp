/*
 * Stores conversation logs as data sources in SQLite and finds the ones still waiting for
 * extraction. A save is a compare-and-set in one transaction: the session's ingested index is
 * compared with the one the log was built after, and only on a match are the data source, its
 * bookkeeping row and the new index written. The pending query later joins those two tables to
 * pick the ids, and the bookkeeping row then supplies the exchange range and title from which the
 * log text is rebuilt.
 */
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"

#include <fmt/format.h>

#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "ingest/domain/data_source.hpp"

namespace qv::dialogue {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;
using shared::sqlite::with_context;

ingest::DataSourceRecord conversation_log_data_source(const ConversationLogRecord& record) {
  ingest::DataSourceRecord source;
  source.source_id = shared::SourceId::from_string(record.source_id);
  source.source_type = ingest::DataSourceType::ConversationLog;
  // The pending query below selects only sources whose pipeline_policy is 'Normal', so a log saved
  // with another policy would not be listed for extraction.
  source.pipeline_policy_state = ingest::PipelinePolicyState::Normal;
  source.pipeline_policy = ingest::PipelinePolicy::Normal;
  source.content_hash = record.content_hash;
  source.title = record.title;
  source.char_count = record.char_count;
  source.is_directory = false;
  source.created_at = record.created_at;
  source.updated_at = record.created_at;
  return source;
}

}  // namespace

Result<bool> SqliteConversationLogRepository::save_log_and_mark_ingested(const ConversationLogRecord& record) const {
  return database_.with_transaction([&](Connection& connection) -> Result<bool> {
    // The write lock is held from the start, so what is read here still holds
    // at the mark: another ingest that logged these exchanges first has moved
    // the index, and then nothing is written.
    std::optional<std::int64_t> current;
    {
      // No row leaves current empty, which keeps a missing session apart from one that holds -1
      // because nothing was ingested yet. The inner block ends the statement's scope before the
      // writes start.
      auto lookup = QV_TRY(with_context(
          connection.prepare("SELECT last_ingested_exchange_index FROM conversation_sessions WHERE id = ?1"),
          "failed to mark conversation session exchanges ingested"));
      QV_TRY(
          with_context(lookup.bind_all(record.session_id), "failed to mark conversation session exchanges ingested"));
      if (QV_TRY(with_context(lookup.step(), "failed to mark conversation session exchanges ingested"))) {
        current = lookup.column_int64(0);
      }
    }
    if (!current) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("conversation session '{}' was not found while marking exchanges ingested", record.session_id)));
    }
    // Example: two ingests both build a log after index 4, covering exchanges 5 to 9. The first
    // finds 4, writes and moves the index to 9; the second then finds 9, which differs from its 4,
    // and returns false. That is an ordinary outcome for the caller, not an error.
    if (*current != record.previous_last_ingested_exchange_index) return false;
    // Runs on this transaction's connection, so the data source is not committed apart from its
    // bookkeeping row and the index.
    QV_TRY(save_data_source_(connection, conversation_log_data_source(record)));
    // Saving the same source id again overwrites its row instead of failing on the conflict, so
    // the range and title stay those of the latest save.
    QV_TRY(with_context(
        connection.execute("INSERT INTO conversation_log_sources (source_id, session_id, first_exchange_index, "
                           "last_exchange_index, session_title) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(source_id) DO "
                           "UPDATE SET session_id = excluded.session_id, first_exchange_index = "
                           "excluded.first_exchange_index, last_exchange_index = excluded.last_exchange_index, "
                           "session_title = excluded.session_title",
                           record.source_id, record.session_id, record.first_exchange_index, record.last_exchange_index,
                           record.session_title),
        "failed to save conversation log source metadata"));
    // Moves the index to the end of the logged range, so the next log starts at the exchange after
    // it.
    const auto changed = QV_TRY(mark_exchanges_ingested_with_connection(connection, record.session_id,
                                                                        record.last_exchange_index, record.created_at));
    // An error and not false: false promises that nothing was written, and by this point two rows
    // have been.
    if (changed == 0) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("conversation session '{}' was not found while marking exchanges ingested", record.session_id)));
    }
    return true;
  });
}

Result<ConversationLogSourceRow> SqliteConversationLogRepository::find_log_source(std::string_view source_id) const {
  // Gives each failure below the same prefix with the source id, whether it comes from the
  // connection, the statement or a missing row.
  const auto failed = [&](std::string_view detail) {
    return DomainError::infrastructure(
        fmt::format("failed to load conversation log source metadata for '{}': {}", source_id, detail));
  };
  auto connection = database_.connection();
  if (!connection) return std::unexpected(failed(connection.error().message()));
  auto statement = (*connection)
                       ->prepare(
                           "SELECT session_id, first_exchange_index, last_exchange_index, session_title FROM "
                           "conversation_log_sources WHERE source_id = ?1");
  if (!statement) return std::unexpected(failed(statement.error().message));
  if (auto bound = statement->bind_all(source_id); !bound) return std::unexpected(failed(bound.error().message));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(failed(stepped.error().message));
  if (!*stepped) return std::unexpected(failed("no conversation log source row"));
  // The title is read as optional to keep NULL distinct from "", which a save writes for a session
  // that had no title.
  return ConversationLogSourceRow{statement->column_text(0), statement->column_int64(1), statement->column_int64(2),
                                  statement->column_optional_text(3)};
}

Result<std::vector<std::string>> SqliteConversationLogRepository::list_pending_log_source_ids() const {
  auto connection = QV_TRY(database_.connection());
  // The NULL test is needed because comparing NULL with <> is never true in SQL, so a log that was
  // never processed would be skipped. The inner join leaves out logs without a bookkeeping row, as
  // they have no range to rebuild from. The source id settles the order of logs created at the
  // same time.
  auto statement = QV_TRY(with_context(
      connection->prepare("SELECT d.source_id FROM data_sources d JOIN conversation_log_sources c ON c.source_id = "
                          "d.source_id WHERE d.source_type = 'ConversationLog' AND d.deleted_at IS NULL AND "
                          "d.pipeline_policy = 'Normal' AND (d.last_processed_hash IS NULL OR d.last_processed_hash "
                          "<> d.content_hash) ORDER BY d.created_at ASC, d.source_id ASC"),
      "failed to prepare pending conversation log query"));
  std::vector<std::string> ids;
  while (QV_TRY(with_context(statement.step(), "failed to query pending conversation logs"))) {
    ids.push_back(statement.column_text(0));
  }
  return ids;
}

}  // namespace qv::dialogue
