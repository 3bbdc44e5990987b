/*
 * Stores and loads whole concept records and walks the concept hierarchy downwards from one id.
 * Reads go through a prepared query whose rows are turned into domain objects by a decode
 * function, and that function picks columns by position, so a SELECT list and its decoder must
 * change together. Deletion is a timestamp on the row; no statement here removes a row. A value
 * that fails conversion fails the read.
 */
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"

#include <limits>

#include "knowledge/infrastructure/row_decoding.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::knowledge {

namespace {

namespace sqlite = shared::sqlite;
using shared::Result;

// On conflict every column but created_at is replaced, so the first insert fixes the creation
// time. deleted_at is replaced too: saving a record without one brings a deleted concept back.
constexpr const char* kUpsert =
    "INSERT INTO concepts (concept_id, name, level, description, tags, surprise, surprise_overridden, created_at, "
    "updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(concept_id) DO UPDATE SET name = excluded.name, level = excluded.level, "
    "description = excluded.description, tags = excluded.tags, surprise = excluded.surprise, "
    "surprise_overridden = excluded.surprise_overridden, updated_at = excluded.updated_at, "
    "deleted_at = excluded.deleted_at";

// decode_record reads these columns by index. The order differs from the upsert: surprise is
// column 4 and level column 5.
#define QV_CONCEPT_COLUMNS                                                                         \
  "SELECT concept_id, name, description, tags, surprise, level, surprise_overridden, created_at, " \
  "updated_at, deleted_at FROM concepts "
// Hides ids that were merged into another concept, whether the alias table or the merge history
// says so. It does not test deleted_at.
#define QV_CONCEPT_VISIBLE                                                                 \
  "NOT EXISTS (SELECT 1 FROM concept_aliases ca WHERE ca.alias_id = concepts.concept_id) " \
  "AND NOT EXISTS (SELECT 1 FROM concept_merge_history cmh WHERE cmh.merged_id = concepts.concept_id)"

// A deleted concept is still found here, with its deleted_at set; only merged ids are hidden. The
// list query below drops deleted ones as well.
constexpr const char* kFindById = QV_CONCEPT_COLUMNS "WHERE concept_id = ?1 AND " QV_CONCEPT_VISIBLE;
constexpr const char* kListAll =
    QV_CONCEPT_COLUMNS "WHERE deleted_at IS NULL AND " QV_CONCEPT_VISIBLE " ORDER BY name ASC, concept_id ASC";

#undef QV_CONCEPT_COLUMNS
#undef QV_CONCEPT_VISIBLE

// ?1 is used twice, so the deletion time also becomes the update time.
constexpr const char* kMarkDeleted = "UPDATE concepts SET deleted_at = ?1, updated_at = ?1 WHERE concept_id = ?2";

// Links run from child (from_id) to parent (to_id), so each step looks up rows by to_id. A cycle
// yields the same concept at ever greater depth, which UNION does not see as a duplicate; the
// depth limit is what ends the recursion. With ?2 = 2, children get depth 1, grandchildren depth
// 2, and those are not expanded. A concept reached at depths 1 and 2 is reported once, at 1.
// SQLite refuses to prepare the query if the index named by INDEXED BY does not exist.
constexpr const char* kDescendants =
    "WITH RECURSIVE descendants(concept_id, level, depth) AS ("
    " SELECT concept_id, level, 0 FROM concepts WHERE concept_id = ?1"
    " UNION"
    " SELECT child.concept_id, child.level, d.depth + 1 FROM descendants d"
    " JOIN concept_relationships r INDEXED BY idx_cr_to_id_relation_type"
    "   ON r.to_id = d.concept_id AND r.relation_type IN ('narrower_than', 'example_of')"
    " JOIN concepts child ON child.concept_id = r.from_id"
    " WHERE d.depth < ?2)"
    " SELECT concept_id, level, MIN(depth) AS depth FROM descendants WHERE concept_id <> ?1"
    " GROUP BY concept_id, level ORDER BY depth ASC, concept_id ASC";

// Anything that can fail is converted first, so the record is built only from valid parts. The
// initializer follows the field order of the record, not the column order.
Result<ConceptMetadataRecord> decode_record(const sqlite::Statement& statement) {
  auto concept_id = QV_TRY(row::concept_id(statement, 0));
  std::optional<std::string> tags_text = statement.column_optional_text(3);
  auto tags = QV_TRY(row::convert(statement, 3, shared::deserialize_string_list(tags_text, "concept tags")));
  auto level = QV_TRY(row::convert(statement, 5, ConceptLevel::try_from_str(statement.column_text(5))));
  auto created_at = QV_TRY(row::timestamp(statement, 7));
  auto updated_at = QV_TRY(row::timestamp(statement, 8));
  auto deleted_at = QV_TRY(row::optional_timestamp(statement, 9));
  return ConceptMetadataRecord{std::move(concept_id),
                               statement.column_text(1),
                               level,
                               statement.column_optional_text(2),
                               std::move(tags),
                               statement.column_text(4),
                               statement.column_int64(6) != 0,
                               created_at,
                               updated_at,
                               deleted_at};
}

Result<DescendantConcept> decode_descendant(const sqlite::Statement& statement) {
  auto level = QV_TRY(row::convert(statement, 1, ConceptLevel::try_from_str(statement.column_text(1))));
  auto concept_id = QV_TRY(row::concept_id(statement, 0));
  const std::int64_t depth = statement.column_int64(2);
  // Guards the narrowing cast below: without it, 4294967296 would silently turn into depth 0.
  if (depth < 0 || depth > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(row::conversion_error(
        statement, 2,
        shared::DomainError::infrastructure(fmt::format("depth {} does not fit an unsigned 32-bit value", depth))));
  }
  return DescendantConcept{std::move(concept_id), level, static_cast<std::uint32_t>(depth)};
}

}  // namespace

Result<void> SqliteConceptMetadataRepository::save(const ConceptMetadataRecord& record) const {
  // Tags are serialized before the connection is opened, so a failure here leaves the database
  // untouched.
  const std::string tags = QV_TRY(shared::serialize_string_list(record.tags));
  // Left empty, this writes NULL to deleted_at.
  std::optional<std::string> deleted_at;
  if (record.deleted_at) deleted_at = record.deleted_at->to_string();
  auto connection = QV_TRY(database_.connection());
  QV_TRY(sqlite::with_context(
      connection->execute(kUpsert, record.concept_id.as_str(), record.name, record.level.as_str(), record.description,
                          tags, record.surprise, record.surprise_overridden, record.created_at.to_string(),
                          record.updated_at.to_string(), deleted_at),
      "failed to save concept metadata record"));
  return {};
}

Result<std::optional<ConceptMetadataRecord>> SqliteConceptMetadataRepository::find_by_id(
    const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kFindById), "failed to prepare concept metadata lookup by id"));
  constexpr std::string_view kQuery = "failed to query concept metadata by id";
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "{}", kQuery));
  // Alias and merged ids are filtered by the query, so they give the same result as an unknown id.
  return row::read_optional_row(statement, kQuery, decode_record);
}

Result<void> SqliteConceptMetadataRepository::mark_deleted_by_id(const shared::ConceptId& id,
                                                                 shared::Timestamp deleted_at) const {
  auto connection = QV_TRY(database_.connection());
  // The WHERE clause tests only the id: marking a deleted concept again overwrites the earlier
  // time.
  QV_TRY(sqlite::with_context(connection->execute(kMarkDeleted, deleted_at.to_string(), id.as_str()),
                              "failed to mark concept metadata deleted by id"));
  return {};
}

Result<std::vector<ConceptMetadataRecord>> SqliteConceptMetadataRepository::list_all() const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kListAll), "failed to prepare concept metadata list query"));
  return row::read_rows(statement, "failed to execute concept metadata list query",
                        "failed to decode concept metadata row", decode_record);
}

// The start concept itself is left out, so a max_depth of 0 gives an empty list. The nearest
// descendants come first, and ties are ordered by id.
Result<std::vector<DescendantConcept>> SqliteConceptMetadataRepository::find_descendants(
    const shared::ConceptId& id, std::uint32_t max_depth) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kDescendants), "failed to prepare descendant concept query"));
  constexpr std::string_view kExecute = "failed to execute descendant concept query";
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str(), max_depth), "{}", kExecute));
  return row::read_rows(statement, kExecute, "failed to decode descendant concept row", decode_descendant);
}

}  // namespace qv::knowledge
