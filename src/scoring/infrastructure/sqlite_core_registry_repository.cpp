#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"

namespace qv::scoring {

namespace {

using shared::DomainError;
using shared::Result;
namespace sqlite = shared::sqlite;

constexpr const char* kFetch = "SELECT id, budget_tokens, used_tokens, updated_at FROM core_registry WHERE id = 1";
constexpr const char* kUpsert =
    "INSERT INTO core_registry (id, budget_tokens, used_tokens, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET budget_tokens = excluded.budget_tokens, used_tokens = excluded.used_tokens, "
    "updated_at = excluded.updated_at";

}  // namespace

Result<CoreRegistryRecord> SqliteCoreRegistryRepository::fetch() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kFetch), "failed to prepare core registry fetch"));
  const bool has_row = QV_TRY(sqlite::with_context(statement.step(), "failed to fetch core registry row"));
  if (!has_row) {
    return std::unexpected(DomainError::infrastructure("failed to fetch core registry row: query returned no rows"));
  }
  auto updated_at = shared::parse_timestamp(statement.column_text(3));
  if (!updated_at) {
    return std::unexpected(DomainError::infrastructure("failed to fetch core registry row: " + updated_at.error().display()));
  }
  return CoreRegistryRecord{statement.column_int64(0), statement.column_int64(1), statement.column_int64(2), *updated_at};
}

Result<void> SqliteCoreRegistryRepository::save(const CoreRegistryRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  QV_TRY(sqlite::with_context(connection->execute(kUpsert, record.id, record.budget_tokens, record.used_tokens,
                                                  record.updated_at.to_string()),
                              "failed to save core registry record"));
  return {};
}

}  // namespace qv::scoring
