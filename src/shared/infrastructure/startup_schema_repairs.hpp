#pragma once

// Schema work that `AppDatabase::initialize` runs on its schema connection after
// the migrations: the foreign-key switch, the foreign-key check and three
// idempotent repairs that bring databases written by earlier builds to the
// current shape. Every function returns a DomainError::Infrastructure whose
// text ends with SQLite's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::shared {

// One row of SQLite's foreign-key check.
struct ForeignKeyViolation {
  std::string table;                  // the table holding the bad row
  std::optional<std::int64_t> rowid;  // absent for a table without rowid
  std::string parent;                 // the table the key should point to
  std::int64_t fkid = 0;              // index of the foreign key in the table's definition

  // "{table} rowid={rowid or NULL} parent={parent} fkid={fkid}".
  std::string describe() const;
};

// The body page given to legacy handoffs that were stored without one.
inline constexpr std::string_view kLegacyRevisionHandoffPlaceholderBody =
    "## Definition\nLegacy revision request handoff body unavailable.\n";

// "PRAGMA foreign_keys = ON;" or "= OFF;".
Result<void> set_sqlite_foreign_keys(sqlite::Connection& connection, bool enabled);

Result<bool> sqlite_table_exists(sqlite::Connection& connection, std::string_view table);

// Column names in table order.
Result<std::vector<std::string>> sqlite_table_columns(sqlite::Connection& connection, std::string_view table);

// Fails with "sqlite foreign_key_check failed after migrations: …" describing at
// most five violations; it only reports and never deletes a row.
Result<void> validate_sqlite_foreign_keys(sqlite::Connection& connection);

// Adds and back-fills data_sources.pipeline_policy_state when missing (in one
// transaction), ensures note_folder_policies and re-creates idx_data_sources_unprocessed.
Result<void> repair_data_source_policy_schema(sqlite::Connection& connection);

// Brings revision-request tables of earlier builds to the current shape: the
// pending-handoff column and index, the open-threads index that covers 'failed',
// and a handoff body column back-filled with the placeholder page (threads
// waiting on such a handoff become 'failed'). The handoff column, its back-fill
// and the detach of waiting threads commit together.
Result<void> repair_legacy_revision_request_schema(sqlite::Connection& connection);

// Re-creates the three read-model views in one immediate transaction when their tables exist.
Result<void> repair_knowledge_read_model_views(sqlite::Connection& connection);

}  // namespace qv::shared
