/*
 * Gives each test its own database file in a temporary directory, with the session and log
 * repositories built on that one database. Tests write through a repository or through raw SQL,
 * then read back with `rows` or `count`, which ask the database for a connection on each call.
 */
#pragma once

// A workspace database for the store tests, with raw SQL helpers and faults
// injected as triggers that abort one kind of statement.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue/domain/conversation_records.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"

namespace qv::dialogue::test {

inline shared::Timestamp at_seconds(std::int64_t seconds) {
  return shared::Timestamp::from_unix_seconds(seconds);
}

class DialogueDatabase : public ::testing::Test {
 protected:
  static shared::AppDatabase open(const qv::test::TempDir& dir) {
    return shared::AppDatabase::initialize(dir / ".system" / "quorvellin.db").value();
  }
  const shared::AppDatabase& database() const { return database_; }

  void exec(const std::string& sql) const {
    auto connection = database().connection().value();
    // A failed ASSERT returns from this helper only; the test is marked as failed but goes on with
    // its next line.
    ASSERT_TRUE(connection->execute_batch(sql)) << sql;
  }
  // Joins the columns of a row with "|" and writes a null as NULL, so (1, null, 'x') becomes
  // "1|NULL|x". A stored text "NULL" looks the same as a null.
  std::vector<std::string> rows(const std::string& sql) const {
    auto connection = database().connection().value();
    auto statement = connection->prepare(sql).value();
    std::vector<std::string> out;
    while (statement.step().value()) {
      std::string row;
      for (int i = 0; i < statement.column_count(); ++i) {
        if (i > 0) row += "|";
        row += statement.column_is_null(i) ? "NULL" : statement.column_text(i);
      }
      out.push_back(row);
    }
    return out;
  }
  std::string count(const std::string& table) const { return rows("SELECT COUNT(*) FROM " + table)[0]; }
  // Makes every statement of the kind on the table fail until the trigger is dropped.
  void inject_failure(const std::string& name, const std::string& event_and_table) const {
    // The trigger runs once per affected row, so an UPDATE or DELETE that matches no row still
    // succeeds.
    exec("CREATE TRIGGER " + name + " BEFORE " + event_and_table + " BEGIN SELECT RAISE(ABORT, 'injected " + name +
         "'); END;");
  }

  ConversationSessionRecord session(const std::string& id, std::int64_t updated = 10,
                                    std::optional<std::string> title = "Chat") const {
    return ConversationSessionRecord{id, std::move(title), {}, -1, at_seconds(1), at_seconds(updated)};
  }
  ExchangeRecord exchange(const std::string& session_id, std::int64_t index, std::string query = "q",
                          std::string answer = "a") const {
    return ExchangeRecord{std::nullopt,           session_id, index, std::move(query), std::move(answer), {},
                          at_seconds(100 + index)};
  }
  void add_concept(const std::string& id) const {
    exec("INSERT INTO concepts (concept_id, name, surprise, created_at, updated_at) VALUES ('" + id + "', 'Name " + id +
         "', 'Medium', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  // The order of these members matters: each is built from the one before, and destruction runs
  // backwards, so the database goes before its directory.
  qv::test::TempDir dir_;
  shared::AppDatabase database_ = open(dir_);
  SqliteSessionRepository sessions_{database_};
  SqliteConversationLogRepository logs_{database_, ingest::save_with_connection};
};

}  // namespace qv::dialogue::test
