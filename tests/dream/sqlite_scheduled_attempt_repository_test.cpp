/*
 * Checks that the scheduled-attempt state survives a round trip through a real SQLite file in a
 * temporary directory. The tests load and record through the repository, and use exec() to write
 * rows that the repository would not write itself. The state is a single row: the first load or
 * record creates it, and later records replace the attempt but keep the initial time.
 */
#include <gtest/gtest.h>

#include "dream/infrastructure/sqlite_scheduled_attempt_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace qv::dream {
namespace {

using shared::Timestamp;

Timestamp at(const char* text) {
  return Timestamp::parse_rfc3339(text).value();
}

class SqliteAttemptRepositoryTest : public ::testing::Test {
 protected:
  // Opens its own connection to the same file. AppDatabase::initialize comes first so that the
  // table exists even when no repository call has been made.
  void exec(const char* sql) {
    auto database = shared::AppDatabase::initialize(file).value();
    auto connection = database.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql).has_value());
  }

  // The order matters: file is built from dir, and repository from file.
  test::TempDir dir;
  std::filesystem::path file = dir / "quorvellin.db";
  SqliteDreamScheduledAttemptRepository repository{file};
};

TEST_F(SqliteAttemptRepositoryTest, InitializesOnceAndRecordsOutcomes) {
  const auto t1 = at("2026-01-15T09:00:00Z");
  const DreamScheduledAttemptState fresh{t1, std::nullopt, std::nullopt};
  EXPECT_EQ(repository.load_or_initialize(t1).value(), fresh);
  // A later time must not replace the stored one: the argument counts only when there is no row
  // yet.
  EXPECT_EQ(repository.load_or_initialize(at("2026-02-01T00:00:00Z")).value(), fresh);

  // The half second checks that fractions are kept in storage.
  const auto t2 = at("2026-01-16T03:00:00.5Z");
  ASSERT_TRUE(repository.record_attempt(t2, DreamLastResult::succeeded()).has_value());
  EXPECT_EQ(repository.load_or_initialize(t1).value(),
            (DreamScheduledAttemptState{t1, t2, DreamLastResult::succeeded()}));

  const auto failed = DreamLastResult::failed("infrastructure error: provider down");
  ASSERT_TRUE(repository.record_attempt(t2, failed).has_value());
  EXPECT_EQ(repository.load_or_initialize(t1).value(), (DreamScheduledAttemptState{t1, t2, failed}));
}

TEST_F(SqliteAttemptRepositoryTest, RecordingWithoutARowCreatesIt) {
  const auto t = at("2026-01-16T03:00:00Z");
  ASSERT_TRUE(repository.record_attempt(t, DreamLastResult::succeeded()).has_value());
  // With no row to update, the attempt's time also becomes the initial time, so t appears twice.
  EXPECT_EQ(repository.load_or_initialize(at("2027-01-01T00:00:00Z")).value(),
            (DreamScheduledAttemptState{t, t, DreamLastResult::succeeded()}));
}

TEST_F(SqliteAttemptRepositoryTest, ReadsOlderTimesAndRefusesRowsTheChecksWouldNotAllow) {
  exec(
      "INSERT INTO dream_scheduled_attempt_state VALUES (1, '2026-01-15 09:00:00', '2026-01-16 03:00:00', "
      "'succeeded', NULL, '2026-01-16 03:00:00')");
  // Times with a space and no zone are read as UTC.
  EXPECT_EQ(repository.load_or_initialize(Timestamp::now()).value(),
            (DreamScheduledAttemptState{at("2026-01-15T09:00:00Z"), at("2026-01-16T03:00:00Z"),
                                        DreamLastResult::succeeded()}));

  // The table's own checks already refuse these shapes; without them the reader must.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE dream_scheduled_attempt_state SET last_error_message = 'x'");
  // A succeeded row with an error message contradicts itself, so the load fails instead of picking
  // one side.
  auto load = repository.load_or_initialize(Timestamp::now());
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().display(), "infrastructure error: invalid dream scheduled attempt state row");
}

}  // namespace
}  // namespace qv::dream
