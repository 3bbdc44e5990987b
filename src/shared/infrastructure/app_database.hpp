#pragma once

// The handle on one workspace database file (".system/quorvellin.db").
//
// `AppDatabase` hands out fully configured SQLite connections (read-write,
// created when missing, 5-second busy timeout, foreign keys on, WAL journal,
// the `qv_casefold` SQL function) from a small pool: a connection goes back to
// the pool when its user drops it, so a use costs no open and no pragmas. Its
// only constructor, `AppDatabase::initialize`, first brings the file to the
// current schema, checks the foreign keys and repairs known drift.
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
//                            system_clock().now().to_string()),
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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::shared {

// The name of the SQL function, registered on every connection, that folds the
// case of a text with full Unicode case folding (the built-in lower() maps ASCII only).
inline constexpr const char* kCasefoldSqlFunction = "qv_casefold";

// The connection an operation of `with_transaction` or `with_write_locked_connection` receives.
using MutableAppDatabaseConnection = sqlite::Connection;

namespace detail {

// A configured connection with the statements prepared on it so far. The
// statements are declared after the connection so that they are finalized
// before it closes.
struct PoolEntry {
  static constexpr std::size_t kStatementCapacity = 32;

  struct CachedStatement {
    std::string sql;
    std::unique_ptr<sqlite::Statement> statement;
  };

  sqlite::Connection connection;
  // Few and looked up on every use: a short list compared by text is cheaper
  // than hashing the whole statement text each time.
  std::vector<CachedStatement> statements;
};

// Idle configured connections of one handle. A connection comes back only when
// it is outside any transaction; at most kCapacity are kept, the rest closed.
class ConnectionPool {
 public:
  static constexpr std::size_t kCapacity = 4;

  std::optional<PoolEntry> take();
  void give_back(PoolEntry entry) noexcept;

 private:
  Mutex mutex_;
  std::vector<PoolEntry> idle_ GUARDED_BY(mutex_);
};

// A pooled connection that returns to its pool when dropped.
class PooledConnection {
 public:
  PooledConnection(ConnectionPool& pool, PoolEntry entry) : pool_(&pool), entry_(std::move(entry)) {}
  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)), entry_(std::move(other.entry_)) {}
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  sqlite::Connection& get() { return entry_->connection; }
  PoolEntry& entry() { return *entry_; }

 private:
  ConnectionPool* pool_;
  std::optional<PoolEntry> entry_;
};

}  // namespace detail

// A connection handed out by `AppDatabase::connection`. While it lives it holds
// the shared side of the handle's lifecycle lock; dropping it gives the
// connection back to the pool (rolling back a transaction its user left open)
// and then releases the lock.
class AppDatabaseConnection {
 public:
  AppDatabaseConnection(std::shared_lock<SharedMutex> lifecycle, detail::PooledConnection connection)
      : lifecycle_(std::move(lifecycle)), connection_(std::move(connection)) {}

  sqlite::Connection& get() { return connection_.get(); }
  sqlite::Connection& operator*() { return connection_.get(); }
  sqlite::Connection* operator->() { return &connection_.get(); }

  // A statement prepared once on this connection and kept with it in the pool,
  // for the statements a repository runs again and again. The lease resets the
  // statement and clears its bindings when dropped, so no read stays open.
  // It must be dropped before this connection.
  class StatementLease {
   public:
    explicit StatementLease(sqlite::Statement& statement) : statement_(&statement) {}
    StatementLease(StatementLease&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    StatementLease& operator=(StatementLease&&) = delete;
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    ~StatementLease() {
      if (statement_ != nullptr) {
        statement_->reset();
        statement_->clear_bindings();
      }
    }
    sqlite::Statement& operator*() { return *statement_; }
    sqlite::Statement* operator->() { return statement_; }

   private:
    sqlite::Statement* statement_;
  };
  sqlite::SqlResult<StatementLease> cached_statement(std::string_view sql);

 private:
  // Declared first so that it is released last, after the connection went back.
  std::shared_lock<SharedMutex> lifecycle_;
  detail::PooledConnection connection_;
};

namespace detail {

template <class T>
struct is_domain_result : std::false_type {};
template <class T>
struct is_domain_result<Result<T>> : std::true_type {};

// The locks and the connection of one write use, released in reverse order.
struct AppDatabaseWriteSession {
  std::shared_lock<SharedMutex> lifecycle;
  std::unique_lock<Mutex> write;
  PooledConnection connection;
};

// "BEGIN IMMEDIATE"; failure: "failed to start sqlite transaction: {}".
Result<void> begin_app_transaction(sqlite::Connection& connection);
// "COMMIT" when the connection is still inside a transaction; on failure rolls back
// what is still open and fails with "failed to commit sqlite transaction: {}".
Result<void> commit_app_transaction(sqlite::Connection& connection);

}  // namespace detail

// What a handle keeps to say that its file passed the foreign-key check.
struct ForeignKeyCheckToken {};

// What a handle keeps to say that the process works on its file: while one is
// alive, no other file is taken at that path (see `AppDatabase::initialize`).
struct LiveFileToken {};

// The device and inode of a file, which stay the same while it is the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class AppDatabase {
 public:
  // Creates the parent directories, opens (creating when missing) the file, runs
  // the migrations, checks the foreign keys and runs the start-up repairs. Any
  // failure is a DomainError::Infrastructure, for example
  // "failed to open database {path}: {sqlite error}" or "failed to run sqlite migrations: {runner error}".
  // While another handle of the process is alive on a file at that path that
  // was deleted or replaced since, no new file is created or taken: the result
  // is the error of `kDatabaseFileGone`.
  static Result<AppDatabase> initialize(const std::filesystem::path& path);

  AppDatabase(AppDatabase&&) noexcept = default;
  AppDatabase& operator=(AppDatabase&&) noexcept = default;
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;
  ~AppDatabase() = default;

  const std::filesystem::path& path() const { return path_; }

  // Every use of the handle first checks that the file at its path is still the
  // one it opened: SQLite goes on writing to a file deleted under it, and those
  // writes would vanish. Otherwise the use fails with this message ({} is the path).
  static constexpr const char* kDatabaseFileGone =
      "the database file '{}' was deleted or replaced while the program was running; restart the program";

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
    sqlite::Connection& connection = session->connection.get();
    if (auto begun = detail::begin_app_transaction(connection); !begun) {
      return std::unexpected(std::move(begun).error());
    }
    R result = operation(connection);
    if (!result) {
      sqlite::rollback_if_in_transaction(connection);
      return result;
    }
    if (auto committed = detail::commit_app_transaction(connection); !committed) {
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
    return operation(session->connection.get());
  }

  // Opens and configures one connection on the path. Failures:
  // "failed to open database {}: {}", "failed to configure sqlite busy_timeout: {}",
  // "failed to configure sqlite pragmas: {}", "failed to register sqlite functions: {}";
  // the connection is closed before an error returns.
  static Result<sqlite::Connection> open_connection(const std::filesystem::path& path);

 private:
  struct Locks {
    // Taken shared by every use of the handle, exclusively by the schema work of initialize.
    // Guards no member: a connection or write session holds it for as long as it lives.
    SharedMutex lifecycle;
    // Orders the write uses of this handle (held by a write session for its length).
    Mutex write;
    detail::ConnectionPool pool;
  };

  explicit AppDatabase(std::filesystem::path path) : path_(std::move(path)), locks_(std::make_unique<Locks>()) {}

  static Result<sqlite::Connection> open_configured(const std::filesystem::path& path, int flags);
  Result<void> run_schema_work();
  // Fails with kDatabaseFileGone when the path no longer names the file this handle opened.
  Result<void> check_file_identity() const;
  Result<detail::AppDatabaseWriteSession> open_write_session() const;
  Result<detail::PooledConnection> pooled_connection() const;

  std::filesystem::path path_;
  std::unique_ptr<Locks> locks_;
  std::optional<FileIdentity> identity_;
  std::shared_ptr<const LiveFileToken> live_;
  // Held while this handle is alive: the file passed the foreign-key check in this process.
  std::shared_ptr<const ForeignKeyCheckToken> foreign_keys_checked_;
};

}  // namespace qv::shared
