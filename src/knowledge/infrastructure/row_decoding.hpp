#pragma once

// Reading typed values out of result rows. A value that does not convert (a bad
// id, level, time or list) becomes one column-conversion error naming the column,
// which each repository then puts behind the message of the step that failed.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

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

}  // namespace qv::knowledge::row
