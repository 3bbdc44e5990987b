/*
 * Stores typed, directed links between concepts in the `concept_relationships` table and reads
 * them back. Reads prepare one of the fixed queries below and turn each row into a
 * ConceptRelationship through decode_relationship. Both writing paths, save and rewrite_endpoint,
 * run validate_on_connection and then upsert on the same connection, so the checks see what that
 * connection has already changed. Rewriting an endpoint first reads and rebuilds the links, then
 * replaces them inside one transaction.
 */
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"

#include "knowledge/domain/concept_level.hpp"
#include "knowledge/infrastructure/row_decoding.hpp"
#include "shared/domain/clock.hpp"

namespace qv::knowledge {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

// The column order here is a contract with decode_relationship, which reads by position: a column
// added or moved must change there too.
#define QV_RELATIONSHIP_COLUMNS                                                                         \
  "SELECT id, from_id, to_id, relation_type, confidence, source_evidence, created_at, updated_at FROM " \
  "concept_relationships "

constexpr const char* kFindById = QV_RELATIONSHIP_COLUMNS "WHERE id = ?1";
// The OR finds a concept on either side of a link. The full sort key keeps the order the same from
// one read to the next.
constexpr const char* kFindForConcept =
    QV_RELATIONSHIP_COLUMNS "WHERE from_id = ?1 OR to_id = ?1 ORDER BY relation_type ASC, from_id ASC, to_id ASC";
constexpr const char* kListAll = QV_RELATIONSHIP_COLUMNS "ORDER BY relation_type ASC, from_id ASC, to_id ASC";
// SQLite sorts NULL below every number, so with DESC the candidates without a confidence come
// last.
constexpr const char* kDuplicateCandidates = QV_RELATIONSHIP_COLUMNS
    "WHERE relation_type = 'duplicate_candidate' ORDER BY confidence DESC, updated_at DESC, from_id ASC, to_id ASC";

#undef QV_RELATIONSHIP_COLUMNS

// A second link with the same endpoints and type replaces the first instead of adding a row.
// created_at is left out of the update list: if r1 is stored for a, b and narrower_than and r2 is
// saved for the same three, the row takes the id r2 but keeps the creation time of r1, and a
// lookup by r1 finds nothing.
constexpr const char* kUpsert =
    "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, source_evidence, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(from_id, to_id, relation_type) DO UPDATE SET id = excluded.id, confidence = excluded.confidence, "
    "source_evidence = excluded.source_evidence, updated_at = excluded.updated_at";
constexpr const char* kDelete = "DELETE FROM concept_relationships WHERE id = ?1";
// A soft-deleted concept gives no row, so active_level treats it like one that was not stored.
constexpr const char* kLevel = "SELECT level FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL";
// Collects every concept reachable from ?1 over narrower_than links. UNION, unlike UNION ALL,
// drops ids already collected, so the recursion ends even if the stored links hold a loop. With a
// to b and b to c stored, starting at a collects b and c: target c gives 1, target a gives 0.
constexpr const char* kNarrowerPath =
    "WITH RECURSIVE upstream(to_id) AS ("
    " SELECT to_id FROM concept_relationships WHERE from_id = ?1 AND relation_type = 'narrower_than'"
    " UNION"
    " SELECT r.to_id FROM concept_relationships r JOIN upstream u ON r.from_id = u.to_id"
    " WHERE r.relation_type = 'narrower_than')"
    " SELECT EXISTS(SELECT 1 FROM upstream WHERE to_id = ?2)";

// Columns 4 and 5 may be NULL and stay optional. The other values are parsed into their domain
// types first, so a malformed one ends the decoding before from_persisted is called.
Result<ConceptRelationship> decode_relationship(const sqlite::Statement& statement) {
  auto type = QV_TRY(row::convert(statement, 3, ConceptRelationshipType::try_from_str(statement.column_text(3))));
  auto created_at = QV_TRY(row::timestamp(statement, 6));
  auto updated_at = QV_TRY(row::timestamp(statement, 7));
  auto id = QV_TRY(row::convert(statement, 0, ConceptRelationshipId::try_new(statement.column_text(0))));
  auto from_id = QV_TRY(row::concept_id(statement, 1));
  auto to_id = QV_TRY(row::concept_id(statement, 2));
  return row::convert(statement, 0,
                      ConceptRelationship::from_persisted(std::move(id), std::move(from_id), std::move(to_id), type,
                                                          statement.column_optional_double(4),
                                                          statement.column_optional_text(5), created_at, updated_at));
}

// Runs a prepared list query: prepare, start and row failures carry their own messages.
Result<std::vector<ConceptRelationship>> read_list(sqlite::Statement& statement, std::string_view execute_context) {
  return row::read_rows(statement, execute_context, "failed to decode concept relationship row", decode_relationship);
}

// Reads the level and, in the same query, proves that the concept exists. A missing row is
// reported as a validation error, which callers can tell from a failed query.
Result<ConceptLevel> active_level(sqlite::Connection& connection, const shared::ConceptId& id) {
  constexpr std::string_view kContext = "failed to query concept level";
  auto statement = QV_TRY(sqlite::with_context(connection.prepare(kLevel), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "{}", kContext));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kContext))) {
    return std::unexpected(DomainError::validation(fmt::format("concept '{}' does not exist", id.as_str())));
  }
  return ConceptLevel::try_from_str(statement.column_text(0));
}

// True when at least one narrower_than link leads from start towards target. The start is not in
// the collected set by itself, only if a loop leads back to it.
Result<bool> narrower_path(sqlite::Connection& connection, const shared::ConceptId& start,
                           const shared::ConceptId& target) {
  constexpr std::string_view kContext = "failed to query narrower path";
  auto statement = QV_TRY(sqlite::with_context(connection.prepare(kNarrowerPath), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind_all(start.as_str(), target.as_str()), "{}", kContext));
  // The result of step is not tested for a row: a SELECT EXISTS yields exactly one, holding 0 or
  // 1.
  QV_TRY(sqlite::with_context(statement.step(), "{}", kContext));
  return statement.column_int64(0) != 0;
}

// Both endpoints are looked up before the switch, so every relation type needs two existing,
// undeleted concepts. Taking the connection as a parameter lets rewrite_endpoint run the same
// checks inside its open transaction.
Result<void> validate_on_connection(sqlite::Connection& connection, const ConceptRelationship& relationship) {
  const ConceptLevel from = QV_TRY(active_level(connection, relationship.from_id()));
  const ConceptLevel to = QV_TRY(active_level(connection, relationship.to_id()));
  const auto violation = [&](std::string_view rule) {
    return std::unexpected(
        DomainError::validation(fmt::format("concept relationship '{}' {}", relationship.id().as_str(), rule)));
  };
  switch (relationship.relation_type()) {
    // The source must be an example and the target must not be one.
    case ConceptRelationshipType::ExampleOf:
      if (from != ConceptLevel::Example || to == ConceptLevel::Example)
        return violation("violates level direction rules");
      return {};
    case ConceptRelationshipType::NarrowerThan:
      if (from != ConceptLevel::Idea || to == ConceptLevel::Example) return violation("violates level direction rules");
      // The new link closes a loop exactly when its target already leads back to its source, hence
      // the swapped arguments. With a to b and b to c stored, saving c to a asks for a path from a
      // to c, finds it and is refused.
      if (QV_TRY(narrower_path(connection, relationship.to_id(), relationship.from_id()))) {
        return violation("would create a narrower_than cycle");
      }
      return {};
    // The remaining types have no direction rule; existing endpoints are enough.
    default:
      return {};
  }
}

// The arguments follow the numbering ?1 to ?8 of kUpsert. The context is the caller's, so a failed
// save and a failed rewrite read differently.
Result<void> upsert(sqlite::Connection& connection, const ConceptRelationship& relationship, std::string_view context) {
  QV_TRY(sqlite::with_context(
      connection.execute(kUpsert, relationship.id().as_str(), relationship.from_id().as_str(),
                         relationship.to_id().as_str(), relationship.relation_type().as_str(),
                         relationship.confidence(), relationship.source_evidence(),
                         relationship.created_at().to_string(), relationship.updated_at().to_string()),
      "{}", context));
  return {};
}

}  // namespace

// A failed check returns before the upsert, leaving the table unchanged.
Result<void> SqliteConceptRelationshipRepository::save(const ConceptRelationship& relationship) const {
  auto connection = QV_TRY(database_.connection());
  QV_TRY(validate_on_connection(*connection, relationship));
  return upsert(*connection, relationship, "failed to save concept relationship");
}

Result<std::optional<ConceptRelationship>> SqliteConceptRelationshipRepository::find_by_id(
    const ConceptRelationshipId& id) const {
  constexpr std::string_view kContext = "failed to query concept relationship by id";
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kFindById), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "{}", kContext));
  return row::read_optional_row(statement, kContext, decode_relationship);
}

Result<std::vector<ConceptRelationship>> SqliteConceptRelationshipRepository::find_for_concept(
    const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  // Asked once per concept by some callers: the prepared query is kept with the connection.
  auto statement = QV_TRY(sqlite::with_context(connection.cached_statement(kFindForConcept),
                                               "failed to prepare concept relationship list query"));
  constexpr std::string_view kExecute = "failed to execute concept relationship list query";
  // The cached statement outlives this call, so the id is bound anew each time.
  QV_TRY(sqlite::with_context(statement->bind_all(id.as_str()), "{}", kExecute));
  return read_list(*statement, kExecute);
}

Result<std::vector<ConceptRelationship>> SqliteConceptRelationshipRepository::list_all() const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kListAll), "failed to prepare concept relationship list query"));
  return read_list(statement, "failed to execute concept relationship list query");
}

Result<std::vector<ConceptRelationship>> SqliteConceptRelationshipRepository::find_duplicate_candidates() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kDuplicateCandidates), "failed to prepare duplicate candidate query"));
  return read_list(statement, "failed to execute duplicate candidate query");
}

// Shares its query with the cycle check in validate_on_connection. It does not look up the
// concepts, so an unknown id gives false and no error.
Result<bool> SqliteConceptRelationshipRepository::has_narrower_path(const shared::ConceptId& start,
                                                                    const shared::ConceptId& target) const {
  auto connection = QV_TRY(database_.connection());
  return narrower_path(*connection, start, target);
}

// The number of deleted rows is not looked at: removing an id that is not stored succeeds.
Result<void> SqliteConceptRelationshipRepository::remove(const ConceptRelationshipId& id) const {
  auto connection = QV_TRY(database_.connection());
  QV_TRY(sqlite::with_context(connection->execute(kDelete, id.as_str()), "failed to delete concept relationship"));
  return {};
}

// Moves every link of old_id to new_id. Only the new endpoints are validated, so old_id itself may
// already be deleted, but new_id and each concept at the other end must exist.
Result<void> SqliteConceptRelationshipRepository::rewrite_endpoint(const shared::ConceptId& old_id,
                                                                   const shared::ConceptId& new_id) const {
  const std::vector<ConceptRelationship> existing = QV_TRY(find_for_concept(old_id));
  // Taken once, so all links moved by one call share the same update time.
  const shared::Timestamp now = shared::system_clock().now();
  std::vector<ConceptRelationship> rebuilt;
  for (const ConceptRelationship& relationship : existing) {
    const shared::ConceptId& from = relationship.from_id() == old_id ? new_id : relationship.from_id();
    const shared::ConceptId& to = relationship.to_id() == old_id ? new_id : relationship.to_id();
    // A link between the old and the new concept would point at itself.
    if (from == to) continue;
    // The creation time is carried over and the old row's id is not passed on. A link that cannot
    // be rebuilt returns here, before a row is deleted.
    rebuilt.push_back(
        QV_TRY(ConceptRelationship::try_new(from, to, relationship.relation_type(), relationship.confidence(),
                                            relationship.source_evidence(), relationship.created_at(), now)));
  }
  return database_.with_transaction([&](sqlite::Connection& connection) -> Result<void> {
    // All old rows go before the first check, so validation runs on the links without them.
    for (const ConceptRelationship& relationship : existing) {
      QV_TRY(sqlite::with_context(connection.execute(kDelete, relationship.id().as_str()),
                                  "failed to delete concept relationship during endpoint rewrite"));
    }
    for (const ConceptRelationship& relationship : rebuilt) {
      // Each link is checked against those already rewritten. If old to c and c to new are stored
      // as narrower_than, the rewritten new to c would close a loop, and the error leaves the
      // transaction callback.
      QV_TRY(validate_on_connection(connection, relationship));
      // If new_id already had the same link, the upsert merges the two: the moved link's id,
      // confidence and evidence win, and the stored creation time stays.
      QV_TRY(upsert(connection, relationship, "failed to save rewritten concept relationship"));
    }
    return {};
  });
}

}  // namespace qv::knowledge
