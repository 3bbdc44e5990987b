#include "shared/infrastructure/app_database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <sqlite3.h>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/migrations.hpp"
#include "shared/infrastructure/startup_schema_repairs.hpp"

namespace qv::shared {

namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;

// Reads of the database file go through a shared memory map of up to this
// many bytes instead of a read call per page into each connection's own page
// cache: a list that scans a table larger than that cache (2 MB) would
// otherwise copy every page of it again from the kernel on every run. The map
// takes address space, not memory; pages past it are read as before.
//
// Each connection's page cache may grow to 16 MB rather than 2 MB (it grows
// only as pages are used). Pages a write transaction changes stay in that
// cache, and so do the log's copies of recently committed pages, which the map
// does not cover: a folder policy change that rewrites the rows of 10,000
// notes touched more pages than 2 MB hold, and read each one back from the log
// after it was pushed out.
//
// In WAL mode, synchronous = NORMAL syncs the log at checkpoints rather than at
// every commit: the file stays consistent through any crash, and a power loss
// can take back only the last commits. Files are written and synced before
// their rows, and start-up reconciliation takes in a note or page whose row was
// lost, so what such a loss costs is the last score and log updates, not text.
constexpr const char* kConnectionPragmas =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -16384;";

// Handles opened by different threads never change the schema at the same time.
Mutex& schema_repair_lock() {
  static Mutex lock;
  return lock;
}

// Runs the migrations; when the first run fails on drift that earlier builds are
// known to have left in the revision-request migrations, runs them once more
// with the divergent and missing checks off. The start-up repairs complete what
// such a tolerated run leaves out.
// Succeeds with whether the run applied a migration.
Result<bool> run_migrations(sqlite::Connection& connection) {
  auto first = migrations::runner().run(connection);
  if (first) return !first->empty();
  if (!migrations::is_legacy_revision_request_migration_drift(first.error())) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to run sqlite migrations: {}", first.error())));
  }
  auto tolerant = migrations::runner().set_abort_divergent(false).set_abort_missing(false).run(connection);
  if (tolerant) return true;
  return std::unexpected(DomainError::infrastructure(
      fmt::format("failed to run sqlite migrations after tolerating known revision-request migration drift: {}",
                  tolerant.error())));
}

// The foreign-key check reads the whole file, so it guards the file rather
// than a handle: while a handle of this process that passed it is alive, later
// handles on the same file (the workers' and commands' own) skip it, unless a
// migration changed the schema meanwhile. Once every such handle is gone the
// next one checks again, so a file replaced at the same path is checked too.
// Guarded by schema_repair_lock().
struct CheckedFile {
  dev_t device;
  ino_t inode;
  std::weak_ptr<const ForeignKeyCheckToken> token;
};

std::vector<CheckedFile>& checked_files() REQUIRES(schema_repair_lock()) {
  static std::vector<CheckedFile> files;
  return files;
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  const auto identity = file_identity(path);
  if (!identity) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(identity->first), static_cast<std::uint64_t>(identity->second)};
}

DomainError database_file_gone(const std::filesystem::path& path) {
  return DomainError::infrastructure(fmt::format(fmt::runtime(AppDatabase::kDatabaseFileGone), path.string()));
}

// The files the live handles of this process work on, by path. Guarded by
// schema_repair_lock().
struct LiveFile {
  std::string path;
  FileIdentity identity;
  std::weak_ptr<const LiveFileToken> token;
};

std::vector<LiveFile>& live_files() REQUIRES(schema_repair_lock()) {
  static std::vector<LiveFile> files;
  return files;
}

std::string live_file_key(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? path : absolute).lexically_normal().string();
}

// Whether a live handle works on another file than the one at the path now (or
// on one that is gone): the process must not start a second database there.
bool path_holds_another_file(const std::string& key, const std::optional<FileIdentity>& current)
    REQUIRES(schema_repair_lock()) {
  auto& files = live_files();
  std::erase_if(files, [](const LiveFile& file) { return file.token.expired(); });
  return std::any_of(files.begin(), files.end(),
                     [&](const LiveFile& file) { return file.path == key && (!current || file.identity != *current); });
}

std::shared_ptr<const ForeignKeyCheckToken> find_checked(const std::pair<dev_t, ino_t>& identity)
    REQUIRES(schema_repair_lock()) {
  auto& files = checked_files();
  std::erase_if(files, [](const CheckedFile& file) { return file.token.expired(); });
  for (const auto& file : files) {
    if (file.device == identity.first && file.inode == identity.second) return file.token.lock();
  }
  return nullptr;
}

std::shared_ptr<const ForeignKeyCheckToken> remember_checked(const std::pair<dev_t, ino_t>& identity)
    REQUIRES(schema_repair_lock()) {
  auto token = std::make_shared<const ForeignKeyCheckToken>();
  auto& files = checked_files();
  std::erase_if(files, [&](const CheckedFile& file) {
    return file.token.expired() || (file.device == identity.first && file.inode == identity.second);
  });
  files.push_back({identity.first, identity.second, token});
  return token;
}

// qv_casefold(text): full Unicode case folding, so that case-insensitive
// matching works for every script and not only for ASCII letters as the
// built-in lower() does. NULL stays NULL; other values are read as text.
void casefold_sql_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  try {
    const std::string folded = fold_case_full(std::string_view(bytes, static_cast<std::size_t>(size)));
    sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

Result<void> register_sql_functions(sqlite::Connection& connection) {
  const int rc = sqlite3_create_function_v2(connection.raw(), kCasefoldSqlFunction, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            casefold_sql_function, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return {};
  return std::unexpected(DomainError::infrastructure(
      fmt::format("failed to register sqlite functions: {}", sqlite3_errmsg(connection.raw()))));
}

}  // namespace

namespace detail {

std::optional<PoolEntry> ConnectionPool::take() {
  const MutexLock lock(mutex_);
  if (idle_.empty()) return std::nullopt;
  PoolEntry entry = std::move(idle_.back());
  idle_.pop_back();
  return entry;
}

void ConnectionPool::give_back(PoolEntry entry) noexcept {
  // A user that left a transaction open must not hand it to the next one.
  sqlite::rollback_if_in_transaction(entry.connection);
  if (!entry.connection.is_autocommit()) return;
  try {
    const MutexLock lock(mutex_);
    if (idle_.size() < kCapacity) idle_.push_back(std::move(entry));
  } catch (...) {
    // A full pool, a lock or an allocation that fails only closes the connection.
  }
}

PooledConnection::~PooledConnection() {
  if (pool_ != nullptr && entry_) pool_->give_back(std::move(*entry_));
}

Result<void> begin_app_transaction(sqlite::Connection& connection) {
  return sqlite::with_context(connection.execute_batch("BEGIN IMMEDIATE"), "failed to start sqlite transaction");
}

Result<void> commit_app_transaction(sqlite::Connection& connection) {
  // An operation that committed or rolled back by itself leaves nothing to commit.
  if (connection.is_autocommit()) return {};
  auto committed = connection.execute_batch("COMMIT");
  if (committed) return {};
  // A failed COMMIT is a failure even when SQLite already ended the transaction:
  // none of the operation's changes were kept.
  sqlite::rollback_if_in_transaction(connection);
  return std::unexpected(sqlite::to_domain_error("failed to commit sqlite transaction", committed.error()));
}

}  // namespace detail

Result<sqlite::Connection> AppDatabase::open_connection(const std::filesystem::path& path) {
  return open_configured(path, sqlite::Connection::default_open_flags());
}

Result<sqlite::Connection> AppDatabase::open_configured(const std::filesystem::path& path, int flags) {
  auto connection =
      QV_TRY(sqlite::with_context(sqlite::Connection::open(path, flags), "failed to open database {}", path.string()));
  QV_TRY(sqlite::with_context(connection.set_busy_timeout(kBusyTimeoutMilliseconds),
                              "failed to configure sqlite busy_timeout"));
  QV_TRY(sqlite::with_context(connection.execute_batch(kConnectionPragmas), "failed to configure sqlite pragmas"));
  QV_TRY(register_sql_functions(connection));
  return connection;
}

Result<AppDatabase> AppDatabase::initialize(const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("failed to create database directory {}: {}", parent.string(), error.message())));
    }
  }
  {
    const MutexLock schema(schema_repair_lock());
    if (path_holds_another_file(live_file_key(path), identity_of(path)))
      return std::unexpected(database_file_gone(path));
    // A probe: afterwards the file exists and accepts the pragmas (the first
    // connection also switches a new file to WAL). Under the lock, so that
    // handles made together do not race to switch it: the switch needs the
    // file to itself, and the loser is refused at once ("database is locked"),
    // whatever the busy timeout.
    QV_TRY(open_connection(path));
  }

  AppDatabase database(path);
  QV_TRY(database.run_schema_work());
  return database;
}

Result<void> AppDatabase::run_schema_work() {
  const WriterLock lifecycle(locks_->lifecycle);
  const MutexLock write(locks_->write);
  const MutexLock schema(schema_repair_lock());

  auto connection = QV_TRY(open_connection(path_));
  // Table rebuilds during the migrations must not trip or rewrite foreign keys.
  QV_TRY(set_sqlite_foreign_keys(connection, false));
  const Result<bool> migrated = run_migrations(connection);
  QV_TRY(set_sqlite_foreign_keys(connection, true));
  if (!migrated) return std::unexpected(migrated.error());

  const auto identity = file_identity(path_);
  std::shared_ptr<const ForeignKeyCheckToken> checked;
  if (identity && !*migrated) checked = find_checked(*identity);
  if (!checked) {
    QV_TRY(validate_sqlite_foreign_keys(connection));
    if (identity) checked = remember_checked(*identity);
  }
  foreign_keys_checked_ = std::move(checked);
  if (identity) {
    identity_ = FileIdentity{static_cast<std::uint64_t>(identity->first), static_cast<std::uint64_t>(identity->second)};
    const std::string key = live_file_key(path_);
    // Another handle may have taken a file at the path since the check in
    // initialize; this one then works on a file that is no longer there.
    if (path_holds_another_file(key, identity_)) return std::unexpected(database_file_gone(path_));
    live_ = std::make_shared<const LiveFileToken>();
    live_files().push_back({key, *identity_, live_});
  }
  QV_TRY(repair_data_source_policy_schema(connection));
  QV_TRY(repair_legacy_revision_request_schema(connection));
  QV_TRY(repair_knowledge_read_model_views(connection));
  return {};
}

Result<void> AppDatabase::check_file_identity() const {
  if (identity_ && identity_of(path_) != identity_) return std::unexpected(database_file_gone(path_));
  return {};
}

Result<detail::PooledConnection> AppDatabase::pooled_connection() const {
  if (auto idle = locks_->pool.take()) return detail::PooledConnection(locks_->pool, std::move(*idle));
  // The handle's file exists (initialize made it): a connection opened later
  // never creates one, so a file deleted meanwhile is not replaced by an empty one.
  auto connection = QV_TRY(open_configured(path_, sqlite::Connection::default_open_flags() & ~SQLITE_OPEN_CREATE));
  QV_TRY(check_file_identity());
  return detail::PooledConnection(locks_->pool, detail::PoolEntry{std::move(connection), {}});
}

sqlite::SqlResult<AppDatabaseConnection::StatementLease> AppDatabaseConnection::cached_statement(std::string_view sql) {
  auto& statements = connection_.entry().statements;
  for (auto& cached : statements) {
    if (cached.sql == sql) return StatementLease(*cached.statement);
  }
  auto prepared = connection_.get().prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // A bounded cache: past its size it starts over rather than grow without end.
  if (statements.size() >= detail::PoolEntry::kStatementCapacity) statements.clear();
  statements.push_back({std::string(sql), std::make_unique<sqlite::Statement>(std::move(*prepared))});
  return StatementLease(*statements.back().statement);
}

Result<AppDatabaseConnection> AppDatabase::connection() const {
  std::shared_lock lifecycle(locks_->lifecycle);
  QV_TRY(check_file_identity());
  auto connection = QV_TRY(pooled_connection());
  return AppDatabaseConnection(std::move(lifecycle), std::move(connection));
}

Result<detail::AppDatabaseWriteSession> AppDatabase::open_write_session() const {
  std::shared_lock lifecycle(locks_->lifecycle);
  std::unique_lock write(locks_->write);
  QV_TRY(check_file_identity());
  auto connection = QV_TRY(pooled_connection());
  return detail::AppDatabaseWriteSession{std::move(lifecycle), std::move(write), std::move(connection)};
}

}  // namespace qv::shared
