#pragma once

// A thin RAII layer over the SQLite C API. Every repository talks to SQLite
// through these types:
//
//   auto statement = QV_TRY(sqlite::with_context(
//       connection.prepare("SELECT name FROM concepts WHERE concept_id = ?1"), "failed to query concept '{}'", id));
//   QV_TRY(sqlite::with_context(statement.bind_all(id), "failed to query concept '{}'", id));
//   while (QV_TRY(sqlite::with_context(statement.step(), "failed to read concept '{}'", id))) {
//     names.push_back(statement.column_text(0));
//   }
//
// Failures are values of `sqlite::Error` (SQLite's result codes and message);
// `with_context` turns one into the system's DomainError "context: message".
// SQL text is always a constant of the caller; values only ever reach SQLite
// through positional parameters.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/domain/domain_error.hpp"
#include "shared/domain/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::shared::sqlite {

// What SQLite reported for a failed call.
struct Error {
  int code = 0;           // primary result code, e.g. SQLITE_BUSY or SQLITE_CONSTRAINT
  int extended_code = 0;  // extended result code, e.g. SQLITE_CONSTRAINT_FOREIGNKEY
  std::string message;    // SQLite's own text, e.g. "FOREIGN KEY constraint failed"

  bool is_busy() const noexcept;
  bool is_constraint() const noexcept;
};

template <class T>
using SqlResult = std::expected<T, Error>;

// DomainError::Infrastructure with the text "{context}: {SQLite's message}".
DomainError to_domain_error(std::string_view context, const Error& error);

// Turns a wrapper result into the system's Result: on failure the error becomes
// DomainError::Infrastructure "{context}: {SQLite's message}", the context
// being formatted (only then) from the format string and its arguments.
template <class T, class... Args>
Result<T> with_context(std::expected<T, Error>&& result, fmt::format_string<Args...> context, Args&&... args) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(to_domain_error(fmt::format(context, std::forward<Args>(args)...), result.error()));
}

// The SQL NULL value for binds.
struct Null {};
inline constexpr Null null{};

// A BLOB value for binds.
struct Blob {
  std::span<const std::byte> bytes;
};

class Connection;

// A prepared statement. It must not outlive the connection that prepared it.
// Parameters are positional and numbered from 1; columns are numbered from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind(int index, Null);
  SqlResult<void> bind(int index, std::nullopt_t) { return bind(index, null); }
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind(int index, Blob value);
  SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
  SqlResult<void> bind(int index, T value) {
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t),
                  "an unsigned 64-bit value does not fit SQLite's signed integers");
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
    requires(!std::same_as<T, double>)
  SqlResult<void> bind(int index, T value) {
    return bind(index, static_cast<double>(value));
  }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }

  // Binds the values to parameters 1, 2, … in order.
  template <class... Values>
  SqlResult<void> bind_all(const Values&... values) {
    SqlResult<void> result;
    int index = 0;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // Runs the statement one step: true when a row is ready to be read, false when done.
  SqlResult<bool> step();
  // Steps to the end, ignoring any rows; returns the number of rows changed.
  SqlResult<std::int64_t> execute();
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  bool column_bool(int column) const { return column_int64(column) != 0; }
  // NULL reads as the empty text.
  std::string column_text(int column) const;
  // The same text without a copy; it stays valid until the next step or reset.
  std::string_view column_text_view(int column) const;
  std::vector<std::byte> column_blob(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::optional<double> column_optional_double(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open database connection, closed on destruction (an open transaction is
// then rolled back by SQLite). A connection is used by one thread at a time.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens the file with the given SQLITE_OPEN_* flags. A path that holds a NUL
  // character is refused before SQLite sees it.
  static SqlResult<Connection> open(const std::filesystem::path& path, int flags);
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
  static int default_open_flags();

  SqlResult<void> set_busy_timeout(int milliseconds);
  // Runs one or more statements separated by semicolons, without parameters.
  SqlResult<void> execute_batch(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // Prepares one statement, binds the values and runs it to the end; returns the number of rows changed.
  template <class... Values>
  SqlResult<std::int64_t> execute(std::string_view sql, const Values&... values) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement).error());
    if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(std::move(bound).error());
    return statement->execute();
  }

  // True outside any explicit transaction.
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

  // The underlying handle, for the rare call this layer does not wrap.
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
};

enum class TransactionBehavior { Deferred, Immediate, Exclusive };

// An explicit transaction. Destroying it before `commit` rolls it back, unless
// the work inside already ended the transaction itself.
class Transaction {
 public:
  // Immediate takes the write lock at once (waiting up to the busy timeout):
  // use it for every transaction that may write.
  static SqlResult<Transaction> begin(Connection& connection,
                                      TransactionBehavior behavior = TransactionBehavior::Immediate);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back when SQLite left it open.
  SqlResult<void> commit();
  SqlResult<void> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Executes "ROLLBACK" when the connection is inside a transaction, ignoring a failure of the rollback itself.
void rollback_if_in_transaction(Connection& connection) noexcept;

}  // namespace qv::shared::sqlite
