/*
 * Reads and writes the data_sources and note_folder_policies tables in SQLite, turning rows into
 * records and failures into DomainErrors with a prefix that names the operation. Most reads pass
 * through query_one or query_all, which take a connection, fetch a cached statement, bind the
 * values in order, step, and hand the row to a converter. The converters read columns by position,
 * so a SELECT list and its converter have to change together. A record is written either by a
 * whole-row upsert or, in a batch of edits, by an UPDATE of just the columns that differ, chosen
 * through a bit mask. Edits run inside a transaction.
 */
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "shared/domain/unicode.hpp"

namespace qv::ingest {

namespace {

using shared::DomainError;
using shared::Result;
using shared::Timestamp;
namespace sqlite = shared::sqlite;

// What a row that does not convert reports, in the words of the SQLite layer.
using RowResult = std::expected<void, std::string>;

// The order of these columns is a contract with row_to_data_source_record, which reads them as
// indexes 0 to 16. A new column belongs at the end, or the indexes after it shift. The text ends
// in a space because each WHERE clause is joined straight onto it as an adjacent literal.
#define QV_FULL_RECORD_COLUMNS                                                                                 \
  "SELECT source_id, source_type, pipeline_policy_state, content_hash, last_processed_hash, pipeline_policy, " \
  "last_processed_at, file_path, original_path, url, title, char_count, last_checked_at, is_directory, "       \
  "created_at, updated_at, deleted_at FROM data_sources "

constexpr std::string_view kSelectById = QV_FULL_RECORD_COLUMNS "WHERE source_id = ?1";
// Live rows of the three note-backed types, in no stated order. The same type list stands in the
// two listing queries below, so a new note-backed type has to be added in each place.
constexpr std::string_view kSelectNoteBacked = QV_FULL_RECORD_COLUMNS
    "WHERE deleted_at IS NULL AND source_type IN ('JournalEntry', 'ImportedFile', 'WebSnapshot')";
constexpr std::string_view kSelectByFilePath = QV_FULL_RECORD_COLUMNS "WHERE file_path = ?1 AND deleted_at IS NULL";
// The IS NULL test is needed because comparing content_hash with a null gives null, not true, so a
// row that was never processed would otherwise drop out. The row that has waited longest since its
// last update comes first, and source_id settles ties.
constexpr std::string_view kSelectUnprocessed = QV_FULL_RECORD_COLUMNS
    "WHERE deleted_at IS NULL AND pipeline_policy = 'Normal' "
    "AND (content_hash != last_processed_hash OR last_processed_hash IS NULL) "
    "ORDER BY updated_at ASC, source_id ASC";
constexpr std::string_view kSelectByType =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC, source_id ASC";

// The type and path look-ups name the type literally where a partial unique
// index covers it, so that SQLite can use that index; the parameter numbering
// stays the same (?1 the type, ?2 the value), with ?1 then unused.
constexpr std::string_view kSelectLiveByOriginalPath =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = ?1 AND original_path = ?2 AND deleted_at IS NULL";
// The caller binds the type to ?1 here too, and it is not null, so "?1 IS NOT NULL" holds for each
// row. It only keeps the parameter in the text, so that one binding call serves this query and the
// general one.
constexpr std::string_view kSelectLiveImportedFileByOriginalPath = QV_FULL_RECORD_COLUMNS
    "WHERE source_type = 'ImportedFile' AND ?1 IS NOT NULL AND original_path = ?2 AND deleted_at IS NULL";
constexpr std::string_view kSelectLiveWatchedFileByOriginalPath = QV_FULL_RECORD_COLUMNS
    "WHERE source_type = 'WatchedFile' AND ?1 IS NOT NULL AND original_path = ?2 AND deleted_at IS NULL";
// With no condition on deleted_at, this finds a soft-deleted row as well as a live one.
constexpr std::string_view kSelectAnyByOriginalPath =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = ?1 AND original_path = ?2";
constexpr std::string_view kSelectAnyImportedFileByOriginalPath =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = 'ImportedFile' AND ?1 IS NOT NULL AND original_path = ?2";
constexpr std::string_view kSelectAnyWatchedFileByOriginalPath =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = 'WatchedFile' AND ?1 IS NOT NULL AND original_path = ?2";
// Unlike the live look-ups by path, the URL look-ups do not test deleted_at, so a deleted row can
// be returned and the caller has to check the field.
constexpr std::string_view kSelectByUrl = QV_FULL_RECORD_COLUMNS "WHERE source_type = ?1 AND url = ?2";
constexpr std::string_view kSelectWebSnapshotByUrl =
    QV_FULL_RECORD_COLUMNS "WHERE source_type = 'WebSnapshot' AND ?1 IS NOT NULL AND url = ?2";

#undef QV_FULL_RECORD_COLUMNS

// created_at is inserted but left out of the DO UPDATE list, so a row that already exists keeps
// its first creation time whatever the record holds. The parameter order differs from the SELECT
// order: pipeline_policy is fourth here but sixth there. run_upsert binds in the order used here.
constexpr std::string_view kUpsert =
    "INSERT INTO data_sources (source_id, source_type, pipeline_policy_state, pipeline_policy, content_hash, "
    "last_processed_hash, last_processed_at, file_path, original_path, url, title, char_count, last_checked_at, "
    "is_directory, created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(source_id) DO UPDATE SET source_type = excluded.source_type, "
    "pipeline_policy_state = excluded.pipeline_policy_state, pipeline_policy = excluded.pipeline_policy, "
    "content_hash = excluded.content_hash, last_processed_hash = excluded.last_processed_hash, "
    "last_processed_at = excluded.last_processed_at, file_path = excluded.file_path, "
    "original_path = excluded.original_path, url = excluded.url, title = excluded.title, "
    "char_count = excluded.char_count, last_checked_at = excluded.last_checked_at, "
    "is_directory = excluded.is_directory, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at";

// Left open on purpose: find_summaries_by_ids appends one placeholder per id and the closing
// parenthesis. The column order is the one row_to_summary reads.
constexpr std::string_view kSummaryBatchHead =
    "SELECT source_id, source_type, title, file_path, original_path FROM data_sources "
    "WHERE deleted_at IS NULL AND source_id IN (";

// The folder filter compares the leading characters of the note path with the
// folder and its "/" exactly, so neither case nor "%" and "_" widen it. The
// query text and the columns are case-folded for all of Unicode, and the
// query's "%", "_" and "\" are escaped before it is put between wildcards.
constexpr std::string_view kNoteBackedListing =
    "SELECT source_id, source_type, pipeline_policy_state, pipeline_policy, file_path, title, char_count, "
    "updated_at FROM data_sources "
    "WHERE deleted_at IS NULL AND source_type IN ('JournalEntry', 'ImportedFile', 'WebSnapshot') "
    "AND file_path IS NOT NULL "
    "AND (?1 IS NULL OR source_type = ?1) "
    "AND (?3 IS NULL OR qv_casefold(COALESCE(title, '')) LIKE ?3 ESCAPE '\\' "
    "OR qv_casefold(file_path) LIKE ?3 ESCAPE '\\' OR qv_casefold(source_id) LIKE ?3 ESCAPE '\\') "
    "ORDER BY updated_at DESC, source_id ASC LIMIT COALESCE(?4, -1)";

// The listing of one folder: ?2 is the folder with its closing "/", ?6 the
// first text after every path that starts so (the folder with "0", the
// character after "/"), which lets the path index find the folder's notes
// instead of every row being read in the order of the listing. ?5 asks for the
// folder's own notes only.
#define QV_NOTE_FOLDER_LISTING(path)                                                                      \
  "SELECT source_id, source_type, pipeline_policy_state, pipeline_policy, file_path, title, char_count, " \
  "updated_at FROM data_sources "                                                                         \
  "WHERE deleted_at IS NULL AND source_type IN ('JournalEntry', 'ImportedFile', 'WebSnapshot') "          \
  "AND file_path IS NOT NULL "                                                                            \
  "AND (?1 IS NULL OR source_type = ?1) "                                                                 \
  "AND " path " >= ?2 AND " path                                                                          \
  " < ?6 AND substr(file_path, 1, length(?2)) = ?2 "                                                      \
  "AND (?5 = 0 OR instr(substr(file_path, length(?2) + 1), '/') = 0) "                                    \
  "AND (?3 IS NULL OR qv_casefold(COALESCE(title, '')) LIKE ?3 ESCAPE '\\' "                              \
  "OR qv_casefold(file_path) LIKE ?3 ESCAPE '\\' OR qv_casefold(source_id) LIKE ?3 ESCAPE '\\') "         \
  "ORDER BY updated_at DESC, source_id ASC LIMIT COALESCE(?4, -1)"
// For the folder "notes/a", ?2 is "notes/a/" and ?6 is "notes/a0". "notes/a/x.md" lies in that
// range, while "notes/ab.md" sorts after it because "b" comes after "0". With ?5 set to 1,
// "notes/a/b/x.md" is dropped, since the rest after ?2 is "b/x.md" and still holds a "/".
constexpr std::string_view kNoteBackedFolderListing = QV_NOTE_FOLDER_LISTING("file_path");

// The same listing of everything below the notes root: every note lies there,
// so the path range only filters (the unary "+" keeps it off the path index)
// and the rows are read in the order of the listing from the updated_at index,
// which a limit cuts short; through the path index every note would be read
// and sorted first.
constexpr std::string_view kNoteBackedRootListing = QV_NOTE_FOLDER_LISTING("+file_path");
#undef QV_NOTE_FOLDER_LISTING

// The folder every note file lies below.
constexpr std::string_view kNotesRootFolder = "notes";

// Nothing is put between the two parts, so a prefix has to bring its own ": ".
DomainError failure(std::string_view prefix, std::string_view detail) {
  return DomainError::infrastructure(fmt::format("{}{}", prefix, detail));
}

DomainError sql_failure(std::string_view prefix, const sqlite::Error& error) {
  return failure(prefix, error.message);
}

std::string conversion_failure(const DomainError& error) {
  return fmt::format("conversion error from type Text at index: 0, {}", error.display());
}

// Typed column reads that report a missing required value or an unparsable one.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& statement) : statement_(statement) {}

  // The null test comes before the read so that a required value that is absent becomes an error
  // naming its column, instead of passing for an empty text.
  std::expected<std::string, std::string> text(int column) const {
    if (statement_.column_is_null(column)) {
      return std::unexpected(
          fmt::format("invalid column type Null at index: {}, name: {}", column, statement_.column_name(column)));
    }
    return statement_.column_text(column);
  }
  std::optional<std::string> optional_text(int column) const { return statement_.column_optional_text(column); }
  // SQLite reads a null integer column as 0, which would look like a real count or flag, hence the
  // test first.
  std::expected<std::int64_t, std::string> integer(int column) const {
    if (statement_.column_is_null(column)) {
      return std::unexpected(
          fmt::format("invalid column type Null at index: {}, name: {}", column, statement_.column_name(column)));
    }
    return statement_.column_int64(column);
  }
  // Reads the required text, then runs it through the given parse function. The DomainError of a
  // failed parse is flattened to text here, because a converter does not know the operation. The
  // query helper wraps that text in a new DomainError with the operation's prefix.
  template <class T>
  std::expected<T, std::string> parsed(int column, Result<T> (*parse)(std::string_view)) const {
    auto raw = text(column);
    if (!raw) return std::unexpected(std::move(raw).error());
    auto value = parse(*raw);
    if (!value) return std::unexpected(conversion_failure(value.error()));
    return std::move(*value);
  }
  // Here a null is a valid answer and gives an empty optional. Only text that is present but does
  // not parse is an error.
  std::expected<std::optional<Timestamp>, std::string> optional_timestamp(int column) const {
    auto raw = optional_text(column);
    if (!raw) return std::optional<Timestamp>();
    auto value = shared::parse_timestamp(*raw);
    if (!value) return std::unexpected(conversion_failure(value.error()));
    return std::optional<Timestamp>(*value);
  }

 private:
  // Held by reference: the reader sees whatever row the statement stands on, so it must not
  // outlive the statement and is made anew for each row.
  const sqlite::Statement& statement_;
};

// QV_TRY passes the error of any std::expected through, so it serves the rows too.
std::expected<DataSourceRecord, std::string> row_to_data_source_record(const sqlite::Statement& statement) {
  // The indexes below are positions in QV_FULL_RECORD_COLUMNS. The first column that is null where
  // a value is required, or does not parse, ends the conversion with its error, and the
  // half-filled record is dropped.
  const RowReader row(statement);
  DataSourceRecord record;
  record.source_id = shared::SourceId::from_string(QV_TRY(row.text(0)));
  record.source_type = QV_TRY(row.parsed<DataSourceType>(1, &DataSourceType::try_from_str));
  record.pipeline_policy_state = QV_TRY(row.parsed<PipelinePolicyState>(2, &PipelinePolicyState::try_from_str));
  record.content_hash = QV_TRY(row.text(3));
  record.last_processed_hash = row.optional_text(4);
  // The policy sits at index 5, after the two hashes, and not next to the policy state as it does
  // in the listing queries.
  record.pipeline_policy = QV_TRY(row.parsed<PipelinePolicy>(5, &PipelinePolicy::try_from_str));
  record.last_processed_at = QV_TRY(row.optional_timestamp(6));
  record.file_path = row.optional_text(7);
  record.original_path = row.optional_text(8);
  record.url = row.optional_text(9);
  record.title = row.optional_text(10);
  record.char_count = QV_TRY(row.integer(11));
  record.last_checked_at = QV_TRY(row.optional_timestamp(12));
  // Stored as an integer; any value other than 0 counts as true.
  record.is_directory = QV_TRY(row.integer(13)) != 0;
  record.created_at = QV_TRY(row.parsed<Timestamp>(14, &shared::parse_timestamp));
  record.updated_at = QV_TRY(row.parsed<Timestamp>(15, &shared::parse_timestamp));
  record.deleted_at = QV_TRY(row.optional_timestamp(16));
  return record;
}

std::expected<NoteBackedDataSourceListItem, std::string> row_to_list_item(const sqlite::Statement& statement) {
  // The indexes follow the shorter column list of the listing queries, where the policy is at 3
  // and the path at 4. A row from the full column list does not fit this converter.
  const RowReader row(statement);
  NoteBackedDataSourceListItem item;
  item.source_id = shared::SourceId::from_string(QV_TRY(row.text(0)));
  item.source_type = QV_TRY(row.parsed<DataSourceType>(1, &DataSourceType::try_from_str));
  item.pipeline_policy_state = QV_TRY(row.parsed<PipelinePolicyState>(2, &PipelinePolicyState::try_from_str));
  item.pipeline_policy = QV_TRY(row.parsed<PipelinePolicy>(3, &PipelinePolicy::try_from_str));
  // The path can be read as required because the listing queries keep only rows whose file_path is
  // not null.
  item.file_path = QV_TRY(row.text(4));
  item.title = row.optional_text(5);
  item.char_count = QV_TRY(row.integer(6));
  item.updated_at = QV_TRY(row.parsed<Timestamp>(7, &shared::parse_timestamp));
  return item;
}

std::expected<DataSourceSummary, std::string> row_to_summary(const sqlite::Statement& statement) {
  // Follows the column order of kSummaryBatchHead. The id and the type are required, while title,
  // file path and original path may each be null.
  const RowReader row(statement);
  auto id = shared::SourceId::from_string(QV_TRY(row.text(0)));
  const DataSourceType type = QV_TRY(row.parsed<DataSourceType>(1, &DataSourceType::try_from_str));
  return make_data_source_summary(std::move(id), type, row.optional_text(2), row.optional_text(3),
                                  row.optional_text(4));
}

std::expected<NoteFolderPolicyRecord, std::string> row_to_policy(const sqlite::Statement& statement) {
  // Follows the column order of the SELECT in list_all.
  const RowReader row(statement);
  NoteFolderPolicyRecord record;
  record.folder_path = QV_TRY(row.text(0));
  record.policy = QV_TRY(row.parsed<PipelinePolicy>(1, &PipelinePolicy::try_from_str));
  record.updated_at = QV_TRY(row.parsed<Timestamp>(2, &shared::parse_timestamp));
  return record;
}

#undef QV_ROW_TRY

// The messages of one operation.
struct Prefixes {
  // Each text that is used ends in ": ", since failure() appends the detail directly.
  std::string_view prepare;
  std::string_view execute;  // a single look-up's whole run, or a list's binding
  std::string_view row;      // a list's stepping and conversion
};

// Looks up at most one row. The values are bound in the order given, the first to ?1. No row is a
// normal answer and gives an empty optional, while a row that does not convert is an error. Only
// the first step is taken, so if several rows match, the others are not looked at.
template <class Row, class Convert, class... Values>
Result<std::optional<Row>> query_one(const shared::AppDatabase& database, std::string_view sql,
                                     const Prefixes& prefixes, Convert convert, const Values&... values) {
  // The connection is declared before the statement and so is released after it. The cached
  // statement belongs to the connection, so that order has to stay.
  auto connection = QV_TRY(database.connection());
  auto statement = connection.cached_statement(sql);
  if (!statement) return std::unexpected(sql_failure(prefixes.prepare, statement.error()));
  if (auto bound = (*statement)->bind_all(values...); !bound) {
    return std::unexpected(sql_failure(prefixes.execute, bound.error()));
  }
  auto has_row = (*statement)->step();
  if (!has_row) return std::unexpected(sql_failure(prefixes.execute, has_row.error()));
  if (!*has_row) return std::optional<Row>();
  // The row is turned into a record of its own while the statement still stands on it; the column
  // values are not available once the statement moves on.
  auto row = convert(**statement);
  if (!row) return std::unexpected(failure(prefixes.execute, row.error()));
  return std::optional<Row>(std::move(*row));
}

// Steps a statement that the caller has already bound until it has no more rows. One row that
// fails to convert fails the whole call, and the rows collected before it are dropped, so a caller
// never gets a partial list for a full one.
template <class Row, class Convert>
Result<std::vector<Row>> collect_rows(sqlite::Statement& statement, const Prefixes& prefixes, Convert convert) {
  std::vector<Row> rows;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(sql_failure(prefixes.row, has_row.error()));
    if (!*has_row) return rows;
    auto row = convert(statement);
    if (!row) return std::unexpected(failure(prefixes.row, row.error()));
    rows.push_back(std::move(*row));
  }
}

// The list counterpart of query_one. Here the execute prefix covers only the binding, because
// SQLite does its work while stepping, and collect_rows reports those errors under the row prefix.
template <class Row, class Convert, class... Values>
Result<std::vector<Row>> query_all(const shared::AppDatabase& database, std::string_view sql, const Prefixes& prefixes,
                                   Convert convert, const Values&... values) {
  auto connection = QV_TRY(database.connection());
  auto statement = connection.cached_statement(sql);
  if (!statement) return std::unexpected(sql_failure(prefixes.prepare, statement.error()));
  if (auto bound = (*statement)->bind_all(values...); !bound) {
    return std::unexpected(sql_failure(prefixes.execute, bound.error()));
  }
  return collect_rows<Row>(**statement, prefixes, convert);
}

// An absent time stays absent, so the column is bound as an empty optional and not as an empty
// text, which optional_timestamp would try to parse on the way back.
std::optional<std::string> optional_time_text(const std::optional<Timestamp>& time) {
  if (!time) return std::nullopt;
  return time->to_string();
}

// "\", "%" and "_" stand for themselves in a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text) {
  // "50%_a" becomes "50\%\_a". Going byte by byte is enough for UTF-8, because the bytes of a
  // multi-byte character are never equal to one of these ASCII characters.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// An empty result means no filter: the listings test "?1 IS NULL" and then let each type through.
// The DataSourceType objects below are temporaries, so the returned view depends on as_str giving
// text that does not live inside the object.
std::optional<std::string_view> type_filter_text(NoteBackedTypeFilter filter) {
  switch (filter) {
    case NoteBackedTypeFilter::All:
      return std::nullopt;
    case NoteBackedTypeFilter::JournalEntry:
      return DataSourceType(DataSourceType::JournalEntry).as_str();
    case NoteBackedTypeFilter::ImportedFile:
      return DataSourceType(DataSourceType::ImportedFile).as_str();
    case NoteBackedTypeFilter::WebSnapshot:
      return DataSourceType(DataSourceType::WebSnapshot).as_str();
  }
  // Reached only by a value outside the enumerators above, which is treated as no filter. The
  // switch has no default, so a compiler can warn when a new enumerator is not handled.
  return std::nullopt;
}

// The row text is empty for the single look-ups because query_one reports stepping and conversion
// under the execute prefix and does not use it.
constexpr Prefixes kByIdPrefixes{
    "failed to prepare data source lookup by id: ", "failed to query data source by id: ", ""};
constexpr Prefixes kByFilePathPrefixes{
    "failed to prepare data source lookup by file path: ", "failed to query data source by file path: ", ""};
constexpr Prefixes kByOriginalPathPrefixes{
    "failed to prepare data source lookup by original path: ", "failed to query data source by original path: ", ""};
constexpr Prefixes kInclusiveByOriginalPathPrefixes{"failed to prepare inclusive data source lookup by original path: ",
                                                    "failed to query inclusive data source by original path: ", ""};
constexpr Prefixes kByUrlPrefixes{
    "failed to prepare data source lookup by url: ", "failed to query data source by url: ", ""};
constexpr Prefixes kByTypePrefixes{
    "failed to prepare data source listing by type: ", "failed to execute data source listing by type: ",
    "failed to decode data source row: "};
constexpr Prefixes kUnprocessedPrefixes{
    "failed to prepare unprocessed data source query: ", "failed to execute unprocessed data source query: ",
    "failed to decode unprocessed data source row: "};
constexpr Prefixes kNoteBackedPrefixes{
    "failed to prepare note-backed data source list query: ", "failed to execute note-backed data source list query: ",
    "failed to decode note-backed data source row: "};
constexpr Prefixes kListingPrefixes{"failed to prepare note-backed data source summary query: ",
                                    "failed to execute note-backed data source summary query: ",
                                    "failed to decode note-backed data source summary row: "};
constexpr Prefixes kSummaryBatchPrefixes{
    "failed to prepare data source summary batch query: ", "failed to execute data source summary batch query: ",
    "failed to decode data source summary row: "};
constexpr Prefixes kPolicyListPrefixes{
    "failed to prepare note folder policy list query: ", "failed to execute note folder policy list query: ",
    "failed to decode note folder policy row: "};

constexpr std::string_view kSavePrefix = "failed to save data source record: ";
constexpr std::string_view kMarkProcessedPrefix = "failed to mark data source processed: ";

// Binds the record to kUpsert prepared on statement and runs it.
sqlite::SqlResult<std::int64_t> run_upsert(sqlite::Statement& statement, const DataSourceRecord& record) {
  // The order is that of the parameters ?1 to ?17 in kUpsert. kInsertIfMissing has the same
  // parameters in the same order, so save_edits runs it through here as well. A change to one of
  // the three has to be made in all of them.
  if (auto bound = statement.bind_all(
          record.source_id.as_str(), record.source_type.as_str(), record.pipeline_policy_state.as_str(),
          record.pipeline_policy.as_str(), record.content_hash, record.last_processed_hash,
          optional_time_text(record.last_processed_at), record.file_path, record.original_path, record.url,
          record.title, record.char_count, optional_time_text(record.last_checked_at), record.is_directory,
          record.created_at.to_string(), record.updated_at.to_string(), optional_time_text(record.deleted_at));
      !bound) {
    return std::unexpected(std::move(bound).error());
  }
  return statement.execute();
}

// The insert of save for a row that is not there; a row that is stays as it is.
constexpr std::string_view kInsertIfMissing =
    "INSERT INTO data_sources (source_id, source_type, pipeline_policy_state, pipeline_policy, content_hash, "
    "last_processed_hash, last_processed_at, file_path, original_path, url, title, char_count, last_checked_at, "
    "is_directory, created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
    "ON CONFLICT(source_id) DO NOTHING";

// These overloads give the column table one name to call for each member type, so the template
// below need not know how a value is stored. They must store a value the same way run_upsert does,
// or the same record would read differently depending on which write was used.
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, const std::string& value) {
  return statement.bind(index, value);
}
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, const std::optional<std::string>& value) {
  return statement.bind(index, value);
}
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, std::int64_t value) {
  return statement.bind(index, value);
}
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, bool value) {
  return statement.bind(index, value);
}
// The text is a temporary that is gone when this returns, while the statement runs later, so the
// binding must not depend on it staying alive.
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, const Timestamp& value) {
  return statement.bind(index, value.to_string());
}
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, const std::optional<Timestamp>& value) {
  return statement.bind(index, optional_time_text(value));
}
// Covers the type, policy state and policy columns, whose values are stored as the text from
// as_str(). Where a plain overload above fits equally well, overload resolution prefers that one.
template <class T>
  requires requires(const T& value) { value.as_str(); }
sqlite::SqlResult<void> bind_field(sqlite::Statement& statement, int index, const T& value) {
  return statement.bind(index, value.as_str());
}

// A column that an edit may set: every one the upsert overwrites, so never created_at.
struct EditableColumn {
  // Goes into the SQL text as it is, so it has to be a fixed column name and not text from
  // outside.
  std::string_view name;
  // Compares the same member that bind writes, so a column flagged as changed is also the one
  // whose value is sent.
  bool (*changed)(const DataSourceRecord& read, const DataSourceRecord& edited);
  sqlite::SqlResult<void> (*bind)(sqlite::Statement& statement, int index, const DataSourceRecord& record);
};

// The member is a template argument, so the two lambdas capture nothing and convert to plain
// function pointers, which lets the table be constexpr. For an optional member, going from empty
// to a value or back counts as a change.
template <auto Member>
constexpr EditableColumn editable(std::string_view name) {
  return EditableColumn{
      name, [](const DataSourceRecord& read, const DataSourceRecord& edited) { return read.*Member != edited.*Member; },
      [](sqlite::Statement& statement, int index, const DataSourceRecord& record) {
        return bind_field(statement, index, record.*Member);
      }};
}

// The position of an entry is its bit in the mask: source_type is bit 0, title bit 9, updated_at
// bit 13. Masks live only within one save_edits call, so reordering does no harm. A column left
// out of this table would not be seen as changed, and save_edits would not write it to an existing
// row.
constexpr std::array kEditableColumns{
    editable<&DataSourceRecord::source_type>("source_type"),
    editable<&DataSourceRecord::pipeline_policy_state>("pipeline_policy_state"),
    editable<&DataSourceRecord::pipeline_policy>("pipeline_policy"),
    editable<&DataSourceRecord::content_hash>("content_hash"),
    editable<&DataSourceRecord::last_processed_hash>("last_processed_hash"),
    editable<&DataSourceRecord::last_processed_at>("last_processed_at"),
    editable<&DataSourceRecord::file_path>("file_path"),
    editable<&DataSourceRecord::original_path>("original_path"),
    editable<&DataSourceRecord::url>("url"),
    editable<&DataSourceRecord::title>("title"),
    editable<&DataSourceRecord::char_count>("char_count"),
    editable<&DataSourceRecord::last_checked_at>("last_checked_at"),
    editable<&DataSourceRecord::is_directory>("is_directory"),
    editable<&DataSourceRecord::updated_at>("updated_at"),
    editable<&DataSourceRecord::deleted_at>("deleted_at"),
};
// The mask is a 32-bit value, and shifting by 32 or more would be undefined behaviour.
static_assert(kEditableColumns.size() < 32);

// The columns an edit changed, one bit each in the order of kEditableColumns.
std::uint32_t changed_columns(const DataSourceEdit& edit) {
  // Compares what the caller read with what the caller wants, not with the row as it is now. If
  // title and updated_at differ, bits 9 and 13 are set and the mask is 512 + 8192 = 8704. Columns
  // outside the mask are not written, so a change another writer made to them meanwhile survives.
  std::uint32_t mask = 0;
  for (std::size_t column = 0; column < kEditableColumns.size(); ++column) {
    if (kEditableColumns[column].changed(edit.read, edit.edited)) mask |= std::uint32_t{1} << column;
  }
  return mask;
}

// "UPDATE data_sources SET a = ?2, b = ?3 WHERE source_id = ?1" for the columns of the mask.
std::string narrow_update_sql(std::uint32_t mask) {
  // The mask must not be 0, which would leave SET with nothing after it; save_edits deals with
  // that case first. For the mask 8704 the result is "UPDATE data_sources SET title = ?2,
  // updated_at = ?3 WHERE source_id = ?1".
  std::string sql = "UPDATE data_sources SET ";
  int index = 1;
  for (std::size_t column = 0; column < kEditableColumns.size(); ++column) {
    if ((mask & (std::uint32_t{1} << column)) == 0) continue;
    // index is still 1 before the first column, because ?1 is kept for the id, so the first column
    // gets no comma and becomes ?2.
    if (index > 1) sql += ", ";
    sql += fmt::format("{} = ?{}", kEditableColumns[column].name, ++index);
  }
  sql += " WHERE source_id = ?1";
  return sql;
}

// Binds the edited values of the mask's columns to narrow_update_sql(mask) and runs it.
sqlite::SqlResult<std::int64_t> run_narrow_update(sqlite::Statement& statement, std::uint32_t mask,
                                                  const DataSourceRecord& edited) {
  // Walks the columns in the same order and with the same counting as narrow_update_sql, so each
  // value meets its own parameter. The statement has to be prepared from the same mask.
  if (auto bound = statement.bind(1, edited.source_id.as_str()); !bound) return std::unexpected(bound.error());
  int index = 1;
  for (std::size_t column = 0; column < kEditableColumns.size(); ++column) {
    if ((mask & (std::uint32_t{1} << column)) == 0) continue;
    if (auto bound = kEditableColumns[column].bind(statement, ++index, edited); !bound) {
      return std::unexpected(bound.error());
    }
  }
  // The result is the number of rows updated; 0 tells save_edits that no row has this id.
  return statement.execute();
}

}  // namespace

// Works on the caller's connection, so the write becomes part of a transaction the caller has
// open. save_edit relies on this to read and write in one step. Columns are overwritten without a
// look at what is stored.
Result<void> save_with_connection(sqlite::Connection& connection, const DataSourceRecord& record) {
  auto statement = connection.prepare(kUpsert);
  if (!statement) return std::unexpected(sql_failure(kSavePrefix, statement.error()));
  auto done = run_upsert(*statement, record);
  if (!done) return std::unexpected(sql_failure(kSavePrefix, done.error()));
  return {};
}

Result<void> mark_processed_with_connection(sqlite::Connection& connection, const shared::SourceId& id,
                                            std::string_view content_hash, Timestamp at) {
  // Leaves content_hash and updated_at alone. If the content changed while the source was being
  // processed, the hash given here differs from the stored content_hash, and kSelectUnprocessed
  // can pick the row up again.
  auto changed = connection.execute(
      "UPDATE data_sources SET last_processed_hash = ?1, last_processed_at = ?2 WHERE source_id = ?3", content_hash,
      at.to_string(), id.as_str());
  if (!changed) return std::unexpected(sql_failure(kMarkProcessedPrefix, changed.error()));
  // A missing row is an error here, unlike in mark_deleted_by_id, because the finished work would
  // otherwise go unrecorded without notice. A soft-deleted row still counts as found.
  if (*changed == 0) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("data source '{}' was not found while marking processed", id.as_str())));
  }
  return {};
}

Result<void> SqliteDataSourceRepository::save(const DataSourceRecord& record) const {
  // The connection keeps the statement prepared: an import saves one record per file.
  auto connection = QV_TRY(database_.connection());
  // Replaces each column of an existing row except created_at, with no regard to changes made
  // since the record was read. Callers that have to keep such changes use save_edit or save_edits.
  auto statement = connection.cached_statement(kUpsert);
  if (!statement) return std::unexpected(sql_failure(kSavePrefix, statement.error()));
  auto done = run_upsert(**statement, record);
  if (!done) return std::unexpected(sql_failure(kSavePrefix, done.error()));
  return {};
}

Result<void> SqliteDataSourceRepository::save_edits(const std::vector<DataSourceEdit>& edits) const {
  // Returns before a transaction is opened for nothing.
  if (edits.empty()) return {};
  // All edits share one transaction. The first failure returns from the lambda, and the edits
  // after it are not tried.
  return database_.with_transaction([&](shared::sqlite::Connection& connection) -> Result<void> {
    // Each statement is prepared once for every row that needs it: a night's
    // check changes the same few columns of most rows.
    std::unordered_map<std::uint32_t, sqlite::Statement> updates;
    // These two are prepared on first use, since many batches need neither of them.
    std::optional<sqlite::Statement> upsert;
    std::optional<sqlite::Statement> insert;
    // Prepares the statement into its slot the first time and hands back the same one afterwards.
    // The returned pointer points into the optional, which stays in place until the lambda around
    // it ends.
    const auto prepared = [&](std::optional<sqlite::Statement>& slot,
                              std::string_view sql) -> sqlite::SqlResult<sqlite::Statement*> {
      if (!slot) {
        auto statement = connection.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement).error());
        slot.emplace(std::move(*statement));
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before each reuse. On a newly prepared statement it has nothing to undo.
      slot->reset();
      return &*slot;
    };
    for (const auto& edit : edits) {
      const std::uint32_t mask = changed_columns(edit);
      if (mask == 0) {
        // Nothing changed: a row that is there stays, one that is not is inserted.
        auto statement = prepared(insert, kInsertIfMissing);
        if (!statement) return std::unexpected(sql_failure(kSavePrefix, statement.error()));
        // run_upsert only binds and runs, so it serves the DO NOTHING insert as well; the conflict
        // rule is in the SQL text.
        if (auto done = run_upsert(**statement, edit.edited); !done) {
          return std::unexpected(sql_failure(kSavePrefix, done.error()));
        }
        continue;
      }
      // Edits that changed the same columns share a statement. A hundred rows that differ only in
      // last_checked_at all have the mask 2048, bit 11, and cause one prepare.
      auto found = updates.find(mask);
      if (found == updates.end()) {
        auto statement = connection.prepare(narrow_update_sql(mask));
        if (!statement) return std::unexpected(sql_failure(kSavePrefix, statement.error()));
        found = updates.emplace(mask, std::move(*statement)).first;
      }
      found->second.reset();
      auto changed = run_narrow_update(found->second, mask, edit.edited);
      if (!changed) return std::unexpected(sql_failure(kSavePrefix, changed.error()));
      // SQLite counts a matched row even when the new values equal the stored ones, so 0 means
      // that the id is absent and not that nothing differed.
      if (*changed > 0) continue;
      // The row is not there (any more): the edit stands as it is.
      auto statement = prepared(upsert, kUpsert);
      if (!statement) return std::unexpected(sql_failure(kSavePrefix, statement.error()));
      // The whole edited record is written here, because a new row needs the unchanged columns
      // too.
      if (auto done = run_upsert(**statement, edit.edited); !done) {
        return std::unexpected(sql_failure(kSavePrefix, done.error()));
      }
    }
    return {};
  });
}

Result<void> SqliteDataSourceRepository::save_edit(const std::optional<DataSourceRecord>& read,
                                                   const DataSourceRecord& edited) const {
  // The current row is read and the merged one written within the same transaction, so the merge
  // works on the row that the write then replaces.
  return database_.with_transaction([&](shared::sqlite::Connection& connection) -> Result<void> {
    // The query does not test deleted_at, so a row that was soft-deleted in the meantime is also
    // seen as current.
    auto statement = connection.prepare(kSelectById);
    if (!statement) return std::unexpected(sql_failure(kByIdPrefixes.prepare, statement.error()));
    if (auto bound = statement->bind_all(edited.source_id.as_str()); !bound) {
      return std::unexpected(sql_failure(kByIdPrefixes.execute, bound.error()));
    }
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(sql_failure(kByIdPrefixes.execute, has_row.error()));
    // Stays empty when no row has the id, which the merge is told as such.
    std::optional<DataSourceRecord> current;
    if (*has_row) {
      auto row = row_to_data_source_record(*statement);
      if (!row) return std::unexpected(failure(kByIdPrefixes.execute, row.error()));
      current = std::move(*row);
    }
    // Three versions go into the merge: what the caller read, what the caller wants, and what is
    // stored now. Both read and current may be empty.
    return save_with_connection(connection, rebase_data_source_edit(read, edited, current));
  });
}

Result<std::optional<DataSourceRecord>> SqliteDataSourceRepository::find_by_id(const shared::SourceId& id) const {
  // A soft-deleted record is returned too, since kSelectById does not filter on deleted_at.
  return query_one<DataSourceRecord>(database_, kSelectById, kByIdPrefixes, row_to_data_source_record, id.as_str());
}

Result<std::vector<DataSourceSummary>> SqliteDataSourceRepository::find_summaries_by_ids(
    const std::vector<shared::SourceId>& ids) const {
  if (ids.empty()) return std::vector<DataSourceSummary>();
  // The placeholders are fixed text; the ids only ever reach SQLite as bound values.
  std::string sql(kSummaryBatchHead);
  // Three ids give "?, ?, ?". SQLite numbers plain placeholders from 1, left to right, which is
  // why the binding below uses index + 1.
  for (std::size_t index = 0; index < ids.size(); ++index) sql += index == 0 ? "?" : ", ?";
  sql += ")";
  auto connection = QV_TRY(database_.connection());
  // Not taken from the statement cache: the text depends on the number of ids, so each length
  // would take an entry of its own. SQLite limits the parameters of one statement, and a list
  // beyond that limit fails here as a prepare error.
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(sql_failure(kSummaryBatchPrefixes.prepare, statement.error()));
  for (std::size_t index = 0; index < ids.size(); ++index) {
    if (auto bound = statement->bind(static_cast<int>(index + 1), ids[index].as_str()); !bound) {
      return std::unexpected(sql_failure(kSummaryBatchPrefixes.execute, bound.error()));
    }
  }
  // The result follows neither the order nor the length of ids: there is no ORDER BY, unknown and
  // deleted ids are left out, and an id given twice yields one row. Callers match by source_id and
  // not by position.
  return collect_rows<DataSourceSummary>(*statement, kSummaryBatchPrefixes, row_to_summary);
}

Result<void> SqliteDataSourceRepository::mark_deleted_by_id(const shared::SourceId& id, Timestamp at) const {
  auto connection = QV_TRY(database_.connection());
  // A soft delete: the row stays and both times get the same value through ?1. An unknown id
  // changes nothing and is still a success, and a row already deleted gets the new time.
  auto done = connection->execute("UPDATE data_sources SET deleted_at = ?1, updated_at = ?1 WHERE source_id = ?2",
                                  at.to_string(), id.as_str());
  if (!done) return std::unexpected(sql_failure("failed to mark data source deleted by id: ", done.error()));
  return {};
}

Result<std::vector<DataSourceRecord>> SqliteDataSourceRepository::list_note_backed() const {
  return query_all<DataSourceRecord>(database_, kSelectNoteBacked, kNoteBackedPrefixes, row_to_data_source_record);
}

Result<std::vector<NoteBackedDataSourceListItem>> SqliteDataSourceRepository::list_note_backed_summaries(
    const NoteBackedDataSourceQuery& query) const {
  // Left empty, it reaches SQL as null, where COALESCE turns it into -1, which SQLite takes as no
  // limit.
  std::optional<std::int64_t> limit;
  if (query.limit) {
    // Tested before the cast, because a larger value would turn negative and then be read as no
    // limit at all.
    if (*query.limit > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(DomainError::validation("note list limit overflowed i64"));
    }
    limit = static_cast<std::int64_t>(*query.limit);
  }
  std::optional<std::string> pattern;
  // Folding comes first, as the columns are folded in the query too, and the wildcards are added
  // last so that they are not escaped. "A_b" becomes "%a\_b%". An empty query gives "%%", which
  // matches every row, while an absent one switches the test off.
  if (query.query) pattern = "%" + escape_like(shared::fold_case_full(*query.query)) + "%";
  if (!query.folder_path) {
    // The unfiltered listing does not use ?2. An empty value is bound there so that the pattern
    // stays ?3 and the limit ?4, as in the folder listings.
    return query_all<NoteBackedDataSourceListItem>(database_, kNoteBackedListing, kListingPrefixes, row_to_list_item,
                                                   type_filter_text(query.filter_type), std::optional<std::string>(),
                                                   pattern, limit);
  }
  // The root's own notes are few, so its folder-only listing keeps the path index.
  const std::string_view listing =
      *query.folder_path == kNotesRootFolder && !query.folder_only ? kNoteBackedRootListing : kNoteBackedFolderListing;
  // The values are in the order ?1 to ?6: type, folder with "/", pattern, limit, folder-only flag,
  // end of the range. The folder has to come without a closing "/", since "notes/a/" would turn
  // into "notes/a//" and match no ordinary path.
  return query_all<NoteBackedDataSourceListItem>(database_, listing, kListingPrefixes, row_to_list_item,
                                                 type_filter_text(query.filter_type), *query.folder_path + "/", pattern,
                                                 limit, static_cast<std::int64_t>(query.folder_only ? 1 : 0),
                                                 *query.folder_path + "0");
}

Result<std::optional<DataSourceRecord>> SqliteDataSourceRepository::find_by_file_path(
    std::string_view file_path) const {
  return query_one<DataSourceRecord>(database_, kSelectByFilePath, kByFilePathPrefixes, row_to_data_source_record,
                                     file_path);
}

Result<std::vector<DataSourceRecord>> SqliteDataSourceRepository::find_unprocessed() const {
  return query_all<DataSourceRecord>(database_, kSelectUnprocessed, kUnprocessedPrefixes, row_to_data_source_record);
}

Result<std::optional<DataSourceRecord>> SqliteDataSourceRepository::find_by_original_path(DataSourceType type,
                                                                                          std::string_view path) const {
  // The literal queries name their type in the text and ignore the value of ?1, so each must be
  // chosen only for its own type. Any other type takes the general query, which compares ?1.
  const std::string_view sql = type == DataSourceType::ImportedFile  ? kSelectLiveImportedFileByOriginalPath
                               : type == DataSourceType::WatchedFile ? kSelectLiveWatchedFileByOriginalPath
                                                                     : kSelectLiveByOriginalPath;
  return query_one<DataSourceRecord>(database_, sql, kByOriginalPathPrefixes, row_to_data_source_record, type.as_str(),
                                     path);
}

Result<std::optional<DataSourceRecord>> SqliteDataSourceRepository::find_by_url(DataSourceType type,
                                                                                std::string_view url) const {
  // The same choice as for the paths, but only WebSnapshot has a literal variant here.
  const std::string_view sql = type == DataSourceType::WebSnapshot ? kSelectWebSnapshotByUrl : kSelectByUrl;
  return query_one<DataSourceRecord>(database_, sql, kByUrlPrefixes, row_to_data_source_record, type.as_str(), url);
}

Result<std::optional<DataSourceRecord>> SqliteDataSourceRepository::find_by_original_path_including_deleted(
    DataSourceType type, std::string_view path) const {
  // Must cover the same types as the choice in find_by_original_path; the two differ only in
  // whether deleted rows count.
  const std::string_view sql = type == DataSourceType::ImportedFile  ? kSelectAnyImportedFileByOriginalPath
                               : type == DataSourceType::WatchedFile ? kSelectAnyWatchedFileByOriginalPath
                                                                     : kSelectAnyByOriginalPath;
  return query_one<DataSourceRecord>(database_, sql, kInclusiveByOriginalPathPrefixes, row_to_data_source_record,
                                     type.as_str(), path);
}

Result<std::vector<DataSourceRecord>> SqliteDataSourceRepository::list_by_type(DataSourceType type) const {
  return query_all<DataSourceRecord>(database_, kSelectByType, kByTypePrefixes, row_to_data_source_record,
                                     type.as_str());
}

Result<void> SqliteDataSourceRepository::mark_processed(const shared::SourceId& id, std::string_view content_hash,
                                                        Timestamp at) const {
  auto connection = QV_TRY(database_.connection());
  // The free function does the work, so code that already holds a connection gets the same update
  // and the same error for an unknown id.
  return mark_processed_with_connection(connection.get(), id, content_hash, at);
}

Result<void> SqliteDataSourceRepository::save(const NoteFolderPolicyRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  // There is one row per folder: saving a folder again replaces its policy and time instead of
  // adding a second row.
  auto done = connection->execute(
      "INSERT INTO note_folder_policies (folder_path, policy, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(folder_path) DO UPDATE SET policy = excluded.policy, updated_at = excluded.updated_at",
      record.folder_path, record.policy.as_str(), record.updated_at.to_string());
  if (!done) return std::unexpected(sql_failure("failed to save note folder policy: ", done.error()));
  return {};
}

Result<void> SqliteDataSourceRepository::remove(std::string_view folder_path) const {
  auto connection = QV_TRY(database_.connection());
  // Removes the policy of exactly this folder. Those of its subfolders stay, and a folder without
  // a policy is not an error.
  auto done = connection->execute("DELETE FROM note_folder_policies WHERE folder_path = ?1", folder_path);
  if (!done) return std::unexpected(sql_failure("failed to delete note folder policy: ", done.error()));
  return {};
}

Result<std::optional<PipelinePolicy>> SqliteDataSourceRepository::find_nearest_policy(
    std::string_view folder_path) const {
  // Reads the whole policy table on each call and picks the nearest folder in memory. A caller
  // with many folders to look up can read list_all once and use nearest_folder_policy itself.
  const auto records = QV_TRY(list_all());
  return nearest_folder_policy(records, folder_path);
}

Result<std::vector<NoteFolderPolicyRecord>> SqliteDataSourceRepository::list_all() const {
  // Sorting by path puts a folder before its subfolders, since a text sorts before any longer text
  // that begins with it: "notes/a" comes before "notes/a/b".
  return query_all<NoteFolderPolicyRecord>(
      database_, "SELECT folder_path, policy, updated_at FROM note_folder_policies ORDER BY folder_path ASC",
      kPolicyListPrefixes, row_to_policy);
}

}  // namespace qv::ingest
