/*
 * Stores annotations in SQLite and reads them back as typed records. Every read selects the same
 * columns and goes through one decoder, and every write is followed by a lookup on the same
 * connection, so the caller gets what the table holds. A save without an id inserts, and one with
 * an id updates. Adding a pending annotation reuses the insert inside a transaction that also
 * records the scoring event.
 */
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"

#include <nlohmann/json.hpp>

#include "knowledge/infrastructure/row_decoding.hpp"

namespace qv::knowledge {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

// decode_annotation reads these columns by position, from 0 for id to 5 for resolved_at, so the
// order here and the indexes there must change together. The trailing space separates the table
// name from the WHERE that follows.
#define QV_ANNOTATION_COLUMNS "SELECT id, concept_id, text, status, created_at, resolved_at FROM annotations "

constexpr const char* kFindById = QV_ANNOTATION_COLUMNS "WHERE id = ?1";
// Annotations with the same created_at are ordered by id, which keeps the list order stable
// between reads.
constexpr const char* kListByConcept = QV_ANNOTATION_COLUMNS "WHERE concept_id = ?1 ORDER BY created_at ASC, id ASC";
constexpr const char* kListPending =
    QV_ANNOTATION_COLUMNS "WHERE concept_id = ?1 AND status = ?2 ORDER BY created_at ASC, id ASC";
// The ids come as one JSON array; the status is written out so the index of
// pending annotations serves the read.
constexpr const char* kListPendingOf = QV_ANNOTATION_COLUMNS
    "WHERE status = 'pending' AND concept_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at ASC, id ASC";

#undef QV_ANNOTATION_COLUMNS

// The id is not among the columns, so SQLite assigns it and insert_on picks it up from the
// connection.
constexpr const char* kInsert =
    "INSERT INTO annotations (concept_id, text, status, created_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// created_at is not set here: an update keeps the stored creation time, whatever the record passed
// in carries.
constexpr const char* kUpdate =
    "UPDATE annotations SET concept_id = ?1, text = ?2, status = ?3, resolved_at = ?4 WHERE id = ?5";

// An absent time stays absent instead of becoming empty text, which the decoder would try to parse
// as a time.
std::optional<std::string> time_text(const std::optional<shared::Timestamp>& time) {
  if (!time) return std::nullopt;
  return time->to_string();
}

// The first column that fails to convert ends the decoding with an error naming it. The id and the
// text are taken as they are.
Result<AnnotationRecord> decode_annotation(const sqlite::Statement& statement) {
  auto status = QV_TRY(row::convert(statement, 3, AnnotationStatus::try_from_str(statement.column_text(3))));
  auto created_at = QV_TRY(row::timestamp(statement, 4));
  auto resolved_at = QV_TRY(row::optional_timestamp(statement, 5));
  auto concept_id = QV_TRY(row::concept_id(statement, 1));
  return AnnotationRecord{
      statement.column_int64(0), std::move(concept_id), statement.column_text(2), status, created_at, resolved_at};
}

// Works on the caller's connection, so inside an open transaction it also sees a row that is not
// committed yet.
Result<std::optional<AnnotationRecord>> find_on(sqlite::Connection& connection, std::int64_t id) {
  auto statement =
      QV_TRY(sqlite::with_context(connection.prepare(kFindById), "failed to prepare annotation lookup by id"));
  constexpr std::string_view kQuery = "failed to query annotation by id";
  QV_TRY(sqlite::with_context(statement.bind_all(id), "{}", kQuery));
  return row::read_optional_row(statement, kQuery, decode_annotation);
}

Result<AnnotationRecord> insert_on(sqlite::Connection& connection, const AnnotationRecord& record) {
  QV_TRY(
      sqlite::with_context(connection.execute(kInsert, record.concept_id.as_str(), record.text, record.status.as_str(),
                                              record.created_at.to_string(), time_text(record.resolved_at)),
                           "failed to insert annotation record"));
  // last_insert_rowid belongs to the connection, so it must be read on the one that ran the
  // insert, before any other insert there.
  auto stored = QV_TRY(find_on(connection, connection.last_insert_rowid()));
  if (!stored) return std::unexpected(DomainError::infrastructure("inserted annotation could not be reloaded"));
  return std::move(*stored);
}

Result<AnnotationRecord> update_on(sqlite::Connection& connection, std::int64_t id, const AnnotationRecord& record) {
  const std::int64_t changed =
      QV_TRY(sqlite::with_context(connection.execute(kUpdate, record.concept_id.as_str(), record.text,
                                                     record.status.as_str(), time_text(record.resolved_at), id),
                                  "failed to update annotation record"));
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no row has this id, not that the record was already up to date.
  if (changed == 0) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("annotation '{}' was not found while updating", id)));
  }
  auto stored = QV_TRY(find_on(connection, id));
  if (!stored) return std::unexpected(DomainError::infrastructure("updated annotation could not be reloaded"));
  return std::move(*stored);
}

Result<std::vector<AnnotationRecord>> read_list(sqlite::Statement& statement) {
  return row::read_rows(statement, "failed to execute annotation list query", "failed to decode annotation row",
                        decode_annotation);
}

}  // namespace

Result<AnnotationRecord> SqliteAnnotationRepository::save(const AnnotationRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  if (record.id) return update_on(*connection, *record.id, record);
  return insert_on(*connection, record);
}

Result<std::vector<AnnotationRecord>> SqliteAnnotationRepository::list_by_concept(const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kListByConcept), "failed to prepare annotation list query"));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "failed to execute annotation list query"));
  return read_list(statement);
}

Result<std::vector<AnnotationRecord>> SqliteAnnotationRepository::list_pending(const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kListPending), "failed to prepare annotation list query"));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str(), AnnotationStatus(AnnotationStatus::Pending).as_str()),
                              "failed to execute annotation list query"));
  return read_list(statement);
}

Result<std::vector<AnnotationRecord>> SqliteAnnotationRepository::list_pending_of(
    const std::vector<shared::ConceptId>& ids) const {
  // Without ids nothing can match, so the answer is given without taking a connection.
  if (ids.empty()) return std::vector<AnnotationRecord>{};
  // One bound array keeps the SQL text the same for any number of ids: a and b are bound as
  // ["a","b"], which json_each turns into two rows. An id given twice does not repeat its
  // annotations, because IN only tests membership.
  auto ids_json = nlohmann::json::array();
  for (const auto& id : ids) ids_json.push_back(id.as_str());
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kListPendingOf), "failed to prepare annotation list query"));
  QV_TRY(sqlite::with_context(statement.bind_all(ids_json.dump()), "failed to execute annotation list query"));
  return read_list(statement);
}

Result<std::int64_t> DatabaseAddAnnotationPort::add_pending_annotation(const shared::ConceptId& concept_id,
                                                                       std::string_view text,
                                                                       shared::Timestamp at) const {
  // Both writes must use the connection passed in here; one taken from database_ separately could
  // write outside the transaction.
  return database_.with_transaction([&](sqlite::Connection& connection) -> Result<std::int64_t> {
    const AnnotationRecord stored =
        QV_TRY(insert_on(connection, AnnotationRecord{std::nullopt, concept_id, std::string(text),
                                                      AnnotationStatus::Pending, at, std::nullopt}));
    // The event gets the same time as the annotation. A failure here leaves the lambda with an
    // error, so the inserted annotation is not kept either.
    QV_TRY(scoring_.update_scoring_event_in_transaction(connection, concept_id, ConceptReferenceEvent::Annotated, at));
    // The record's id is optional because a new annotation has none before its insert, so it is
    // checked before it is dereferenced.
    if (!stored.id) {
      return std::unexpected(DomainError::infrastructure("annotation repository returned no persisted id"));
    }
    return *stored.id;
  });
}

}  // namespace qv::knowledge
