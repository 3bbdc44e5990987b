/*
 * Appends one question and its answer to a session, along with what the turn changes elsewhere.
 * Within one transaction it picks the next index, confirms the session exists, filters the cited
 * concepts, inserts the exchange, then moves the session's updated_at and records a Queried event
 * for each citation that was kept. The same asked_at serves all three writes, so the exchange, the
 * session and the scores agree on the time.
 */
#include "dialogue/infrastructure/sqlite_dialogue_history_writer.hpp"

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::dialogue {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;
using shared::sqlite::with_context;

Result<PersistedDialogueExchange> SqliteDialogueHistoryWriter::persist(const NewDialogueExchange& exchange) const {
  return database_.with_transaction([&](Connection& connection) -> Result<PersistedDialogueExchange> {
    std::int64_t next_index = 0;
    {
      // MAX over no rows still yields one row holding NULL, so a session without exchanges gets -1
      // + 1 = 0, and one whose highest index is 4 gets 5. Taking the highest index and not the
      // count avoids reusing an index when there are gaps.
      auto statement = QV_TRY(with_context(
          connection.prepare("SELECT COALESCE(MAX(exchange_index), -1) + 1 FROM exchanges WHERE session_id = ?1"),
          "failed to resolve next dialogue exchange index"));
      QV_TRY(with_context(statement.bind_all(exchange.session_id), "failed to resolve next dialogue exchange index"));
      QV_TRY(with_context(statement.step(), "failed to resolve next dialogue exchange index"));
      next_index = statement.column_int64(0);
    }
    // Leaves the value as it is; the count of changed rows shows whether the session exists before
    // an exchange is inserted for it.
    const auto locked =
        QV_TRY(with_context(connection.execute("UPDATE conversation_sessions SET updated_at = updated_at WHERE id = ?1",
                                               exchange.session_id),
                            "failed to lock conversation session before exchange append"));
    if (locked == 0) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("conversation session '{}' was not found while appending exchange", exchange.session_id)));
    }

    // A page cited by the answer whose concept stopped being active during the
    // turn (deleted, merged away) loses only that citation, not the answer.
    std::vector<shared::ConceptId> referenced;
    std::vector<std::string> referenced_texts;
    for (const auto& id : exchange.referenced_concept_ids) {
      if (!QV_TRY(scores_.is_active_in_transaction(connection, id))) {
        shared::report("dialogue answer cites concept '{}', which is no longer active; reference dropped", id.as_str());
        continue;
      }
      referenced.push_back(id);
      referenced_texts.push_back(id.as_str());
    }
    std::optional<std::string> referenced_column;
    // With no citation left the column stays NULL instead of holding an empty list.
    if (!referenced_texts.empty()) referenced_column = QV_TRY(shared::serialize_string_list(referenced_texts));
    QV_TRY(
        with_context(connection.execute("INSERT INTO exchanges (session_id, exchange_index, query_text, "
                                        "answer_text, referenced_concepts, asked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                        exchange.session_id, next_index, exchange.query_text, exchange.answer_text,
                                        referenced_column, exchange.asked_at.to_string()),
                     "failed to append exchange record"));
    // Read straight after the insert, because a later insert on this connection, such as one made
    // by the score updates, would replace the value.
    const auto exchange_id = connection.last_insert_rowid();
    QV_TRY(with_context(connection.execute("UPDATE conversation_sessions SET updated_at = ?1 WHERE id = ?2",
                                           exchange.asked_at.to_string(), exchange.session_id),
                        "failed to bump conversation session updated_at after exchange append"));
    // Goes through the filtered list, so a dropped concept gets no event. A failed update fails
    // the whole append, the answer included.
    for (const auto& id : referenced) {
      QV_TRY(scores_.update_in_transaction(
          connection, scoring::ScoreUpdateRequest{id, exchange.asked_at, scoring::ReferenceEventType::Queried},
          parameters_));
    }
    return PersistedDialogueExchange{exchange_id, next_index};
  });
}

}  // namespace qv::dialogue
