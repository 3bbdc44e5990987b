#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "knowledge/infrastructure/row_decoding.hpp"

namespace qv::knowledge {

namespace {

namespace sqlite = shared::sqlite;
using shared::Result;

// A column folded as the indexes of folded names and merged ids hold it; the
// text must stay the same as theirs for the indexes to serve.
#define QV_FOLDED(column) "replace(replace(lower(" column "), '-', ' '), '_', ' ')"
// The keys that are ?1 or begin with ?1 and then a byte that is no word byte:
// one below '0', one from ':' to '`' (no capital letter is left after folding)
// and one from '{' to the bytes before U+0080. With an empty ?1, every key that
// begins with no word byte.
#define QV_KEY_RANGE(select, key, low, high) select " WHERE " key " >= ?1 || " low " AND " key " < ?1 || " high
#define QV_KEY_RANGES(select, key)       \
  QV_KEY_RANGE(select, key, "''", "'0'") \
  " UNION ALL " QV_KEY_RANGE(select, key, "':'", "'a'") " UNION ALL " QV_KEY_RANGE(select, key, "'{'", "char(128)")
#define QV_LIVE                                                                         \
  "c.deleted_at IS NULL "                                                               \
  "AND NOT EXISTS (SELECT 1 FROM concept_aliases ca WHERE ca.alias_id = c.concept_id) " \
  "AND NOT EXISTS (SELECT 1 FROM concept_merge_history cmh WHERE cmh.merged_id = c.concept_id)"
#define QV_TEXT_BYTES                                                    \
  "length(CAST(c.concept_id AS BLOB)) + length(CAST(c.name AS BLOB)) + " \
  "coalesce(length(CAST(c.description AS BLOB)), 0)"
#define QV_ENTRY_COLUMNS "SELECT c.concept_id, c.name, coalesce(c.description, ''), "

constexpr const char* kLeadingMatches =
    QV_KEY_RANGES("SELECT concept_id FROM concepts", QV_FOLDED("name")) " UNION ALL " QV_KEY_RANGES(
        "SELECT canonical_id FROM concept_aliases", QV_FOLDED("alias_id"));

// The ids come as one JSON array, so one statement serves a list of any length.
constexpr const char* kEntriesOf = QV_ENTRY_COLUMNS
    "coalesce(s.cached_importance, 0.0) FROM concepts c "
    "LEFT JOIN concept_scores s ON s.concept_id = c.concept_id "
    "WHERE c.concept_id IN (SELECT value FROM json_each(?1)) AND " QV_LIVE " ORDER BY c.concept_id";
constexpr const char* kAliasesOf =
    "SELECT canonical_id, alias_id FROM concept_aliases WHERE canonical_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY alias_id";

// The text of the size index, column for column, over every row: a lower
// bound for the live ones.
constexpr const char* kSmallestTextBytes =
    "SELECT min(length(CAST(concept_id AS BLOB)) + length(CAST(name AS BLOB)) + "
    "coalesce(length(CAST(description AS BLOB)), 0)) FROM concepts";

constexpr const char* kTopImportance = "SELECT max(cached_importance) FROM concept_scores";
constexpr const char* kImportanceBelow =
    "SELECT max(cached_importance) FROM concept_scores WHERE cached_importance < ?1";
// The importance of the score row that many rows from ?1 down.
constexpr const char* kBlockFloor =
    "SELECT cached_importance FROM concept_scores WHERE cached_importance <= ?1 "
    "ORDER BY cached_importance DESC LIMIT 1 OFFSET ?2";
// The scored concepts of importance in (?2, ?1], those at ?1 after (?3, ?4),
// sorted: the caller keeps the block small.
constexpr const char* kSortedBlock = QV_ENTRY_COLUMNS
    "s.cached_importance FROM concept_scores s INDEXED BY idx_concept_scores_importance "
    "CROSS JOIN concepts c WHERE c.concept_id = s.concept_id AND s.cached_importance <= ?1 "
    "AND s.cached_importance > ?2 AND (s.cached_importance < ?1 OR (c.name, c.concept_id) > (?3, ?4)) "
    "AND " QV_LIVE " AND " QV_TEXT_BYTES " <= ?5 ORDER BY s.cached_importance DESC, c.name, c.concept_id LIMIT ?6";
// The concepts of importance ?1 after (?2, ?3), read in name order: for an
// importance many concepts share (0 for every concept without a score).
constexpr const char* kNameWalk = QV_ENTRY_COLUMNS
    "coalesce(s.cached_importance, 0.0) FROM concepts c INDEXED BY idx_concepts_name_concept_id "
    "LEFT JOIN concept_scores s ON s.concept_id = c.concept_id WHERE (c.name, c.concept_id) > (?2, ?3) "
    "AND coalesce(s.cached_importance, 0.0) = ?1 AND " QV_LIVE " AND " QV_TEXT_BYTES
    " <= ?4 "
    "ORDER BY c.name, c.concept_id LIMIT ?5";

#undef QV_ENTRY_COLUMNS
#undef QV_TEXT_BYTES
#undef QV_LIVE
#undef QV_KEY_RANGES
#undef QV_KEY_RANGE
#undef QV_FOLDED

// An importance shared by more score rows than this is read in name order;
// smaller groups are read from the importance index and sorted.
constexpr std::int64_t kSortedBlockRows = 1024;

constexpr std::string_view kExecute = "failed to execute prompt concept query";
constexpr std::string_view kDecode = "failed to decode prompt concept row";

std::int64_t clamped(std::size_t value) {
  return static_cast<std::int64_t>(std::min<std::size_t>(value, std::numeric_limits<std::int64_t>::max()));
}

Result<PromptConceptEntry> decode_entry(const sqlite::Statement& statement) {
  auto id = QV_TRY(row::concept_id(statement, 0));
  return PromptConceptEntry{
      id.as_str(), statement.column_text(1), statement.column_text(2), statement.column_double(3), {}};
}

// The statements of one call read one snapshot, and take the file's read
// lock once instead of once each. Ends (rolled back: it wrote nothing) with
// the call.
Result<sqlite::Transaction> read_snapshot(sqlite::Connection& connection) {
  return sqlite::with_context(sqlite::Transaction::begin(connection, sqlite::TransactionBehavior::Deferred),
                              "failed to start prompt concept read");
}

Result<sqlite::Statement> prepare(sqlite::Connection& connection, const char* sql) {
  return sqlite::with_context(connection.prepare(sql), "failed to prepare prompt concept query");
}

// Runs the statement again with new values.
template <class... Values>
Result<void> rebind(sqlite::Statement& statement, const Values&... values) {
  statement.reset();
  return sqlite::with_context(statement.bind_all(values...), "{}", kExecute);
}

Result<std::optional<double>> read_importance(sqlite::Statement& statement) {
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kExecute))) return std::optional<double>{};
  return statement.column_optional_double(0);
}

// One read of the importance order, with its statements prepared once.
class ImportanceOrder {
 public:
  static Result<ImportanceOrder> open(sqlite::Connection& connection) {
    return ImportanceOrder{QV_TRY(prepare(connection, kTopImportance)), QV_TRY(prepare(connection, kImportanceBelow)),
                           QV_TRY(prepare(connection, kBlockFloor)), QV_TRY(prepare(connection, kSortedBlock)),
                           QV_TRY(prepare(connection, kNameWalk))};
  }

  Result<std::vector<PromptConceptEntry>> read(const std::optional<PromptConceptPosition>& after,
                                               std::int64_t max_text_bytes, std::size_t limit) {
    std::vector<PromptConceptEntry> out;
    // ("", "") comes before every entry: no concept id is empty.
    PromptConceptPosition at = after.value_or(PromptConceptPosition{});
    if (!after) {
      QV_TRY(rebind(top_));
      const auto top = QV_TRY(read_importance(top_));
      // Concepts without a score stand at 0, above any negative score.
      at.importance = std::max(top.value_or(0.0), 0.0);
    }
    while (out.size() < limit) {
      const auto wanted = static_cast<std::int64_t>(limit - out.size());
      const double level = at.importance;
      std::optional<double> below;
      bool walk = level == 0.0;
      if (!walk) {
        QV_TRY(rebind(floor_, level, kSortedBlockRows));
        below = QV_TRY(read_importance(floor_));
        walk = below == level;
      }
      if (walk) {
        QV_TRY(rebind(walk_, level, at.name, at.concept_id, max_text_bytes, wanted));
        QV_TRY(append(walk_, out));
        if (out.size() == limit) break;
        QV_TRY(rebind(below_, level));
        below = QV_TRY(read_importance(below_));
      } else {
        // Every score row in (floor, level] fits one block; 0 is a level of its own.
        double floor = below.value_or(-std::numeric_limits<double>::infinity());
        if (level > 0.0) floor = std::max(floor, 0.0);
        QV_TRY(rebind(sorted_, level, floor, at.name, at.concept_id, max_text_bytes, wanted));
        QV_TRY(append(sorted_, out));
        if (out.size() == limit) break;
      }
      if (level > 0.0 && (!below || *below <= 0.0)) below = 0.0;
      if (!below) break;
      at = PromptConceptPosition{*below, {}, {}};
    }
    return out;
  }

 private:
  ImportanceOrder(sqlite::Statement top, sqlite::Statement below, sqlite::Statement floor, sqlite::Statement sorted,
                  sqlite::Statement walk)
      : top_(std::move(top)),
        below_(std::move(below)),
        floor_(std::move(floor)),
        sorted_(std::move(sorted)),
        walk_(std::move(walk)) {}

  static Result<void> append(sqlite::Statement& statement, std::vector<PromptConceptEntry>& out) {
    for (auto& entry : QV_TRY(row::read_rows(statement, kExecute, kDecode, decode_entry))) {
      out.push_back(std::move(entry));
    }
    return {};
  }

  sqlite::Statement top_;
  sqlite::Statement below_;
  sqlite::Statement floor_;
  sqlite::Statement sorted_;
  sqlite::Statement walk_;
};

}  // namespace

Result<std::vector<PromptConceptEntry>> SqlitePromptConceptCatalog::find_by_leading_words(
    const std::vector<std::string>& words) const {
  auto connection = QV_TRY(database_.connection());
  const auto snapshot = QV_TRY(read_snapshot(*connection));
  auto matches = QV_TRY(prepare(*connection, kLeadingMatches));
  std::set<std::string> ids;
  // The empty word stands for the keys that begin with no word byte.
  const auto look_up = [&](std::string_view word) -> Result<void> {
    QV_TRY(rebind(matches, word));
    while (QV_TRY(sqlite::with_context(matches.step(), "{}", kExecute))) {
      ids.insert(QV_TRY(row::in_context(row::concept_id(matches, 0), kDecode)).as_str());
    }
    return {};
  };
  QV_TRY(look_up(""));
  for (const auto& word : words) {
    if (!word.empty()) QV_TRY(look_up(word));
  }
  if (ids.empty()) return std::vector<PromptConceptEntry>{};

  const std::string ids_json = nlohmann::json(ids).dump();
  auto entries_of = QV_TRY(prepare(*connection, kEntriesOf));
  QV_TRY(sqlite::with_context(entries_of.bind_all(ids_json), "{}", kExecute));
  auto entries = QV_TRY(row::read_rows(entries_of, kExecute, kDecode, decode_entry));
  std::map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < entries.size(); ++i) index_of.emplace(entries[i].concept_id, i);

  auto aliases_of = QV_TRY(prepare(*connection, kAliasesOf));
  QV_TRY(sqlite::with_context(aliases_of.bind_all(ids_json), "{}", kExecute));
  while (QV_TRY(sqlite::with_context(aliases_of.step(), "{}", kExecute))) {
    const auto found = index_of.find(aliases_of.column_text(0));
    if (found == index_of.end()) continue;
    entries[found->second].aliases.push_back(QV_TRY(row::in_context(row::concept_id(aliases_of, 1), kDecode)).as_str());
  }
  return entries;
}

Result<std::vector<PromptConceptEntry>> SqlitePromptConceptCatalog::list_by_importance(
    const std::optional<PromptConceptPosition>& after, std::size_t max_text_bytes, std::size_t limit) const {
  if (limit == 0) return std::vector<PromptConceptEntry>{};
  auto connection = QV_TRY(database_.connection());
  const auto snapshot = QV_TRY(read_snapshot(*connection));
  auto order = QV_TRY(ImportanceOrder::open(*connection));
  return order.read(after, clamped(max_text_bytes), limit);
}

Result<std::optional<std::size_t>> SqlitePromptConceptCatalog::smallest_text_bytes() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(prepare(*connection, kSmallestTextBytes));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kExecute))) return std::optional<std::size_t>{};
  const auto smallest = statement.column_optional_int64(0);
  if (!smallest) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{static_cast<std::size_t>(std::max<std::int64_t>(*smallest, 0))};
}

}  // namespace qv::knowledge
