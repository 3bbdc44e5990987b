/*
 * Exercises the SQLite wrapper against real database files, each in its own temporary directory.
 * Values are bound by position and read back by column index, failures are checked down to
 * SQLite's codes and messages, and transactions are observed through row counts and the autocommit
 * flag. Calls return an expected-like result, so a test either asserts on it first or dereferences
 * it where failure would be a setup error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <limits>

#include "shared/infrastructure/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared::sqlite {
namespace {

using ::testing::HasSubstr;

// Turns a failed open into an exception, which ends the calling test with the message, so tests
// can hold a plain Connection. The explicit move is needed because the dereferenced result is an
// lvalue.
Connection open_test_connection(const std::filesystem::path& path) {
  auto connection = Connection::open(path, Connection::default_open_flags());
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

TEST(SqliteWrapperTest, ValuesRoundTripThroughPositionalParameters) {
  test::TempDir dir;
  auto connection = open_test_connection(dir / "values.db");
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE v (a, b, c, d, e, f, g, h, i)").has_value());
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would stop at "a".
  const std::string with_nul("a\0b", 3);
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  // The columns have no declared type, so SQLite applies no affinity conversion and each value
  // keeps the storage class it was bound with.
  auto inserted = connection.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                     std::numeric_limits<std::int64_t>::min(), 7, 2.5, with_nul, "", std::nullopt,
                                     std::optional<std::string>("caf\xC3\xA9"), true, Blob{bytes});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(*inserted, 1);
  EXPECT_EQ(connection.last_insert_rowid(), 1);

  // Column indexes start at 0 while parameters start at ?1, so typeof(e), the tenth result column,
  // is read as index 9.
  auto statement = *connection.prepare("SELECT a, b, c, d, e, f, g, h, i, typeof(e) FROM v");
  // A step yields true when a row is ready and false once the rows are used up, as the last step
  // of this query shows.
  ASSERT_TRUE(*statement.step());
  EXPECT_EQ(statement.column_count(), 10);
  EXPECT_EQ(statement.column_name(3), "d");
  EXPECT_EQ(statement.column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(statement.column_optional_int64(1), 7);
  EXPECT_EQ(statement.column_double(2), 2.5);
  EXPECT_EQ(statement.column_text(3), with_nul);
  EXPECT_EQ(statement.column_optional_text(4), std::optional<std::string>(""));
  EXPECT_EQ(statement.column_text(9), "text");  // an empty text is not NULL
  EXPECT_TRUE(statement.column_is_null(5));
  EXPECT_EQ(statement.column_optional_text(5), std::nullopt);
  EXPECT_EQ(statement.column_optional_double(5), std::nullopt);
  EXPECT_EQ(statement.column_text(6), "caf\xC3\xA9");
  EXPECT_TRUE(statement.column_bool(7));
  EXPECT_EQ(statement.column_blob(8), std::vector<std::byte>(std::begin(bytes), std::end(bytes)));
  EXPECT_FALSE(*statement.step());

  // A statement runs again after reset, with new bindings.
  auto lookup = *connection.prepare("SELECT count(*) FROM v WHERE b = ?1");
  for (const auto& [value, count] : {std::pair{7, 1}, std::pair{8, 0}}) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to precede bind_all. The stored b is 7, hence a count of 1 for 7 and 0 for 8.
    lookup.reset();
    ASSERT_TRUE(lookup.bind_all(value).has_value());
    ASSERT_TRUE(*lookup.step());
    EXPECT_EQ(lookup.column_int64(0), count);
  }
}

TEST(SqliteWrapperTest, FailuresCarrySqliteCodesAndMessages) {
  test::TempDir dir;
  auto connection = open_test_connection(dir / "errors.db");
  auto syntax = connection.prepare("SELEKT 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_THAT(syntax.error().message, HasSubstr("syntax error"));

  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);"));
  auto duplicate = connection.execute("INSERT INTO t VALUES (?1)", 1);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().is_constraint());
  // The extended code tells a primary key clash from other constraint failures, although the
  // message text says UNIQUE for both.
  EXPECT_EQ(duplicate.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.id");

  // Row 2 is new and valid, so the reported error has to come from the second statement of the
  // batch.
  auto batch = connection.execute_batch("INSERT INTO t VALUES (2); INSERT INTO missing VALUES (1);");
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message, "no such table: missing");

  EXPECT_EQ(to_domain_error("failed to insert", duplicate.error()),
            DomainError::infrastructure("failed to insert: UNIQUE constraint failed: t.id"));
  // This moves from duplicate, so it must stay after the last read of its error. The trailing
  // argument fills the placeholder, giving "failed to insert row 1" ahead of the SQLite message.
  const std::expected<std::int64_t, DomainError> in_context =
      with_context(std::move(duplicate), "failed to insert row {}", 1);
  EXPECT_EQ(in_context.error().message(), "failed to insert row 1: UNIQUE constraint failed: t.id");

  // SQLite's C interface reads a path up to the first NUL, so passing this one on would open "x"
  // instead. The wrapper has to reject it.
  std::string with_nul = (dir / "x").string();
  with_nul.push_back('\0');
  EXPECT_FALSE(Connection::open(with_nul, Connection::default_open_flags()).has_value());
}

TEST(SqliteWrapperTest, TransactionGuardRollsBackUnlessCommitted) {
  test::TempDir dir;
  auto connection = open_test_connection(dir / "tx.db");
  ASSERT_TRUE(
      connection.execute_batch("PRAGMA foreign_keys = ON; CREATE TABLE p (id INTEGER PRIMARY KEY); "
                               "CREATE TABLE c (p INTEGER REFERENCES p(id));"));
  // Adds the rows of both tables, so one number shows whether a write to either survived.
  const auto count = [&] {
    auto statement = *connection.prepare("SELECT (SELECT count(*) FROM p) + (SELECT count(*) FROM c)");
    (void)statement.step();
    return statement.column_int64(0);
  };
  {
    // The guard leaves its block without a commit, so its destruction has to undo the insert and
    // return the connection to autocommit.
    auto transaction = *Transaction::begin(connection);
    ASSERT_TRUE(connection.execute("INSERT INTO p VALUES (1)").has_value());
    EXPECT_FALSE(connection.is_autocommit());
  }
  EXPECT_TRUE(connection.is_autocommit());
  EXPECT_EQ(count(), 0);

  {
    auto transaction = *Transaction::begin(connection, TransactionBehavior::Deferred);
    ASSERT_TRUE(connection.execute("INSERT INTO p VALUES (1)").has_value());
    ASSERT_TRUE(transaction.commit().has_value());
  }
  EXPECT_EQ(count(), 1);

  // A COMMIT refused by a deferred foreign key leaves nothing open and nothing written.
  {
    auto transaction = *Transaction::begin(connection);
    ASSERT_TRUE(connection.execute_batch("PRAGMA defer_foreign_keys = ON; INSERT INTO c VALUES (99);"));
    auto committed = transaction.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message, "FOREIGN KEY constraint failed");
  }
  // SQLite keeps a transaction open when COMMIT fails on a deferred key, so autocommit here proves
  // that a rollback followed. The count stays at the single parent row committed earlier.
  EXPECT_TRUE(connection.is_autocommit());
  EXPECT_EQ(count(), 1);

  // An immediate transaction waits for another writer only as long as the busy timeout.
  auto other = open_test_connection(dir / "tx.db");
  ASSERT_TRUE(other.set_busy_timeout(0).has_value());
  // Must stay alive until the second begin has been tried, because it holds the write lock that
  // begin runs into. With a timeout of 0 the refusal comes at once.
  auto holding = *Transaction::begin(connection);
  auto refused = Transaction::begin(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_busy());
}

}  // namespace
}  // namespace qv::shared::sqlite
