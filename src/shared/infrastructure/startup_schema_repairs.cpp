/*
 * Compares an open database with the schema the program expects and changes it where the two
 * differ. The repairs share one path: return early with success when a needed table is absent,
 * read column names or stored definitions through the small lookup helpers, then run ALTER, DROP
 * or CREATE statements taken from literals or from the migrations namespace. No state is kept
 * between calls; what is already done is read back from the database itself. Some repairs begin
 * their own transaction, so the connection must not be inside one when they are called. A failed
 * SQLite call ends the function with its context text attached.
 */
#include "shared/infrastructure/startup_schema_repairs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/infrastructure/migrations.hpp"

namespace qv::shared {

namespace {

using sqlite::with_context;

// The comparison is exact, letter case included, so names passed here must be spelled as the table
// declares them.
bool contains(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Shared by the lookup and the DROP statement, so both act on the same index.
constexpr std::string_view kOpenThreadsIndex = "idx_revision_request_threads_open";

// The stored definition of a schema entry (an index or a view), or nothing when there is no such entry (or it
// has no SQL).
Result<std::optional<std::string>> sqlite_schema_sql(sqlite::Connection& connection, std::string_view type,
                                                     std::string_view name) {
  // Constexpr because fmt checks the format string against its arguments at compile time.
  constexpr auto kFailure = "failed to inspect sqlite {} '{}'";
  auto statement = QV_TRY(with_context(
      connection.prepare("SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2"), kFailure, type, name));
  QV_TRY(with_context(statement.bind(1, type), kFailure, type, name));
  QV_TRY(with_context(statement.bind(2, name), kFailure, type, name));
  // No row means no such entry, which is a normal answer here and not an error.
  if (!QV_TRY(with_context(statement.step(), kFailure, type, name))) return std::optional<std::string>();
  return statement.column_optional_text(0);
}

Result<std::optional<std::string>> sqlite_index_sql(sqlite::Connection& connection, std::string_view index) {
  return sqlite_schema_sql(connection, "index", index);
}

// SQLite keeps a CREATE statement as it was written, without its closing
// semicolon: the form a definition takes in sqlite_master.
std::string_view stored_form(std::string_view create_statement) {
  // For example, "CREATE INDEX i ON t(c);\n" loses the line end, then the semicolon, and becomes
  // "CREATE INDEX i ON t(c)". Only trailing characters go; spacing inside the statement still
  // counts in a comparison.
  while (!create_statement.empty() &&
         (create_statement.back() == ';' || create_statement.back() == '\n' || create_statement.back() == ' ')) {
    create_statement.remove_suffix(1);
  }
  return create_statement;
}

// Whether the entry is stored with exactly this definition. The repairs that
// drop and make an entry again write only when it differs: rebuilding an index
// reads the whole table, which at every open would cost a large workspace's
// start-up time in proportion to its notes.
Result<bool> stored_as(sqlite::Connection& connection, std::string_view type, std::string_view name,
                       std::string_view create_statement) {
  const auto stored = QV_TRY(sqlite_schema_sql(connection, type, name));
  // A missing entry gives false, so callers create it by the same path that replaces an outdated
  // one. The text must match byte for byte, so even a change of spacing in the expected SQL leads
  // to one rebuild.
  return stored && *stored == stored_form(create_statement);
}

// The names and statements of the CREATE VIEW statements of a batch whose statements each end in ";" and a line end.
std::vector<std::pair<std::string_view, std::string_view>> created_views(std::string_view batch) {
  constexpr std::string_view kCreateView = "CREATE VIEW ";
  std::vector<std::pair<std::string_view, std::string_view>> views;
  while (!batch.empty()) {
    const std::size_t end = batch.find(";\n");
    const std::string_view statement = batch.substr(0, end == std::string_view::npos ? batch.size() : end + 1);
    // The statement keeps its semicolon, and the line end after it is skipped too. With "DROP VIEW
    // a;\nCREATE VIEW a AS SELECT 1;\n" the first match is at 11, so 12 characters form the
    // statement and 13 are removed. Without a further match the rest is taken whole, which empties
    // the batch and ends the loop.
    batch.remove_prefix(statement.size() + (end == std::string_view::npos ? 0 : 1));
    if (!statement.starts_with(kCreateView)) continue;
    const std::string_view rest = statement.substr(kCreateView.size());
    // The name runs up to the first space or line end, so "a AS SELECT 1;" gives "a". A statement
    // written with IF NOT EXISTS would give "IF" instead, so the batch must put the name right
    // after CREATE VIEW.
    views.emplace_back(rest.substr(0, rest.find_first_of(" \n")), statement);
  }
  return views;
}

}  // namespace

std::string ForeignKeyViolation::describe() const {
  // A violation in row 7 of notes that points to concepts reads "notes rowid=7 parent=concepts
  // fkid=0".
  return fmt::format("{} rowid={} parent={} fkid={}", table, rowid ? std::to_string(*rowid) : std::string("NULL"),
                     parent, fkid);
}

Result<void> set_sqlite_foreign_keys(sqlite::Connection& connection, bool enabled) {
  const std::string_view state = enabled ? "ON" : "OFF";
  return with_context(connection.execute_batch(enabled ? "PRAGMA foreign_keys = ON;" : "PRAGMA foreign_keys = OFF;"),
                      "failed to set sqlite foreign_keys {}", state);
}

Result<bool> sqlite_table_exists(sqlite::Connection& connection, std::string_view table) {
  constexpr auto kFailure = "failed to inspect sqlite table '{}'";
  auto statement = QV_TRY(
      with_context(connection.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)"),
                   kFailure, table));
  QV_TRY(with_context(statement.bind(1, table), kFailure, table));
  // SELECT EXISTS yields one row whether or not the table is found, so only a failed step matters
  // and the answer is in column 0.
  QV_TRY(with_context(statement.step(), kFailure, table));
  return statement.column_int64(0) == 1;
}

// A table that does not exist gives an empty list, not an error; callers that must tell the cases
// apart check sqlite_table_exists first.
Result<std::vector<std::string>> sqlite_table_columns(sqlite::Connection& connection, std::string_view table) {
  // The table name is bound, never written into the statement.
  constexpr auto kQueryFailure = "failed to query sqlite table info for '{}'";
  auto statement = QV_TRY(
      with_context(connection.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid"), kQueryFailure, table));
  QV_TRY(with_context(statement.bind(1, table), kQueryFailure, table));
  std::vector<std::string> columns;
  while (true) {
    // The wording tells a failure before the first row from one after some columns were already
    // read.
    const std::string_view action = columns.empty() ? "inspect" : "collect";
    if (!QV_TRY(with_context(statement.step(), "failed to {} sqlite table info for '{}'", action, table))) break;
    columns.push_back(statement.column_text(0));
  }
  return columns;
}

Result<void> validate_sqlite_foreign_keys(sqlite::Connection& connection) {
  auto statement = QV_TRY(
      with_context(connection.prepare("SELECT \"table\", rowid, parent, fkid FROM pragma_foreign_key_check LIMIT 5"),
                   "failed to prepare sqlite foreign_key_check"));
  std::vector<ForeignKeyViolation> violations;
  while (true) {
    const std::string_view failure = violations.empty() ? "failed to run sqlite foreign_key_check"
                                                        : "failed to collect sqlite foreign_key_check violations";
    if (!QV_TRY(with_context(statement.step(), "{}", failure))) break;
    violations.push_back({statement.column_text(0), statement.column_optional_int64(1), statement.column_text(2),
                          statement.column_int64(3)});
  }
  if (violations.empty()) return {};
  std::string described;
  for (const auto& violation : violations) {
    if (!described.empty()) described += ", ";
    described += violation.describe();
  }
  return std::unexpected(
      DomainError::infrastructure(fmt::format("sqlite foreign_key_check failed after migrations: {}", described)));
}

Result<void> repair_data_source_policy_schema(sqlite::Connection& connection) {
  // Without the table there is nothing to repair, so this counts as success.
  if (!QV_TRY(sqlite_table_exists(connection, "data_sources"))) return {};
  const auto columns = QV_TRY(sqlite_table_columns(connection, "data_sources"));
  if (!contains(columns, "pipeline_policy_state")) {
    // Column and back-fill commit together: a column added but never filled
    // would make memo-only sources look extractable.
    constexpr auto kFailure = "failed to repair data_sources.pipeline_policy_state";
    // Each early return below destroys the transaction before its commit, which rolls the added
    // column back, so the next call finds it missing and tries again.
    auto transaction = QV_TRY(with_context(sqlite::Transaction::begin(connection), kFailure));
    QV_TRY(with_context(connection.execute_batch(migrations::pipeline_policy_state_column_sql()), kFailure));
    QV_TRY(with_context(transaction.commit(), kFailure));
  }
  constexpr auto kFailure = "failed to repair note folder policy schema";
  // Runs on each call that gets this far, even when the column was present, so the SQL must accept
  // a table that already exists.
  QV_TRY(with_context(connection.execute_batch(migrations::note_folder_policies_table_sql()), kFailure));
  if (QV_TRY(stored_as(connection, "index", "idx_data_sources_unprocessed",
                       migrations::data_sources_unprocessed_index_sql()))) {
    return {};
  }
  // If the work stops after the DROP, the next call finds no stored index and creates it again.
  const std::string batch = fmt::format("DROP INDEX IF EXISTS idx_data_sources_unprocessed;\n{}",
                                        migrations::data_sources_unprocessed_index_sql());
  return with_context(connection.execute_batch(batch), kFailure);
}

Result<void> repair_legacy_revision_request_schema(sqlite::Connection& connection) {
  if (!QV_TRY(sqlite_table_exists(connection, "revision_request_threads"))) return {};

  const auto thread_columns = QV_TRY(sqlite_table_columns(connection, "revision_request_threads"));
  // SQLite refuses to add a column twice, so the check makes a repeated call harmless. The column
  // must exist before the UPDATE further down clears it.
  if (!contains(thread_columns, "pending_handoff_id")) {
    QV_TRY(with_context(
        connection.execute_batch("ALTER TABLE revision_request_threads ADD COLUMN pending_handoff_id INTEGER;"),
        "failed to add revision_request_threads.pending_handoff_id during legacy schema repair"));
  }
  QV_TRY(with_context(connection.execute_batch(migrations::revision_request_threads_pending_handoff_index_sql()),
                      "failed to ensure idx_revision_request_threads_pending_handoff during legacy schema repair"));

  const auto open_index = QV_TRY(sqlite_index_sql(connection, kOpenThreadsIndex));
  // Looks only for the quoted status in the stored text, not for an exact match. An index that
  // already mentions 'failed' is kept, even if its definition differs elsewhere.
  if (!open_index || open_index->find("'failed'") == std::string::npos) {
    const std::string batch = fmt::format("DROP INDEX IF EXISTS {};\n{}", kOpenThreadsIndex,
                                          migrations::revision_request_threads_open_index_sql());
    QV_TRY(with_context(connection.execute_batch(batch),
                        "failed to refresh idx_revision_request_threads_open during legacy schema repair"));
  }

  if (!QV_TRY(sqlite_table_exists(connection, "revision_request_handoffs"))) return {};
  const auto handoff_columns = QV_TRY(sqlite_table_columns(connection, "revision_request_handoffs"));
  // Since the column is committed together with its back-fill, its presence shows that the
  // back-fill is done too.
  if (contains(handoff_columns, "updated_body")) return {};

  // The column, its back-fill and the detach of waiting threads commit together,
  // so an interruption never leaves handoffs without a body.
  constexpr auto kAddFailure = "failed to add revision_request_handoffs.updated_body during legacy schema repair";
  constexpr auto kBackfillFailure =
      "failed to backfill revision_request_handoffs.updated_body during legacy schema repair";
  auto transaction = QV_TRY(with_context(sqlite::Transaction::begin(connection), kAddFailure));
  QV_TRY(with_context(connection.execute_batch("ALTER TABLE revision_request_handoffs ADD COLUMN updated_body TEXT;"),
                      kAddFailure));
  // The new column has no default, so it is NULL in the existing rows and they all receive the
  // placeholder. The character list adds tab, line feed, vertical tab, form feed and carriage
  // return, because SQLite's plain trim removes spaces only.
  QV_TRY(with_context(
      connection.execute("UPDATE revision_request_handoffs SET updated_body = ?1 "
                         "WHERE updated_body IS NULL "
                         "OR trim(updated_body, ' ' || char(9) || char(10) || char(11) || char(12) || char(13)) = ''",
                         kLegacyRevisionHandoffPlaceholderBody),
      kBackfillFailure));
  // Must follow the back-fill, because legacy handoffs are recognised by the placeholder body. If
  // handoff 12 holds it, a thread with pending_handoff_id 12 becomes 'failed' with a NULL id;
  // threads waiting on nothing do not match.
  QV_TRY(with_context(
      connection.execute("UPDATE revision_request_threads SET status = 'failed', pending_handoff_id = NULL "
                         "WHERE pending_handoff_id IN "
                         "(SELECT id FROM revision_request_handoffs WHERE updated_body = ?1)",
                         kLegacyRevisionHandoffPlaceholderBody),
      "failed to detach legacy pending revision_request_handoffs during schema repair"));
  QV_TRY(with_context(transaction.commit(), kBackfillFailure));
  return {};
}

Result<void> repair_knowledge_read_model_views(sqlite::Connection& connection) {
  for (const std::string_view table :
       {"concept_relationships", "concepts", "concept_aliases", "concept_merge_history"}) {
    // One missing table skips the whole repair, as the views are handled together.
    if (!QV_TRY(sqlite_table_exists(connection, table))) return {};
  }
  const auto views = created_views(migrations::knowledge_read_model_views_sql());
  // When no CREATE VIEW is found there is nothing to compare, so the batch runs instead of being
  // taken as up to date.
  bool current = !views.empty();
  for (const auto& [view, statement] : views) {
    // One differing or missing view is enough to run the whole batch again for all of them.
    if (!QV_TRY(stored_as(connection, "view", view, statement))) current = false;
  }
  if (current) return {};
  // COMMIT is appended directly, so the views' SQL must end with a finished statement. BEGIN
  // IMMEDIATE takes the write lock before any view is touched.
  const std::string batch = fmt::format("BEGIN IMMEDIATE;\n{}COMMIT;\n", migrations::knowledge_read_model_views_sql());
  auto repaired = connection.execute_batch(batch);
  // A failure after BEGIN can leave the transaction open, which would make a later BEGIN on this
  // connection fail. The error owns its message text, so the ROLLBACK cannot overwrite it.
  if (!repaired) {
    // The repair's failure is the one reported; a rollback that fails as well has nothing left to undo.
    (void)connection.execute_batch("ROLLBACK;");
    return std::unexpected(sqlite::to_domain_error("failed to repair knowledge read model views", repaired.error()));
  }
  return {};
}

}  // namespace qv::shared
