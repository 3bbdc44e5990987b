/*
 * Keeps the state of scheduled dream attempts in one table row, fixed at id 1. Loading returns
 * that row, or inserts one dated now that holds no attempt and no result; recording an attempt
 * inserts or updates the same row. What is read back passes through one parser, which refuses a
 * result kind and message that do not belong together. Each operation runs in a transaction on a
 * handle it opens for itself.
 */
#include "dream/infrastructure/sqlite_scheduled_attempt_repository.hpp"

#include <optional>
#include <string>

#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::dream {

using shared::AppDatabase;
using shared::DomainError;
using shared::Result;
using shared::Timestamp;

namespace {

namespace sqlite = shared::sqlite;

// Three shapes of the result columns are accepted: both NULL, "succeeded" without a message, and
// "failed" with one. An empty optional never equals a string, so a NULL kind beside a message ends
// in the error branch too, as does "failed" without a message.
Result<DreamScheduledAttemptState> parse_attempt_state_row(const std::string& initialized_at,
                                                           const std::optional<std::string>& last_attempted_at,
                                                           const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& message) {
  std::optional<DreamLastResult> last_result;
  if (!kind && !message) {
  } else if (kind == "succeeded" && !message) {
    last_result = DreamLastResult::succeeded();
  } else if (kind == "failed" && message) {
    last_result = DreamLastResult::failed(*message);
  } else {
    return std::unexpected(DomainError::infrastructure("invalid dream scheduled attempt state row"));
  }
  DreamScheduledAttemptState state{QV_TRY(shared::parse_timestamp(initialized_at)), std::nullopt,
                                   std::move(last_result)};
  // NULL stays an empty optional; a text that does not parse fails the whole load.
  if (last_attempted_at) state.last_attempted_at = QV_TRY(shared::parse_timestamp(*last_attempted_at));
  return state;
}

}  // namespace

Result<DreamScheduledAttemptState> SqliteDreamScheduledAttemptRepository::load_or_initialize(Timestamp now) const {
  auto database = QV_TRY(AppDatabase::initialize(database_file_));
  return database.with_transaction([&](sqlite::Connection& connection) -> Result<DreamScheduledAttemptState> {
    auto select = QV_TRY(sqlite::with_context(
        connection.prepare("SELECT initialized_at, last_attempted_at, last_result_kind, last_error_message "
                           "FROM dream_scheduled_attempt_state WHERE id = 1"),
        "failed to load dream scheduled attempt state"));
    if (QV_TRY(sqlite::with_context(select.step(), "failed to load dream scheduled attempt state"))) {
      return parse_attempt_state_row(select.column_text(0), select.column_optional_text(1),
                                     select.column_optional_text(2), select.column_optional_text(3));
    }
    // The select found no row, and the insert runs in the same transaction. ?1 is bound once and
    // fills both initialized_at and updated_at.
    QV_TRY(sqlite::with_context(
        connection.execute("INSERT INTO dream_scheduled_attempt_state (id, initialized_at, last_attempted_at, "
                           "last_result_kind, last_error_message, updated_at) VALUES (1, ?1, NULL, NULL, NULL, ?1)",
                           now.to_string()),
        "failed to initialize dream scheduled attempt state"));
    return DreamScheduledAttemptState{now, std::nullopt, std::nullopt};
  });
}

Result<void> SqliteDreamScheduledAttemptRepository::record_attempt(Timestamp attempted_at,
                                                                   const DreamLastResult& result) const {
  auto database = QV_TRY(AppDatabase::initialize(database_file_));
  return database.with_transaction([&](sqlite::Connection& connection) -> Result<void> {
    // In a fresh row ?1 fills all three time columns. On conflict initialized_at is missing from
    // the update list, so a row initialized on Monday and attempted on Tuesday keeps Monday there.
    // ?3 has to be NULL on success, or parse_attempt_state_row refuses the row at the next load.
    QV_TRY(sqlite::with_context(
        connection.execute(
            "INSERT INTO dream_scheduled_attempt_state (id, initialized_at, last_attempted_at, last_result_kind, "
            "last_error_message, updated_at) VALUES (1, ?1, ?1, ?2, ?3, ?1) ON CONFLICT(id) DO UPDATE SET "
            "last_attempted_at = excluded.last_attempted_at, last_result_kind = excluded.last_result_kind, "
            "last_error_message = excluded.last_error_message, updated_at = excluded.updated_at",
            attempted_at.to_string(), result.is_succeeded() ? "succeeded" : "failed", result.failure),
        "failed to record dream scheduled attempt state"));
    return {};
  });
}

}  // namespace qv::dream
