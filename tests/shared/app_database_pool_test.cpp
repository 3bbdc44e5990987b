/*
 * Checks what the connection pool of AppDatabase hands out after a connection has been used: an
 * open transaction is rolled back, cached statements can be run again, and the case folding
 * function is present on pooled and separately opened connections.
 */
#include <gtest/gtest.h>

#include "database_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

using test_support::query_rows;

// The database is optional because it is only created in SetUp, where a failed ASSERT can stop the
// test.
class AppDatabasePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = AppDatabase::initialize(dir_ / "quorvellin.db");
    ASSERT_TRUE(database.has_value()) << database.error().message();
    database_.emplace(std::move(*database));
  }
  test::TempDir dir_;
  std::optional<AppDatabase> database_;
};

TEST_F(AppDatabasePoolTest, AConnectionLeftInsideATransactionComesBackRolledBack) {
  sqlite3* first = nullptr;
  {
    // Leaving this block returns the connection to the pool with its transaction still open.
    auto connection = database_->connection().value();
    first = connection->raw();
    ASSERT_TRUE(connection->execute_batch("BEGIN IMMEDIATE; UPDATE core_registry SET budget_tokens = 1;"));
  }
  auto again = database_->connection().value();
  EXPECT_EQ(again->raw(), first);  // the same connection, reused
  EXPECT_TRUE(again->is_autocommit());
  // The value 8000 is the one from before the update, so the write was undone.
  EXPECT_EQ(query_rows(again.get(), "SELECT budget_tokens FROM core_registry"), std::vector<std::string>{"8000"});
  // Another connection can write: nothing holds the write lock.
  EXPECT_TRUE(database_->with_transaction([](sqlite::Connection& c) -> Result<void> {
    return sqlite::with_context(c.execute_batch("UPDATE core_registry SET budget_tokens = 2"), "update");
  }));
}

TEST_F(AppDatabasePoolTest, CachedStatementsAreResetAndEveryConnectionFoldsCase) {
  for (int round = 0; round < 3; ++round) {
    auto connection = database_->connection().value();
    auto statement = connection.cached_statement("SELECT qv_casefold(?1), qv_casefold(NULL) IS NULL").value();
    // Binding again in later rounds works only if the statement was reset. Folding turns ß into
    // ss, so both spellings match.
    ASSERT_TRUE(statement->bind(1, std::string_view("STRASSE Straße ÄÖ")));
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(statement->column_text(0), "strasse strasse äö");
    EXPECT_TRUE(statement->column_bool(1));
  }
  // A fresh connection outside the pool has the function too.
  auto raw = AppDatabase::open_connection(dir_ / "quorvellin.db").value();
  EXPECT_EQ(query_rows(raw, "SELECT qv_casefold('ΣΊΣΥΦΟΣ') = qv_casefold('σίσυφος')"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qv::shared
