/*
 * Stores conversation sessions and their exchanges in SQLite and reads them back as domain
 * records. Reads select a fixed column order that two row decoders rely on, and the exchange lists
 * share one template that prepares, binds, steps and decodes. Deleting a session and appending an
 * exchange take several statements, so each runs in a transaction, while the other writes are one
 * statement each. A session's last_ingested_exchange_index divides the exchanges already ingested
 * from those list_uningested_exchanges still returns. Failures come back as error results that
 * name the failed step.
 */
#include "dialogue/infrastructure/sqlite_session_repository.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/infrastructure/column_conversions.hpp"

namespace qv::dialogue {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;
using shared::sqlite::Statement;
using shared::sqlite::with_context;

// The order is a contract with decode_session_row, which reads these columns by position 0 to 5;
// moving or inserting a name here means renumbering there.
constexpr const char* kSessionColumns =
    "id, title, provider_native_sessions, last_ingested_exchange_index, started_at, updated_at";

// Expects a statement that stands on a row selected with kSessionColumns. A malformed session map
// or timestamp fails the whole row instead of yielding a half-filled record.
Result<ConversationSessionRecord> decode_session_row(const Statement& row) {
  ConversationSessionRecord record;
  record.id = row.column_text(0);
  record.title = row.column_optional_text(1);
  record.provider_native_sessions = QV_TRY(parse_provider_native_sessions(row.column_text_view(2)));
  record.last_ingested_exchange_index = row.column_int64(3);
  record.started_at = QV_TRY(shared::parse_timestamp(row.column_text_view(4)));
  record.updated_at = QV_TRY(shared::parse_timestamp(row.column_text_view(5)));
  return record;
}

// Reads by position, so each exchange SELECT in this file must list id, session_id,
// exchange_index, query_text, answer_text, referenced_concepts and asked_at in that order.
Result<ExchangeRecord> decode_exchange_row(const Statement& row) {
  ExchangeRecord record;
  record.id = row.column_int64(0);
  record.session_id = row.column_text(1);
  record.exchange_index = row.column_int64(2);
  record.query_text = row.column_text(3);
  record.answer_text = row.column_text(4);
  // Kept in a local because the string_view passed on the next line points into it and must stay
  // valid during the parse. NULL, which is how an empty list is stored, arrives as an empty
  // optional.
  const auto referenced = row.column_optional_text(5);
  record.referenced_concepts = QV_TRY(shared::deserialize_string_list(
      referenced ? std::optional<std::string_view>(*referenced) : std::nullopt, "exchange referenced_concepts"));
  record.asked_at = QV_TRY(shared::parse_timestamp(row.column_text_view(6)));
  return record;
}

// NULL for an empty list, else the JSON array text.
Result<std::optional<std::string>> referenced_concepts_column(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(shared::serialize_string_list(ids)));
}

// The one runner of the exchange lists.
template <class... Values>
Result<std::vector<ExchangeRecord>> run_exchange_query(const shared::AppDatabase& database, std::string_view sql,
                                                       const Values&... values) {
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(with_context(connection->prepare(sql), "failed to prepare exchange list query"));
  // Values bind in argument order, so the first fills ?1 and the second ?2 of the caller's SQL.
  QV_TRY(with_context(statement.bind_all(values...), "failed to execute exchange list query"));
  std::vector<ExchangeRecord> records;
  while (true) {
    auto stepped = statement.step();
    if (!stepped)
      return std::unexpected(shared::sqlite::to_domain_error("failed to decode exchange row", stepped.error()));
    // A false step means the rows are used up. A query without matches therefore returns an empty
    // list, not an error.
    if (!*stepped) break;
    auto record = decode_exchange_row(statement);
    // One undecodable row fails the whole list; the records gathered so far are dropped, so a
    // caller never mistakes a partial history for a complete one.
    if (!record) return shared::broken(fmt::format("failed to decode exchange row: {}", record.error().message()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

Result<std::string> serialize_provider_native_sessions(const ProviderNativeSessionMap& sessions) {
  // Starting from an explicit object makes an empty map come out as "{}"; a default json value
  // would be null, which the parser below rejects. The ordered variant keeps the keys in the map's
  // iteration order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [kind, id] : sessions) object[std::string(provider_session_key(kind))] = id;
  try {
    // dump throws when a string is not valid UTF-8, so the exception is turned into an error
    // result here.
    return object.dump();
  } catch (const std::exception& error) {
    return shared::broken(fmt::format("failed to serialize provider native sessions as json: {}", error.what()));
  }
}

Result<ProviderNativeSessionMap> parse_provider_native_sessions(std::string_view text) {
  // The last argument switches exceptions off: bad text gives a discarded value, which is tested
  // next.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  // Text such as "{" is reported as invalid json, while "[]" parses but is reported as not being
  // an object.
  if (parsed.is_discarded() || !parsed.is_object()) {
    const std::string reason = parsed.is_discarded() ? "invalid json" : "expected a json object";
    return shared::broken(fmt::format("failed to parse provider_native_sessions json value '{}': {}", text, reason));
  }
  ProviderNativeSessionMap sessions;
  for (const auto& [key, value] : parsed.items()) {
    const auto kind = provider_session_kind_from_key(key);
    // An unknown key is an error, not ignored, since dropping it would lose that entry at the next
    // save of the session.
    if (!kind) return shared::broken(fmt::format("unsupported provider_native_sessions key '{}'", key));
    if (!value.is_string()) {
      return shared::broken(fmt::format("provider_native_sessions['{}'] must be a string", key));
    }
    sessions[*kind] = value.get<std::string>();
  }
  return sessions;
}

// Runs on the caller's connection so that the marker can move in the same transaction as other
// writes. An unknown session id is no error here: it gives 0, which the caller has to check. The
// index is stored as given, so a lower value moves the marker back and makes later exchanges count
// as uningested again.
Result<std::int64_t> mark_exchanges_ingested_with_connection(Connection& connection, std::string_view session_id,
                                                             std::int64_t last_ingested_exchange_index,
                                                             shared::Timestamp updated_at) {
  return with_context(connection.execute("UPDATE conversation_sessions SET last_ingested_exchange_index = ?1, "
                                         "updated_at = ?2 WHERE id = ?3",
                                         last_ingested_exchange_index, updated_at.to_string(), session_id),
                      "failed to mark conversation session exchanges ingested");
}

// Inserts a new session or updates the one with the same id in place. started_at is missing from
// the update list on purpose of the SQL: a second save keeps the start time first stored, whatever
// the record says. The title, the session map, the ingestion marker and updated_at are all
// overwritten, so a stale record can undo newer values.
Result<void> SqliteSessionRepository::save_session(const ConversationSessionRecord& record) const {
  const auto sessions = QV_TRY(serialize_provider_native_sessions(record.provider_native_sessions));
  auto connection = QV_TRY(database_.connection());
  QV_TRY(with_context(
      connection->execute(
          "INSERT INTO conversation_sessions (id, title, provider_native_sessions, last_ingested_exchange_index, "
          "started_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
          "title = excluded.title, provider_native_sessions = excluded.provider_native_sessions, "
          "last_ingested_exchange_index = excluded.last_ingested_exchange_index, updated_at = excluded.updated_at",
          record.id, record.title, sessions, record.last_ingested_exchange_index, record.started_at.to_string(),
          record.updated_at.to_string()),
      "failed to save conversation session record"));
  return {};
}

// Sessions come with the highest updated_at first, and the id breaks ties so that equal times
// still give a stable order. A single row that fails to decode fails the list.
Result<std::vector<ConversationSessionRecord>> SqliteSessionRepository::list_sessions() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      with_context(connection->prepare(fmt::format(
                       "SELECT {} FROM conversation_sessions ORDER BY updated_at DESC, id ASC", kSessionColumns)),
                   "failed to prepare conversation session list query"));
  std::vector<ConversationSessionRecord> records;
  while (QV_TRY(with_context(statement.step(), "failed to execute conversation session list query"))) {
    auto record = decode_session_row(statement);
    if (!record) {
      return shared::broken(fmt::format("failed to decode conversation session row: {}", record.error().message()));
    }
    records.push_back(std::move(*record));
  }
  return records;
}

// Keeps "not there" apart from "unreadable": an unknown id gives an empty optional, a row that
// cannot be decoded gives an error.
Result<std::optional<ConversationSessionRecord>> SqliteSessionRepository::find_session(std::string_view id) const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(with_context(
      connection->prepare(fmt::format("SELECT {} FROM conversation_sessions WHERE id = ?1", kSessionColumns)),
      "failed to prepare conversation session lookup by id"));
  QV_TRY(with_context(statement.bind_all(id), "failed to query conversation session by id"));
  // One step is enough, because the upsert's ON CONFLICT(id) requires id to be unique.
  if (!QV_TRY(with_context(statement.step(), "failed to query conversation session by id"))) {
    return std::optional<ConversationSessionRecord>();
  }
  auto record = decode_session_row(statement);
  if (!record) {
    return shared::broken(fmt::format("failed to query conversation session by id: {}", record.error().message()));
  }
  return std::optional<ConversationSessionRecord>(std::move(*record));
}

// Leaves updated_at alone, so a rename does not move the session in list_sessions.
Result<void> SqliteSessionRepository::rename_session(std::string_view id,
                                                     const std::optional<std::string>& title) const {
  auto connection = QV_TRY(database_.connection());
  const auto changed =
      QV_TRY(with_context(connection->execute("UPDATE conversation_sessions SET title = ?1 WHERE id = ?2", title, id),
                          "failed to rename conversation session"));
  // SQLite counts matched rows even when the value stays the same, so renaming to the current
  // title still gives 1, and 0 means that no session has this id.
  if (changed == 0) {
    return shared::broken(fmt::format("conversation session '{}' was not found while renaming", id));
  }
  return {};
}

// Removes the session with all that hangs on it, in one transaction: its log source rows, the
// matching ConversationLog data sources, its exchanges and finally its own row.
Result<void> SqliteSessionRepository::delete_session(std::string_view id) const {
  return database_.with_transaction([&](Connection& connection) -> Result<void> {
    // The ids must be collected before the next delete, since conversation_log_sources is the only
    // link used here from the session to its data_sources rows. The inner block ends the lookup
    // statement before that table is changed.
    std::vector<std::string> source_ids;
    {
      auto lookup = QV_TRY(
          with_context(connection.prepare("SELECT source_id FROM conversation_log_sources WHERE session_id = ?1"),
                       "failed to prepare conversation log source lookup for deletion"));
      QV_TRY(with_context(lookup.bind_all(id), "failed to execute conversation log source lookup for deletion"));
      while (QV_TRY(with_context(lookup.step(), "failed to decode conversation log source id for deletion"))) {
        source_ids.push_back(lookup.column_text(0));
      }
    }
    QV_TRY(with_context(connection.execute("DELETE FROM conversation_log_sources WHERE session_id = ?1", id),
                        "failed to delete conversation log source metadata for conversation session"));
    if (!source_ids.empty()) {
      std::string placeholders;
      // Three ids give "?, ?, ?", one marker for each value bound below.
      for (std::size_t i = 0; i < source_ids.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
      // Only placeholders are joined into the text; the ids are bound.
      auto remove = QV_TRY(with_context(
          connection.prepare(fmt::format(
              "DELETE FROM data_sources WHERE source_type = 'ConversationLog' AND source_id IN ({})", placeholders)),
          "failed to delete synthetic conversation log data sources"));
      for (std::size_t i = 0; i < source_ids.size(); ++i) {
        // SQLite numbers parameters from 1, so the id at index 0 goes to parameter 1.
        QV_TRY(with_context(remove.bind(static_cast<int>(i + 1), source_ids[i]),
                            "failed to delete synthetic conversation log data sources"));
      }
      QV_TRY(with_context(remove.execute(), "failed to delete synthetic conversation log data sources"));
    }
    QV_TRY(with_context(connection.execute("DELETE FROM exchanges WHERE session_id = ?1", id),
                        "failed to delete exchanges for conversation session"));
    const auto deleted = QV_TRY(with_context(connection.execute("DELETE FROM conversation_sessions WHERE id = ?1", id),
                                             "failed to delete conversation session record"));
    // Checked inside the transaction, so an unknown id ends it with an error instead of reporting
    // a successful delete.
    if (deleted == 0) {
      return shared::broken(fmt::format("conversation session '{}' was not found while deleting", id));
    }
    return {};
  });
}

// Adds an exchange at the index the record names and returns a copy with the id the database
// assigned; the id in the passed record is not used. The session's updated_at moves in the same
// transaction.
Result<ExchangeRecord> SqliteSessionRepository::append_exchange(const ExchangeRecord& record) const {
  return database_.with_transaction([&](Connection& connection) -> Result<ExchangeRecord> {
    {
      // The transaction already holds the write lock, so no other writer can take the index
      // between this check and the insert. Looking first also lets a duplicate come back as a
      // validation error that names the index and the session.
      auto check = QV_TRY(
          with_context(connection.prepare("SELECT id FROM exchanges WHERE session_id = ?1 AND exchange_index = ?2"),
                       "failed to validate exchange index uniqueness"));
      QV_TRY(with_context(check.bind_all(record.session_id, record.exchange_index),
                          "failed to validate exchange index uniqueness"));
      if (QV_TRY(with_context(check.step(), "failed to validate exchange index uniqueness"))) {
        return std::unexpected(DomainError::validation(fmt::format(
            "exchange_index '{}' is already used in session '{}'", record.exchange_index, record.session_id)));
      }
    }
    const auto referenced = QV_TRY(referenced_concepts_column(record.referenced_concepts));
    QV_TRY(
        with_context(connection.execute("INSERT INTO exchanges (session_id, exchange_index, query_text, "
                                        "answer_text, referenced_concepts, asked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                        record.session_id, record.exchange_index, record.query_text, record.answer_text,
                                        referenced, record.asked_at.to_string()),
                     "failed to append exchange record"));
    ExchangeRecord stored = record;
    // Has to be read on this connection before any further insert, because SQLite keeps the last
    // rowid per connection.
    stored.id = connection.last_insert_rowid();
    // Takes the time the question was asked, not the current time, so appending an older exchange
    // can set updated_at back.
    const auto bumped =
        QV_TRY(with_context(connection.execute("UPDATE conversation_sessions SET updated_at = ?1 WHERE id = ?2",
                                               record.asked_at.to_string(), record.session_id),
                            "failed to bump conversation session updated_at after exchange append"));
    // No row changed means the session does not exist. The error ends the transaction, so the
    // exchange just inserted is not kept without a session.
    if (bumped == 0) {
      return shared::broken(
          fmt::format("conversation session '{}' was not found while appending exchange", record.session_id));
    }
    return stored;
  });
}

// Oldest first. An unknown session gives an empty list, the same as a session without exchanges.
Result<std::vector<ExchangeRecord>> SqliteSessionRepository::list_exchanges(std::string_view session_id) const {
  return run_exchange_query(database_,
                            "SELECT id, session_id, exchange_index, query_text, answer_text, referenced_concepts, "
                            "asked_at FROM exchanges WHERE session_id = ?1 ORDER BY exchange_index ASC, id ASC",
                            session_id);
}

Result<std::vector<ExchangeRecord>> SqliteSessionRepository::list_recent_exchanges(std::string_view session_id,
                                                                                   std::uint64_t limit) const {
  // SQLite reads a negative LIMIT as no limit, so a value that wrapped in the cast below would
  // return the whole history instead of a few rows.
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DomainError::validation("recent exchange limit overflowed i64"));
  }
  // Descending order makes LIMIT keep the newest exchanges. With indexes 1 to 5 and a limit of 2,
  // the query yields 5 and 4.
  auto records = QV_TRY(run_exchange_query(
      database_,
      "SELECT id, session_id, exchange_index, query_text, answer_text, referenced_concepts, asked_at FROM exchanges "
      "WHERE session_id = ?1 ORDER BY exchange_index DESC, id DESC LIMIT ?2",
      session_id, static_cast<std::int64_t>(limit)));
  // Turns the newest-first rows back into conversation order, so 5 and 4 are returned as 4 and 5.
  std::reverse(records.begin(), records.end());
  return records;
}

// The marker is the last index already ingested, hence the strict comparison: with a marker of 3,
// the exchanges from index 4 on are returned. The join reads the marker in the same query, so it
// cannot change between two reads.
Result<std::vector<ExchangeRecord>> SqliteSessionRepository::list_uningested_exchanges(
    std::string_view session_id) const {
  return run_exchange_query(
      database_,
      "SELECT e.id, e.session_id, e.exchange_index, e.query_text, e.answer_text, e.referenced_concepts, e.asked_at "
      "FROM exchanges e JOIN conversation_sessions s ON s.id = e.session_id WHERE e.session_id = ?1 "
      "AND e.exchange_index > s.last_ingested_exchange_index ORDER BY e.exchange_index ASC, e.id ASC",
      session_id);
}

// Wraps the shared statement with a connection of its own and turns its count of 0 into an error,
// which the shared function leaves to its caller.
Result<void> SqliteSessionRepository::mark_exchanges_ingested(std::string_view session_id,
                                                              std::int64_t last_ingested_exchange_index,
                                                              shared::Timestamp updated_at) const {
  auto connection = QV_TRY(database_.connection());
  const auto changed = QV_TRY(
      mark_exchanges_ingested_with_connection(*connection, session_id, last_ingested_exchange_index, updated_at));
  if (changed == 0) {
    return shared::broken(
        fmt::format("conversation session '{}' was not found while marking exchanges ingested", session_id));
  }
  return {};
}

}  // namespace qv::dialogue
