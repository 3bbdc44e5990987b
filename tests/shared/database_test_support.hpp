#pragma once

// Helpers for the workspace database tests: raw connections, the schema dump
// compared with the golden file, and databases of older shapes built from the
// real migrations.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/migrations.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::shared::test_support {

// A configured connection (foreign keys on, WAL) opened without any schema work.
inline sqlite::Connection raw_connection(const std::filesystem::path& path) {
  auto connection = AppDatabase::open_connection(path);
  if (!connection) throw std::runtime_error(connection.error().message());
  return std::move(*connection);
}

inline void exec(sqlite::Connection& connection, std::string_view sql) {
  auto done = connection.execute_batch(sql);
  if (!done) throw std::runtime_error("sql failed: " + done.error().message + "\n" + std::string(sql));
}

// The rows of a query, each row's columns joined by "|" (NULL as "NULL").
inline std::vector<std::string> query_rows(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error("prepare failed: " + statement.error().message);
  std::vector<std::string> rows;
  while (true) {
    auto row = statement->step();
    if (!row) throw std::runtime_error("step failed: " + row.error().message);
    if (!*row) break;
    std::string text;
    for (int column = 0; column < statement->column_count(); ++column) {
      if (column > 0) text += "|";
      text += statement->column_is_null(column) ? std::string("NULL") : statement->column_text(column);
    }
    rows.push_back(std::move(text));
  }
  return rows;
}

inline std::string query_one(sqlite::Connection& connection, std::string_view sql) {
  const auto rows = query_rows(connection, sql);
  if (rows.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
  return rows.front();
}

// Every schema object with its stored SQL, in a stable order.
inline std::string schema_dump(sqlite::Connection& connection) {
  std::string dump;
  for (const auto& row : query_rows(connection,
                                    "SELECT type || ' ' || name || ' on ' || tbl_name, coalesce(sql, '(none)') "
                                    "FROM sqlite_master ORDER BY type, name")) {
    const auto bar = row.find('|');
    dump += "-- " + row.substr(0, bar) + "\n" + row.substr(bar + 1) + "\n\n";
  }
  return dump;
}

inline std::vector<std::string> table_columns(sqlite::Connection& connection, std::string_view table) {
  return query_rows(connection, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
}

// The built-in migrations up to and including the version.
inline migrations::Runner runner_up_to(std::int64_t last_version) {
  std::vector<migrations::Migration> selected;
  for (const auto& embedded : migrations::embedded_migrations()) {
    auto migration = migrations::parse_migration(embedded);
    if (migration && migration->version <= last_version) selected.push_back(*migration);
  }
  return migrations::Runner(std::move(selected));
}

// Brings a new file to the schema of that version with the real migrations, as an older build would have.
inline void migrate_up_to(const std::filesystem::path& path, std::int64_t last_version) {
  auto connection = raw_connection(path);
  exec(connection, "PRAGMA foreign_keys = OFF;");
  auto applied = runner_up_to(last_version).run(connection);
  if (!applied) throw std::runtime_error("migration failed: " + applied.error());
}

inline void record_history(sqlite::Connection& connection, std::int64_t version, std::string_view name,
                           std::string_view checksum) {
  auto inserted = connection.execute("INSERT INTO " + std::string(migrations::kHistoryTable) +
                                         " (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)",
                                     version, name, "2024-01-01T00:00:00+00:00", checksum);
  if (!inserted) throw std::runtime_error("history insert failed: " + inserted.error().message);
}

template <class T>
T expect_ok(Result<T> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace qv::shared::test_support
