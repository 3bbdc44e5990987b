/*
 * Converts single result columns to concept ids and times, and reports text that does not parse
 * together with the column it came from.
 */
#include "knowledge/infrastructure/row_decoding.hpp"

namespace qv::knowledge::row {

shared::DomainError conversion_error(const shared::sqlite::Statement& statement, int column,
                                     const shared::DomainError& error) {
  // Columns count from 0, so a bad time in the fifth column, created_at, starts with "invalid
  // value in column 4 ('created_at')".
  return shared::DomainError::infrastructure(
      fmt::format("invalid value in column {} ('{}'): {}", column, statement.column_name(column), error.display()));
}

shared::Result<shared::ConceptId> concept_id(const shared::sqlite::Statement& statement, int column) {
  return convert(statement, column, shared::ConceptId::try_new(statement.column_text(column)));
}

shared::Result<shared::Timestamp> timestamp(const shared::sqlite::Statement& statement, int column) {
  return convert(statement, column, shared::parse_timestamp(statement.column_text(column)));
}

shared::Result<std::optional<shared::Timestamp>> optional_timestamp(const shared::sqlite::Statement& statement,
                                                                    int column) {
  // NULL means no time and is not an error, so it is tested before the text is parsed.
  if (statement.column_is_null(column)) return std::optional<shared::Timestamp>{};
  auto parsed = QV_TRY(timestamp(statement, column));
  return std::optional<shared::Timestamp>{parsed};
}

}  // namespace qv::knowledge::row
