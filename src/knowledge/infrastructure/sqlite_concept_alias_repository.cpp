/*
 * Reads the alias table and follows an alias to the concept id it finally stands for. resolve
 * loads all rows through list_aliases and walks them in memory, so a long chain costs no more
 * queries than a short one. One row that does not decode therefore fails every lookup.
 */
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"

#include <unordered_map>
#include <unordered_set>

#include "knowledge/infrastructure/row_decoding.hpp"

namespace qv::knowledge {

namespace sqlite = shared::sqlite;
using shared::ConceptId;
using shared::Result;

Result<std::vector<std::pair<ConceptId, ConceptId>>> SqliteConceptAliasRepository::list_aliases() const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare("SELECT alias_id, canonical_id FROM concept_aliases"),
                                  "failed to prepare concept alias map"));
  const auto decode = [](const sqlite::Statement& current) -> Result<std::pair<ConceptId, ConceptId>> {
    auto alias = QV_TRY(row::concept_id(current, 0));
    auto canonical = QV_TRY(row::concept_id(current, 1));
    return std::pair{std::move(alias), std::move(canonical)};
  };
  return row::read_rows(statement, "failed to query concept alias map", "failed to decode concept alias row", decode);
}

Result<ConceptId> SqliteConceptAliasRepository::resolve(const ConceptId& id) const {
  auto rows = QV_TRY(list_aliases());
  std::unordered_map<ConceptId, ConceptId> aliases;
  // If an alias occurs in several rows, the last one read wins.
  for (auto& [alias, canonical] : rows) aliases.insert_or_assign(std::move(alias), std::move(canonical));

  // Each step moves to an id not seen before, so the walk ends after at most one
  // step per alias row; returning to a seen id is a cycle.
  std::unordered_set<ConceptId> visited;
  // With rows a to b and b to c, a resolves to c; a further row c to a would bring the walk back
  // to a and end in the cycle error.
  ConceptId current = id;
  while (true) {
    if (!visited.insert(current).second) {
      return std::unexpected(
          shared::DomainError::validation(fmt::format("concept alias cycle detected at '{}'", current.as_str())));
    }
    const auto found = aliases.find(current);
    // An id without an alias row is its own answer, whether or not such a concept exists.
    if (found == aliases.end()) return current;
    current = found->second;
  }
}

}  // namespace qv::knowledge
