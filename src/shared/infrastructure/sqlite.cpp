#include "shared/infrastructure/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <climits>

namespace qv::shared::sqlite {

namespace {

Error error_of(sqlite3* db, int rc) {
  Error error;
  error.code = rc & 0xff;
  error.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errmsg describes the most recent failure of the connection; when the
  // connection has since succeeded (or there is none), fall back to the code's text.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == error.code) {
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return error;
}

Error misuse(std::string message) {
  return Error{.code = SQLITE_MISUSE, .extended_code = SQLITE_MISUSE, .message = std::move(message)};
}

// Every page cache, including the one of each temporary table a statement
// opens and closes (as the CHECK of an IN list does at every row written), by
// default starts with one block of 20 pages. Allocated and freed at every row,
// that block sits at the top of the heap often enough for each free to give it
// back to the system and each allocation to fault it in again: a merge of 1,000
// relationships spent 96% of its time there. Pages one by one reuse freed
// memory instead. This must come before the library's first use in the
// process; if something else used it first, the default stays, which only
// costs time.
void configure_library_once() {
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

bool Error::is_busy() const noexcept {
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}
bool Error::is_constraint() const noexcept {
  return code == SQLITE_CONSTRAINT;
}

DomainError to_domain_error(std::string_view context, const Error& error) {
  return DomainError::infrastructure(fmt::format("{}: {}", context, error.message));
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Error Statement::last_error(int rc) const {
  return error_of(db_, rc);
}

SqlResult<void> Statement::bind(int index, Null) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, Blob value) {
  const int rc = value.bytes.empty()
                     ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = last_error(rc);
  // A failed statement must be reset before it can run again.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

SqlResult<std::int64_t> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
}
void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string(name) : std::string();
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_text_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::vector<std::byte>(data, data + sqlite3_column_bytes(stmt_, column));
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<double> Statement::column_optional_double(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_double(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

int Connection::default_open_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

SqlResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(misuse("path contains a NUL character"));
  }
  configure_library_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Error Connection::last_error(int rc) const {
  return error_of(db_, rc);
}

SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string; the copy also keeps a view's tail out.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error = last_error(rc);
    if (message != nullptr) error.message = message;
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(misuse("statement text is too long"));
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  if (stmt == nullptr) return std::unexpected(misuse("statement text holds no statement"));
  return Statement(db_, stmt);
}

bool Connection::is_autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}
std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// ---------------------------------------------------------------------------
// Transaction

void rollback_if_in_transaction(Connection& connection) noexcept {
  // On the way out of a failed transaction: the failure that ended it is the one reported.
  if (!connection.is_autocommit()) (void)connection.execute_batch("ROLLBACK");
}

SqlResult<Transaction> Transaction::begin(Connection& connection, TransactionBehavior behavior) {
  std::string_view sql = "BEGIN IMMEDIATE";
  switch (behavior) {
    case TransactionBehavior::Deferred:
      sql = "BEGIN DEFERRED";
      break;
    case TransactionBehavior::Immediate:
      break;
    case TransactionBehavior::Exclusive:
      sql = "BEGIN EXCLUSIVE";
      break;
  }
  if (auto begun = connection.execute_batch(sql); !begun) return std::unexpected(std::move(begun).error());
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) rollback_if_in_transaction(*connection_);
}

SqlResult<void> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(misuse("transaction already finished"));
  auto committed = connection->execute_batch("COMMIT");
  if (!committed) rollback_if_in_transaction(*connection);
  return committed;
}

SqlResult<void> Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(misuse("transaction already finished"));
  if (connection->is_autocommit()) return {};
  return connection->execute_batch("ROLLBACK");
}

}  // namespace qv::shared::sqlite
