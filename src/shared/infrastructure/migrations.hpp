#pragma once

// The numbered schema migrations of the workspace database and the runner that
// applies them.
//
// Each migration is recorded in the history table `kHistoryTable` (version,
// name, applied_on as RFC 3339 UTC text, checksum as the SHA-256 of the SQL
// text) in the same transaction that applies it, so a failed migration leaves
// neither its changes nor its row behind.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shared/infrastructure/sqlite.hpp"

namespace qv::shared::migrations {

inline constexpr std::string_view kHistoryTable = "quorvellin_schema_history";

// One built-in migration: its file-style name "V" + three digits + "__" + name, and its SQL.
struct EmbeddedMigration {
  std::string_view file_name;
  std::string sql;
};

// V001 to V022 and V024 to V028, in version order.
const std::vector<EmbeddedMigration>& embedded_migrations();

// The statements shared between the migrations and the start-up repairs, so
// that a repaired object is defined by exactly the text a migration uses.
std::string_view pipeline_policy_state_column_sql();         // ALTER TABLE data_sources ADD COLUMN … and its back-fill
std::string_view data_sources_unprocessed_index_sql();       // CREATE INDEX idx_data_sources_unprocessed …
std::string_view note_folder_policies_table_sql();           // CREATE TABLE IF NOT EXISTS note_folder_policies …
std::string_view knowledge_read_model_views_sql();           // DROP VIEW IF EXISTS … and the three CREATE VIEW
std::string_view revision_request_threads_open_index_sql();  // CREATE INDEX idx_revision_request_threads_open …
std::string_view revision_request_threads_pending_handoff_index_sql();  // CREATE INDEX IF NOT EXISTS …

// A migration as the runner sees it, after its file name was read.
struct Migration {
  std::int64_t version = 0;
  std::string name;  // the part after "__"
  std::string sql;
  // SHA-256 of the SQL, recorded in the history table when the migration is applied.
  std::string checksum;

  // "V015__add_level_to_concepts".
  std::string display_name() const;
};

// Reads "V015__add_level_to_concepts" into version 15 and name "add_level_to_concepts".
std::expected<Migration, std::string> parse_migration(const EmbeddedMigration& embedded);

class Runner {
 public:
  explicit Runner(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {}

  // Whether an applied migration whose recorded name or checksum differs from the
  // built-in one of its version stops the run before anything is applied.
  Runner& set_abort_divergent(bool abort) {
    abort_divergent_ = abort;
    return *this;
  }
  // Whether an applied version without a built-in migration, or a built-in
  // version below the highest applied one that was never applied, stops the run.
  Runner& set_abort_missing(bool abort) {
    abort_missing_ = abort;
    return *this;
  }

  // Creates the history table when missing, checks the history and applies the
  // pending migrations in ascending version order, each in its own immediate
  // transaction together with its history row. Pending means above the highest
  // applied version. Returns the versions applied by this run, or the runner's
  // error text, which names the migration concerned by version and name.
  std::expected<std::vector<std::int64_t>, std::string> run(sqlite::Connection& connection) const;

 private:
  std::vector<Migration> migrations_;
  bool abort_divergent_ = true;
  bool abort_missing_ = true;
};

// The runner over `embedded_migrations()`, with the default checks.
Runner runner();

// True when the runner's error text names one of the two revision-request
// migrations that databases of earlier builds may have recorded differently.
bool is_legacy_revision_request_migration_drift(std::string_view error_text);

}  // namespace qv::shared::migrations
