/*
 * Writes and reads the failure_code column of revision thread rows, where NULL means that no
 * failure is recorded. Setting and clearing are the same update, with an empty optional for
 * clearing. The setter that takes a connection joins the caller's transaction, while the other
 * opens one for itself. Neither touches updated_at, so recording a code does not upset writers
 * that compare that column.
 */
#include "revision/infrastructure/sqlite_revision_failure_codes.hpp"

namespace qv::revision {

using shared::Result;
using shared::sqlite::with_context;

// An id that matches no row changes nothing and still counts as success, since the number of
// changed rows is not looked at.
Result<void> set_thread_failure_code_in_connection(shared::sqlite::Connection& connection, std::int64_t thread_id,
                                                   const std::optional<std::string>& code) {
  QV_TRY(with_context(
      connection.execute("UPDATE revision_request_threads SET failure_code = ?1 WHERE id = ?2", code, thread_id),
      "failed to record the failure of revision request thread {}", thread_id));
  return {};
}

Result<void> set_thread_failure_code(const shared::AppDatabase& database, std::int64_t thread_id,
                                     const std::optional<std::string>& code) {
  return database.with_transaction([&](shared::sqlite::Connection& connection) -> Result<void> {
    return set_thread_failure_code_in_connection(connection, thread_id, code);
  });
}

// The NOT NULL filter is what allows the code to be read as plain text below; threads without a
// code are simply absent from the map.
Result<std::map<std::int64_t, std::string>> thread_failure_codes(const shared::AppDatabase& database,
                                                                 const shared::ConceptId& concept_id) {
  constexpr auto kFailure = "failed to read the failures of the revision request threads of '{}'";
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(with_context(
      connection->prepare(
          "SELECT id, failure_code FROM revision_request_threads WHERE concept_id = ?1 AND failure_code IS NOT NULL"),
      kFailure, concept_id.as_str()));
  QV_TRY(with_context(statement.bind_all(concept_id.as_str()), kFailure, concept_id.as_str()));
  std::map<std::int64_t, std::string> codes;
  while (QV_TRY(with_context(statement.step(), kFailure, concept_id.as_str()))) {
    codes.emplace(statement.column_int64(0), statement.column_text(1));
  }
  return codes;
}

Result<std::optional<std::string>> thread_failure_code(const shared::AppDatabase& database, std::int64_t thread_id) {
  constexpr auto kFailure = "failed to read the failure of revision request thread {}";
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(with_context(
      connection->prepare("SELECT failure_code FROM revision_request_threads WHERE id = ?1"), kFailure, thread_id));
  QV_TRY(with_context(statement.bind_all(thread_id), kFailure, thread_id));
  // A thread that does not exist and a thread without a code both give an empty optional, so the
  // result cannot be used to test whether a thread exists.
  if (!QV_TRY(with_context(statement.step(), kFailure, thread_id))) return std::optional<std::string>();
  return statement.column_optional_text(0);
}

}  // namespace qv::revision
