/*
 * Two single-row lookups by id, one for whether a concept is deleted, an alias or merged away, the
 * other for where an alias points and how it was merged. Each opens a connection, prepares a fixed
 * query, binds the id as ?1 and steps once. A missing row comes back as an empty optional, not as
 * an error, so callers can tell "not there" from "could not read".
 */
#include "knowledge/infrastructure/sqlite_concept_lifecycle_rows.hpp"

namespace qv::knowledge {

namespace {

// EXISTS yields 0 or 1, so several history rows for one id still give a single result row. An id
// with no concepts row gives nothing, even if concept_aliases knows it.
constexpr const char* kLifecycleQuery =
    "SELECT deleted_at,"
    " EXISTS (SELECT 1 FROM concept_aliases ca WHERE ca.alias_id = concepts.concept_id) AS is_alias,"
    " EXISTS (SELECT 1 FROM concept_merge_history cmh WHERE cmh.merged_id = concepts.concept_id) AS is_merged"
    " FROM concepts WHERE concept_id = ?1";

// The LEFT JOIN keeps an alias that has no merge history; its four cmh columns are then NULL,
// which is why those fields are optional.
constexpr const char* kMergeNoticeQuery =
    "SELECT ca.canonical_id, ca.merged_at, cmh.rationale, cmh.applied_at, cmh.archive_status, cmh.archived_snapshot"
    " FROM concept_aliases ca LEFT JOIN concept_merge_history cmh ON cmh.merged_id = ca.alias_id"
    " WHERE ca.alias_id = ?1";

}  // namespace

namespace sqlite = shared::sqlite;
using shared::Result;

Result<std::optional<LifecycleRow>> read_lifecycle_row(const shared::AppDatabase& database, std::string_view id,
                                                       std::string_view context) {
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kLifecycleQuery), "{}", context));
  QV_TRY(sqlite::with_context(statement.bind(1, id), "{}", context));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", context))) return std::optional<LifecycleRow>{};
  return std::optional<LifecycleRow>{
      LifecycleRow{statement.column_optional_text(0), statement.column_bool(1), statement.column_bool(2)}};
}

Result<std::optional<MergeNoticeRow>> read_merge_notice_row(const shared::AppDatabase& database, std::string_view id) {
  constexpr std::string_view kContext = "failed to query concept merge notice";
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kMergeNoticeQuery), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind(1, id), "{}", kContext));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kContext))) return std::optional<MergeNoticeRow>{};
  return std::optional<MergeNoticeRow>{MergeNoticeRow{
      statement.column_text(0), statement.column_text(1), statement.column_optional_text(2),
      statement.column_optional_text(3), statement.column_optional_text(4), statement.column_optional_text(5)}};
}

}  // namespace qv::knowledge
