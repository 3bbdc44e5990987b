#pragma once

// SQL pieces the maintenance stores share.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::maintenance {

// The SQL condition that the concept named by the column expression is active:
// a row not deleted, no alias of another concept and not merged away. The
// expression is always a constant of the caller, never input.
inline std::string active_concept_condition(std::string_view column) {
  const std::string id(column);
  return "EXISTS (SELECT 1 FROM concepts c WHERE c.concept_id = " + id +
         " AND c.deleted_at IS NULL) AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = " + id +
         ") AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = " + id + ")";
}

// The single number a COUNT query answers; every failure is "{context}: …".
template <class... Values>
shared::Result<std::int64_t> count_rows(shared::sqlite::Connection& connection, std::string_view sql,
                                        std::string_view context, const Values&... values) {
  auto statement = QV_TRY(shared::sqlite::with_context(connection.prepare(sql), "{}", context));
  QV_TRY(shared::sqlite::with_context(statement.bind_all(values...), "{}", context));
  QV_TRY(shared::sqlite::with_context(statement.step(), "{}", context));
  return statement.column_int64(0);
}

}  // namespace qv::maintenance
