/*
 * Tests AppDatabase on real SQLite files: creating and migrating the schema, transactions,
 * concurrent use, the foreign key check at start and the refusal of a file that was swapped or
 * deleted. Tests go through initialize to get a handle and then use its connections or
 * with_transaction. A raw connection serves to look at the file from outside or to plant bad rows
 * that a normal handle would reject. Several tests depend on when a handle is destroyed, because
 * state tied to a file lasts as long as a handle on it lives; their inner blocks are therefore
 * part of the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "shared/database_test_support.hpp"
#include "shared/domain/domain_error.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/migrations.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

using test_support::exec;
using test_support::expect_ok;
using test_support::query_one;
using test_support::query_rows;
using test_support::raw_connection;
using test_support::schema_dump;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The expected schema dump, kept as a data file. Run the tests with QV_UPDATE_GOLDEN set to
// replace it after an intended schema change.
const std::filesystem::path kGoldenSchema = std::filesystem::path(QV_SHARED_TEST_DATA_DIR) / "workspace_schema.golden";

// Joins the migration history into one text. It includes the time of application and the checksum,
// so a migration that was run or recorded again would show up as a difference.
std::string history_rows(sqlite::Connection& connection) {
  std::string text;
  for (const auto& row : query_rows(connection, "SELECT version, name, applied_on, checksum FROM " +
                                                    std::string(migrations::kHistoryTable) + " ORDER BY version")) {
    text += row + "\n";
  }
  return text;
}

// Describes a fresh database completely: connection settings, schema, migration history and the
// single seeded registry row.
TEST(AppDatabaseTest, NewDatabaseHasTheGoldenSchemaInWalModeWithForeignKeysOn) {
  test::TempDir dir;
  const auto path = dir / "workspace" / ".system" / "quorvellin.db";  // parents do not exist yet
  auto database = expect_ok(AppDatabase::initialize(path));
  EXPECT_EQ(database.path(), path);
  ASSERT_TRUE(std::filesystem::exists(path));

  auto connection = expect_ok(database.connection());
  // WAL mode is stored in the file, but foreign_keys and busy_timeout belong to each connection,
  // so they have to be checked on one obtained from the handle.
  EXPECT_EQ(query_one(*connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_one(*connection, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_one(*connection, "PRAGMA busy_timeout"), "5000");

  const std::string dump = schema_dump(*connection);
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of this statement, so the comparison below already
    // reads the new text and passes.
    std::ofstream(kGoldenSchema, std::ios::binary) << dump;
  }
  EXPECT_EQ(dump, test::read_file(kGoldenSchema)) << "set QV_UPDATE_GOLDEN=1 to rewrite " << kGoldenSchema;

  std::vector<std::string> expected_history;
  for (const auto& embedded : migrations::embedded_migrations()) {
    const auto migration = *migrations::parse_migration(embedded);
    expected_history.push_back(std::to_string(migration.version) + "|" + migration.name);
  }
  // There are 29 migrations although the last is number 30, so one version number is skipped. A
  // new migration changes this count and the last name below.
  ASSERT_EQ(expected_history.size(), 29u);
  EXPECT_EQ(expected_history.front(), "1|create_data_sources");
  EXPECT_EQ(expected_history.back(), "30|add_base_page_to_revision_request_handoffs");
  EXPECT_EQ(query_rows(*connection, "SELECT version || '|' || name FROM " + std::string(migrations::kHistoryTable) +
                                        " ORDER BY version"),
            expected_history);
  const auto applied_on = query_rows(*connection, "SELECT applied_on FROM " + std::string(migrations::kHistoryTable));
  // The exact time is unknown, so it is enough that the project's own parser accepts it.
  for (const auto& text : applied_on) EXPECT_TRUE(parse_timestamp(text).has_value()) << text;

  const auto registry = query_rows(*connection, "SELECT id, budget_tokens, used_tokens, updated_at FROM core_registry");
  ASSERT_EQ(registry.size(), 1u);
  // One row with id 1, a budget of 8000 and nothing used. The time must be in whole seconds and
  // end in Z.
  EXPECT_TRUE(std::regex_match(registry[0], std::regex(R"(1\|8000\|0\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << registry[0];
}

// Opening an existing file must not migrate again, alter the schema or touch stored rows, whether
// or not another handle is open.
TEST(AppDatabaseTest, ReopeningChangesNothing) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  std::string schema_before;
  std::string history_before;
  {
    auto database = expect_ok(AppDatabase::initialize(path));
    auto connection = expect_ok(database.connection());
    // A row of real data, so that the test would also notice a reopening that rebuilt the tables
    // and lost their content.
    exec(*connection,
         "INSERT INTO data_sources (source_id, source_type, content_hash, created_at, updated_at, pipeline_policy, "
         "pipeline_policy_state) VALUES ('s1', 'JournalEntry', 'h', 't', 't', 'MemoOnly', 'MemoOnly')");
    schema_before = schema_dump(*connection);
    history_before = history_rows(*connection);
  }
  // A second handle while the first is still in use, then a third after both are gone.
  auto first = expect_ok(AppDatabase::initialize(path));
  // Keeps a connection of the first handle checked out while the second handle initializes on the
  // same file.
  auto held = expect_ok(first.connection());
  auto second = expect_ok(AppDatabase::initialize(path));
  auto connection = expect_ok(second.connection());
  EXPECT_EQ(schema_dump(*connection), schema_before);
  EXPECT_EQ(history_rows(*connection), history_before);
  EXPECT_EQ(query_one(*connection, "SELECT source_id, pipeline_policy, pipeline_policy_state FROM data_sources"),
            "s1|MemoOnly|MemoOnly");
}

// Each failure must come back as an infrastructure error with the path in it, not as an exception.
// Only the start of the message is compared, since the rest can be the system's own wording.
TEST(AppDatabaseTest, InitializeFailsOnPathsThatCannotHoldADatabase) {
  test::TempDir dir;
  test::write_file(dir / "a-file", "not a directory");
  std::filesystem::create_directories(dir / "a-directory");
  std::string with_nul = (dir / "nul").string();
  // push_back puts a real zero byte inside the string. SQLite takes C strings and would stop
  // reading there, which would open a different path from the one requested.
  with_nul.push_back('\0');
  with_nul += "x.db";

  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"parent is a file", dir / "a-file" / "sub" / "quorvellin.db",
       "failed to create database directory " + (dir / "a-file" / "sub").string() + ": "},
      {"path is a directory", dir / "a-directory",
       "failed to open database " + (dir / "a-directory").string() + ": unable to open database file"},
      {"path holds a NUL", std::filesystem::path(with_nul), "failed to open database "},
  };
  for (const auto& c : cases) {
    auto database = AppDatabase::initialize(c.path);
    ASSERT_FALSE(database.has_value()) << c.name;
    EXPECT_TRUE(database.error().is_infrastructure()) << c.name;
    EXPECT_THAT(database.error().message(), StartsWith(c.message_start)) << c.name;
  }
}

// Gives each test a fresh database and two helpers. The number of annotations serves as the sign
// of whether a transaction was committed.
class AppDatabaseTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { database_.emplace(expect_ok(AppDatabase::initialize(dir_ / "quorvellin.db"))); }

  // Uses a separate connection from the handle, so it sees only committed rows, even when called
  // from inside an open transaction.
  std::string count_annotations() {
    auto connection = expect_ok(database_->connection());
    return query_one(*connection, "SELECT count(*) FROM annotations");
  }

  // The concept goes in first because the annotation refers to it by foreign key. Two writes also
  // let a rollback be seen to cover more than the last statement.
  static Result<void> insert_concept_and_annotation(sqlite::Connection& connection) {
    QV_TRY(sqlite::with_context(
        connection.execute(
            "INSERT INTO concepts (concept_id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't')"),
        "failed to insert concept"));
    QV_TRY(sqlite::with_context(
        connection.execute("INSERT INTO annotations (concept_id, text, created_at) VALUES ('c', 'note', 't')"),
        "failed to insert annotation"));
    return {};
  }

  test::TempDir dir_;
  std::optional<AppDatabase> database_;
};

TEST_F(AppDatabaseTransactionTest, SuccessfulOperationCommitsAndReturnsItsValue) {
  auto value = database_->with_transaction([](sqlite::Connection& connection) -> Result<int> {
    // Autocommit is off exactly while a transaction is open, so this shows that with_transaction
    // began one before calling the operation.
    EXPECT_FALSE(connection.is_autocommit());
    QV_TRY(insert_concept_and_annotation(connection));
    return 42;
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(count_annotations(), "1");
}

// Whatever makes the operation fail, the caller gets the first real cause and the database stays
// as it was. All cases share one database, so each also shows that the handle still works after
// the failure before it.
TEST_F(AppDatabaseTransactionTest, FailuresLeaveNoChange) {
  const DomainError own_error = DomainError::validation("the operation's own error");
  struct Case {
    std::string name;
    std::function<Result<void>(sqlite::Connection&)> operation;
    std::string expected_message;
  };
  const std::vector<Case> cases = {
      {"operation fails after writing",
       [&](sqlite::Connection& connection) -> Result<void> {
         QV_TRY(insert_concept_and_annotation(connection));
         return std::unexpected(own_error);
       },
       own_error.message()},
      {"operation rolls back itself, then fails",
       [&](sqlite::Connection& connection) -> Result<void> {
         QV_TRY(insert_concept_and_annotation(connection));
         // The transaction is already over when the error is returned. The caller must still get
         // the operation's own error, not a complaint that there was nothing left to roll back.
         exec(connection, "ROLLBACK");
         return std::unexpected(own_error);
       },
       own_error.message()},
      {"COMMIT fails on a deferred foreign key",
       [](sqlite::Connection& connection) -> Result<void> {
         // Deferring moves the check from the insert to the commit. The insert of an annotation
         // for a missing concept therefore succeeds, the operation returns success, and only
         // COMMIT fails. SQLite switches the setting off again when the transaction ends.
         exec(connection, "PRAGMA defer_foreign_keys = ON");
         QV_TRY(sqlite::with_context(
             connection.execute("INSERT INTO annotations (concept_id, text, created_at) VALUES ('missing', 'x', 't')"),
             "failed to insert annotation"));
         return {};
       },
       "failed to commit sqlite transaction: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto result = database_->with_transaction(c.operation);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.expected_message) << c.name;
    EXPECT_EQ(count_annotations(), "0") << c.name;
  }
}

// If the operation has ended the transaction, a further COMMIT would be an error in SQLite. Its
// value is returned as it is, and the rows it rolled back stay gone.
TEST_F(AppDatabaseTransactionTest, OperationThatEndsTheTransactionItselfIsNotCommittedAgain) {
  auto rolled_back = database_->with_transaction([](sqlite::Connection& connection) -> Result<std::string> {
    QV_TRY(insert_concept_and_annotation(connection));
    exec(connection, "ROLLBACK");
    return std::string("done");
  });
  ASSERT_TRUE(rolled_back.has_value()) << rolled_back.error().message();
  EXPECT_EQ(*rolled_back, "done");
  EXPECT_EQ(count_annotations(), "0");

  // with_write_locked_connection leaves transaction control to the operation.
  auto own = database_->with_write_locked_connection([](sqlite::Connection& connection) -> Result<bool> {
    // Expected to be true: the operation starts with no transaction open, so its own BEGIN
    // IMMEDIATE does not fail as a nested one.
    const bool autocommit = connection.is_autocommit();
    exec(connection, "BEGIN IMMEDIATE");
    QV_TRY(insert_concept_and_annotation(connection));
    exec(connection, "COMMIT");
    return autocommit;
  });
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(*own);
  EXPECT_EQ(count_annotations(), "1");
}

// In WAL mode readers do not wait for the writer. The count is 0 inside the transaction, although
// the row is already inserted there, and 1 after the commit.
TEST_F(AppDatabaseTransactionTest, ReadConnectionsWorkWhileAWriteTransactionIsOpen) {
  auto result = database_->with_transaction([&](sqlite::Connection& connection) -> Result<std::string> {
    QV_TRY(insert_concept_and_annotation(connection));
    // Another connection of the same handle reads the last committed state.
    return count_annotations();
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "0");
  EXPECT_EQ(count_annotations(), "1");
}

// Each writer reads the counter and writes it back incremented: under deferred
// transactions the second writer of a pair would fail at once with SQLITE_BUSY.
TEST(AppDatabaseConcurrencyTest, WritersOnSeveralHandlesAllSucceed) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  // Two handles on one file, so the writers cannot rely on a lock held inside a single handle.
  auto first = expect_ok(AppDatabase::initialize(path));
  auto second = expect_ok(AppDatabase::initialize(path));

  constexpr int kThreads = 4;
  constexpr int kIncrements = 25;
  std::atomic<int> failures{0};
  // One slot per thread, sized before any thread starts, so the threads can store their messages
  // without a lock.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even-numbered threads use the first handle and odd-numbered ones the second, which gives two
    // writers on each.
    const AppDatabase& database = t % 2 == 0 ? first : second;
    // The thread number is copied because the loop variable changes and then goes away while the
    // thread runs; the handle outlives the threads and is taken by reference.
    threads.emplace_back([&, t, &database = database] {
      for (int i = 0; i < kIncrements; ++i) {
        auto done = database.with_transaction([](sqlite::Connection& connection) -> Result<void> {
          auto statement = QV_TRY(sqlite::with_context(
              connection.prepare("SELECT used_tokens FROM core_registry WHERE id = 1"), "failed to read"));
          // The step moves to the row; a column may only be read after it.
          QV_TRY(sqlite::with_context(statement.step(), "failed to read"));
          const auto used = statement.column_int64(0);
          // Writes back a number computed from the earlier read. If another writer could get in
          // between the two, one increment would be lost and the final sum would be too low.
          QV_TRY(sqlite::with_context(
              connection.execute("UPDATE core_registry SET used_tokens = ?1 WHERE id = 1", used + 1),
              "failed to write"));
          return {};
        });
        if (!done) {
          ++failures;
          errors[t] = done.error().message();
          return;
        }
      }
    });
  }
  // A reader on each handle meanwhile.
  for (const AppDatabase* database : {&first, &second}) {
    for (int i = 0; i < 20; ++i) {
      // Reads run on the main thread while the writers are busy, and must succeed without being
      // turned away.
      auto connection = expect_ok(database->connection());
      EXPECT_FALSE(query_one(*connection, "SELECT used_tokens FROM core_registry").empty());
    }
  }
  // Joining comes first, because the error slots and the final count are only settled once the
  // threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);
  auto connection = expect_ok(first.connection());
  // Four threads with 25 increments each must give exactly 100, so no update was lost.
  EXPECT_EQ(query_one(*connection, "SELECT used_tokens FROM core_registry"), std::to_string(kThreads * kIncrements));
}

// Six threads race to create the directory, the file and the schema. Each must succeed, including
// those that arrive while another is migrating.
TEST(AppDatabaseConcurrencyTest, HandlesInitializedTogetherOnANewFileAllSucceed) {
  test::TempDir dir;
  const auto path = dir / "new" / "quorvellin.db";
  constexpr int kThreads = 6;
  std::vector<std::optional<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto database = AppDatabase::initialize(path);
      if (!database) errors[t] = database.error().message();
    });
  }
  // After the joins, an empty slot means that the thread's initialization succeeded.
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) EXPECT_FALSE(error.has_value()) << *error;
  auto connection = raw_connection(path);
  // 29 history rows from version 1 to 30 is the same as after a single initialization, so no
  // migration was recorded twice.
  EXPECT_EQ(query_one(connection,
                      "SELECT count(*), min(version), max(version) FROM " + std::string(migrations::kHistoryTable)),
            "29|1|30");
}

// Rows that point to a missing parent stop the database from opening, but are left in place for
// someone to inspect or repair.
TEST(AppDatabaseForeignKeyCheckTest, DanglingRowsFailInitializationAndAreKept) {
  struct Case {
    int dangling_rows;
    std::string expected_message;
  };
  // The message names at most five rows: with six dangling rows, the sixth is not listed.
  const std::vector<Case> cases = {
      {1, "sqlite foreign_key_check failed after migrations: annotations rowid=1 parent=concepts fkid=0"},
      {6,
       "sqlite foreign_key_check failed after migrations: annotations rowid=1 parent=concepts fkid=0, annotations "
       "rowid=2 parent=concepts fkid=0, annotations rowid=3 parent=concepts fkid=0, annotations rowid=4 "
       "parent=concepts fkid=0, annotations rowid=5 parent=concepts fkid=0"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir / "quorvellin.db";
    // The returned handle is a temporary that dies at the end of this statement. A handle kept
    // alive would let the later initialization skip the check, as the next test shows.
    expect_ok(AppDatabase::initialize(path));
    {
      auto connection = raw_connection(path);
      // The setting applies to this connection only and lets the inserts through; connections from
      // a handle enforce foreign keys.
      exec(connection, "PRAGMA foreign_keys = OFF");
      for (int i = 0; i < c.dangling_rows; ++i) {
        exec(connection, "INSERT INTO annotations (concept_id, text, created_at) VALUES ('gone', 'x', 't')");
      }
    }
    auto reopened = AppDatabase::initialize(path);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error(), DomainError::infrastructure(c.expected_message));
    auto connection = raw_connection(path);
    EXPECT_EQ(query_one(connection, "SELECT count(*) FROM annotations"), std::to_string(c.dangling_rows));
  }
}

// The check reads the whole file, so it is skipped while a handle that passed it is alive. The
// price, shown here, is that rows damaged meanwhile go unnoticed until a later start.
TEST(AppDatabaseForeignKeyCheckTest, RunsOncePerFileWhileAHandleThatPassedItLives) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  auto registered = expect_ok(AppDatabase::initialize(path));
  {
    auto connection = raw_connection(path);
    exec(connection, "PRAGMA foreign_keys = OFF");
    exec(connection, "INSERT INTO annotations (concept_id, text, created_at) VALUES ('gone', 'x', 't')");
  }
  // A worker's handle on the file the registered handle already checked does
  // not read the whole file again.
  EXPECT_TRUE(AppDatabase::initialize(path).has_value());

  // Once no handle that passed the check is left, the next one checks again.
  {
    // Moving the handle into a local of this block destroys it at the closing brace, which ends
    // its claim on the file.
    [[maybe_unused]] auto dropped = std::move(registered);
  }
  auto reopened = AppDatabase::initialize(path);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error(),
            DomainError::infrastructure(
                "sqlite foreign_key_check failed after migrations: annotations rowid=1 parent=concepts fkid=0"));
}

// The file is deleted (rm .system/quorvellin.db*) or replaced (a backup copied
// over it) while handles are open: every use of such a handle fails with the
// reason, and no second database is started at the path while one lives.
TEST(AppDatabaseFileTest, AFileDeletedOrReplacedUnderTheHandlesIsRefusedAndNoSecondOneIsMade) {
  struct Case {
    const char* label;
    bool replaced;
  };
  // Both cases matter: after a deletion the path is empty, while after a replacement a valid
  // database is there, only not the one the handle opened.
  for (const Case& c : {Case{"deleted", false}, Case{"replaced by a copy", true}}) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    const auto path = dir / ".system/quorvellin.db";
    auto database = expect_ok(AppDatabase::initialize(path));
    // Makes one small write through the handle, used before the file changes and again afterwards.
    const auto insert = [&](std::string_view id) {
      return database.with_transaction([&](MutableAppDatabaseConnection& connection) -> Result<void> {
        QV_TRY(sqlite::with_context(
            connection.execute("INSERT INTO concepts (concept_id, name, level, created_at, updated_at) "
                               "VALUES (?1, ?1, 'Idea', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                               id),
            "failed to insert concept"));
        return {};
      });
    };
    ASSERT_TRUE(insert("before").has_value());
    {
      // Taken and given back at once, so that an idle connection to the old file waits in the
      // pool. The later read must not simply be served from it.
      auto warm = expect_ok(database.connection());
    }  // a pooled connection on the file

    if (c.replaced) {
      test::TempDir elsewhere;
      {
        // Closed at the end of the block before copying, so that the content is in the main file
        // and not partly in a WAL file left behind.
        auto backup = expect_ok(AppDatabase::initialize(elsewhere / "backup.db"));
      }
      std::filesystem::copy_file(elsewhere / "backup.db", dir / ".system/incoming.db");
      // Renaming puts a different file under the same name. Copying directly over the path would
      // have kept the old file and only changed its content.
      std::filesystem::rename(dir / ".system/incoming.db", path);
    } else {
      // The WAL and shared memory files go too, as with the wildcard in the command above.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    }

    const std::string gone = "the database file '" + path.string() +
                             "' was deleted or replaced while the program was running; restart the program";
    auto read = database.connection();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), DomainError::infrastructure(gone));
    EXPECT_EQ(sanitize_domain_error(read.error()), "database.file_gone");
    auto written = insert("after");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), DomainError::infrastructure(gone));
    // Opening anew must fail as well while the old handle lives, otherwise the program would work
    // on two databases at once.
    auto second = AppDatabase::initialize(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), DomainError::infrastructure(gone));
    // After a deletion, none of the three attempts may have created a new file; after a
    // replacement, the new file must still be there.
    EXPECT_EQ(std::filesystem::exists(path), c.replaced);

    // Once the old handle is gone (the program restarted), the path opens again.
    {
      [[maybe_unused]] auto dropped = std::move(database);
    }
    auto reopened = AppDatabase::initialize(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    auto connection = expect_ok(reopened->connection());
    // The refused write must not turn up in the database that now stands at the path.
    EXPECT_EQ(query_one(*connection, "SELECT COUNT(*) FROM concepts WHERE concept_id = 'after'"), "0");
  }
}

}  // namespace
}  // namespace qv::shared
