#pragma once

// Reading typed values out of result rows. A value that does not convert (a bad
// id, level, time or list) becomes one column-conversion error naming the column,
// which each repository then puts behind the message of the step that failed.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::knowledge::row {

// "invalid value in column {index} ('{name}'): {error display}".
shared::DomainError conversion_error(const shared::sqlite::Statement& statement, int column,
                                     const shared::DomainError& error);

// The converted value, or the conversion error for that column.
template <class T>
shared::Result<T> convert(const shared::sqlite::Statement& statement, int column, shared::Result<T>&& converted) {
  if (converted) return std::move(*converted);
  return std::unexpected(conversion_error(statement, column, converted.error()));
}

shared::Result<shared::ConceptId> concept_id(const shared::sqlite::Statement& statement, int column);
shared::Result<shared::Timestamp> timestamp(const shared::sqlite::Statement& statement, int column);
shared::Result<std::optional<shared::Timestamp>> optional_timestamp(const shared::sqlite::Statement& statement,
                                                                    int column);

// Puts "{context}: " before the message of any error, keeping the result as infrastructure.
template <class T>
shared::Result<T> in_context(shared::Result<T>&& result, std::string_view context) {
  if (result) return std::move(result);
  return std::unexpected(shared::DomainError::infrastructure(fmt::format("{}: {}", context, result.error().message())));
}

// Steps through a bound statement and decodes every row. A failure of the first
// step is the query's failure ("{execute_context}: …"); a failure of a later
// step or of a row's decoding is "{decode_context}: …" and ends the read, so no
// partial list comes back.
template <class Decode>
auto read_rows(shared::sqlite::Statement& statement, std::string_view execute_context, std::string_view decode_context,
               Decode decode)
    -> shared::Result<
        std::vector<typename std::invoke_result_t<Decode&, const shared::sqlite::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Decode&, const shared::sqlite::Statement&>::value_type;
  std::vector<Row> rows;
  bool has_row = QV_TRY(shared::sqlite::with_context(statement.step(), "{}", execute_context));
  while (has_row) {
    rows.push_back(QV_TRY(in_context(decode(statement), decode_context)));
    has_row = QV_TRY(shared::sqlite::with_context(statement.step(), "{}", decode_context));
  }
  return rows;
}

// Steps a bound statement once: nothing when there is no row, else the decoded
// row; every failure is "{context}: …".
template <class Decode>
auto read_optional_row(shared::sqlite::Statement& statement, std::string_view context, Decode decode) -> shared::Result<
    std::optional<typename std::invoke_result_t<Decode&, const shared::sqlite::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Decode&, const shared::sqlite::Statement&>::value_type;
  if (!QV_TRY(shared::sqlite::with_context(statement.step(), "{}", context))) return std::optional<Row>{};
  return std::optional<Row>{QV_TRY(in_context(decode(statement), context))};
}

}  // namespace qv::knowledge::row
