#pragma once

// The handle on one workspace database file (".system/quorvellin.db").
//
// `AppDatabase` owns no open connection: it remembers the path and opens a
// fresh, fully configured SQLite connection for every use (read-write, created
// when missing, 5-second busy timeout, foreign keys on, WAL journal). Its only
// constructor, `AppDatabase::initialize`, first brings the file to the current
// schema, checks the foreign keys and repairs known drift.
//
// Typical use by a repository:
//
//   // Reads, and single statements that commit by themselves:
//   auto connection = QV_TRY(database.connection());
//   auto statement = QV_TRY(sqlite::with_context(
//       connection->prepare("SELECT budget_tokens FROM core_registry WHERE id = 1"), "failed to read core registry"));
//
//   // Several statements that must commit or roll back as a whole:
//   return database.with_transaction([&](sqlite::Connection& connection) -> Result<void> {
//     QV_TRY(sqlite::with_context(
//         connection.execute("UPDATE core_registry SET budget_tokens = ?1, updated_at = ?2 WHERE id = 1", budget,
//                            Timestamp::now().to_string()),
//         "failed to update core registry"));
//     return {};
//   });
//
// Concurrency: within one handle, `with_transaction` and
// `with_write_locked_connection` run one at a time (the handle's write lock),
// while `connection()` users run in parallel with them and with each other.
// Between handles (each worker initializes its own), SQLite's WAL locking with
// the busy timeout orders writers; transactions begin IMMEDIATE, so a writer
// waits for the other instead of failing at once with SQLITE_BUSY. Schema work
// alone is serialised across every handle of the process.

#include <concepts>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::shared {

// The connection an operation of `with_transaction` or `with_write_locked_connection` receives.
using MutableAppDatabaseConnection = sqlite::Connection;

// A connection opened by `AppDatabase::connection`. While it lives it holds the
// shared side of the handle's lifecycle lock; dropping it closes the connection
// and then releases the lock.
class AppDatabaseConnection {
 public:
  AppDatabaseConnection(std::shared_lock<std::shared_mutex> lifecycle, sqlite::Connection connection)
      : lifecycle_(std::move(lifecycle)), connection_(std::move(connection)) {}

  sqlite::Connection& get() { return connection_; }
  sqlite::Connection& operator*() { return connection_; }
  sqlite::Connection* operator->() { return &connection_; }

 private:
  // Declared first so that it is released last, after the connection closed.
  std::shared_lock<std::shared_mutex> lifecycle_;
  sqlite::Connection connection_;
};

namespace detail {

template <class T>
struct is_domain_result : std::false_type {};
template <class T>
struct is_domain_result<std::expected<T, DomainError>> : std::true_type {};

// The locks and the connection of one write use, released in reverse order.
struct AppDatabaseWriteSession {
  std::shared_lock<std::shared_mutex> lifecycle;
  std::unique_lock<std::mutex> write;
  sqlite::Connection connection;
};

// "BEGIN IMMEDIATE"; failure: "failed to start sqlite transaction: {}".
Result<void> begin_app_transaction(sqlite::Connection& connection);
// "COMMIT" when the connection is still inside a transaction; on failure rolls back
// what is still open and fails with "failed to commit sqlite transaction: {}".
Result<void> commit_app_transaction(sqlite::Connection& connection);

}  // namespace detail

class AppDatabase {
 public:
  // Creates the parent directories, opens (creating when missing) the file, runs
  // the migrations, checks the foreign keys and runs the start-up repairs. Any
  // failure is a DomainError::Infrastructure, for example
  // "failed to open database {path}: {sqlite error}" or "failed to run sqlite migrations: {runner error}".
  static Result<AppDatabase> initialize(const std::filesystem::path& path);

  AppDatabase(AppDatabase&&) noexcept = default;
  AppDatabase& operator=(AppDatabase&&) noexcept = default;
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;
  ~AppDatabase() = default;

  const std::filesystem::path& path() const { return path_; }

  // A fresh connection for reads and single-statement writes (each commits by
  // itself) and for transactions the caller manages; it does not take the write lock.
  Result<AppDatabaseConnection> connection() const;

  // Runs the operation on a fresh connection between "BEGIN IMMEDIATE" and
  // "COMMIT", under the handle's write lock. When the operation fails, whatever
  // it left open is rolled back and its error is returned unchanged; when COMMIT
  // fails, the transaction is rolled back and the result is
  // "failed to commit sqlite transaction: {}". An operation that ended the
  // transaction itself is not committed again.
  //
  // The operation is called as `Result<T> operation(MutableAppDatabaseConnection&)`.
  template <class Operation>
  auto with_transaction(Operation&& operation) const
      -> std::invoke_result_t<Operation&, MutableAppDatabaseConnection&> {
    using R = std::invoke_result_t<Operation&, MutableAppDatabaseConnection&>;
    static_assert(detail::is_domain_result<R>::value, "the operation must return a shared::Result");
    auto session = open_write_session();
    if (!session) return std::unexpected(std::move(session).error());
    if (auto begun = detail::begin_app_transaction(session->connection); !begun) {
      return std::unexpected(std::move(begun).error());
    }
    R result = operation(session->connection);
    if (!result) {
      sqlite::rollback_if_in_transaction(session->connection);
      return result;
    }
    if (auto committed = detail::commit_app_transaction(session->connection); !committed) {
      return std::unexpected(std::move(committed).error());
    }
    return result;
  }

  // Takes the same locks and opens the same kind of connection as
  // `with_transaction`, but leaves transaction control to the operation; its
  // result is returned unchanged.
  template <class Operation>
  auto with_write_locked_connection(Operation&& operation) const
      -> std::invoke_result_t<Operation&, MutableAppDatabaseConnection&> {
    using R = std::invoke_result_t<Operation&, MutableAppDatabaseConnection&>;
    static_assert(detail::is_domain_result<R>::value, "the operation must return a shared::Result");
    auto session = open_write_session();
    if (!session) return std::unexpected(std::move(session).error());
    return operation(session->connection);
  }

  // Opens and configures one connection on the path. Failures:
  // "failed to open database {}: {}", "failed to configure sqlite busy_timeout: {}",
  // "failed to configure sqlite pragmas: {}"; the connection is closed before an error returns.
  static Result<sqlite::Connection> open_connection(const std::filesystem::path& path);

 private:
  struct Locks {
    // Taken shared by every use of the handle, exclusively by the schema work of initialize.
    std::shared_mutex lifecycle;
    // Orders the write uses of this handle.
    std::mutex write;
  };

  explicit AppDatabase(std::filesystem::path path) : path_(std::move(path)), locks_(std::make_unique<Locks>()) {}

  Result<void> run_schema_work() const;
  Result<detail::AppDatabaseWriteSession> open_write_session() const;

  std::filesystem::path path_;
  std::unique_ptr<Locks> locks_;
};

}  // namespace qv::shared
