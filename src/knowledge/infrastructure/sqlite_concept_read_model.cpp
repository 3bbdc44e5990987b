/*
 * Answers the read-only questions of the concept views: filtered lists, children, duplicate pairs,
 * grouped relationships and counts. The SQL is put together from literal fragments at compile
 * time; the filtered lists then add search and tag clauses and an order at run time, with the
 * user's values bound as parameters. Most lists pass through run_read, which prepares, binds and
 * hands the rows to a row_to_ function. Those functions read columns by position, so a SELECT list
 * and its row function form a pair. A failed step or conversion fails the whole call instead of
 * giving a partial list.
 */
#include "knowledge/infrastructure/sqlite_concept_read_model.hpp"

#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "knowledge/infrastructure/row_decoding.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::knowledge {

namespace {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

// An active concept: not deleted, not an alias, not merged away. Every query
// applies it to every concept it returns or counts, also where it reads a view
// that applies it already, so a change of a view cannot widen a list.
#define QV_ACTIVE(c)                                                           \
  c ".deleted_at IS NULL"                                                      \
    " AND NOT EXISTS (SELECT 1 FROM concept_aliases al WHERE al.alias_id = " c \
    ".concept_id)"                                                             \
    " AND NOT EXISTS (SELECT 1 FROM concept_merge_history mh WHERE mh.merged_id = " c ".concept_id)"

// Columns 0 to 7 of every concept list.
#define QV_ITEM_COLUMNS                                                                             \
  "c.concept_id, c.name, COALESCE(c.description, ''), c.tags, COALESCE(s.cached_importance, 0.0), " \
  "COALESCE(s.is_core, 0), c.surprise, c.updated_at"
// A LEFT JOIN, so a concept without a score row still shows; the COALESCE calls in the item
// columns then give it importance 0.0 and is_core 0.
#define QV_SCORE_JOIN " LEFT JOIN concept_scores s ON s.concept_id = c.concept_id"

// Links counted per parent, not distinct children: a child linked twice counts twice.
#define QV_CHILD_COUNT                                                                            \
  "(SELECT COUNT(*) FROM cluster_view cv JOIN concepts ch ON ch.concept_id = cv.child_concept_id" \
  " WHERE cv.parent_concept_id = c.concept_id AND " QV_ACTIVE("ch") ")"

// Ends inside its WHERE clause on purpose: the filters are appended as further " AND ..."
// conditions. The same goes for the theme, top-level and orphan queries.
constexpr const char* kListConcepts =
    "SELECT " QV_ITEM_COLUMNS " FROM concepts c" QV_SCORE_JOIN " WHERE " QV_ACTIVE("c");
// The child count follows the shared columns as column 8.
constexpr const char* kListThemes = "SELECT " QV_ITEM_COLUMNS ", " QV_CHILD_COUNT " FROM concepts c" QV_SCORE_JOIN
                                    " WHERE " QV_ACTIVE("c") " AND c.level = 'Theme'";
// Themes are always top level; an Idea or Example is so only while it has no active parent. If an
// Idea's single parent theme is deleted, the Idea moves up into this list instead of vanishing.
// The level is column 8 and the child count column 9. The inner parentheses keep the OR together,
// so that filters appended later apply to both branches.
constexpr const char* kListTopLevel =
    "SELECT " QV_ITEM_COLUMNS ", c.level, " QV_CHILD_COUNT " FROM concepts c" QV_SCORE_JOIN " WHERE " QV_ACTIVE("c")
    " AND (c.level = 'Theme' OR (c.level IN ('Idea', 'Example') AND NOT EXISTS ("
    "SELECT 1 FROM concept_relationships r JOIN concepts p ON p.concept_id = r.to_id"
    " WHERE r.from_id = c.concept_id AND r.relation_type IN ('narrower_than', 'example_of') AND " QV_ACTIVE("p") ")))";
// The view decides which concepts are orphans and supplies the level as column 8. The join to
// concepts brings in the columns that the filters refer to through c.
constexpr const char* kListOrphans =
    "SELECT " QV_ITEM_COLUMNS
    ", ov.level FROM orphan_view ov"
    " JOIN concepts c ON c.concept_id = ov.concept_id" QV_SCORE_JOIN " WHERE " QV_ACTIVE("c");
// Complete as it stands, with its own placeholder and order, so it does not go through
// filtered_query. Ideas come before Examples, then the most recently linked first. A child linked
// through two relations gives one row per link, as via_relation is part of the row.
constexpr const char* kListChildren =
    "SELECT " QV_ITEM_COLUMNS ", cv.child_level, cv.via_relation, cv.related_at FROM cluster_view cv"
    " JOIN concepts c ON c.concept_id = cv.child_concept_id" QV_SCORE_JOIN
    " WHERE cv.parent_concept_id = ?1 AND " QV_ACTIVE("c")
    " ORDER BY CASE cv.child_level WHEN 'Idea' THEN 1 WHEN 'Example' THEN 2 ELSE 3 END ASC,"
    " cv.related_at DESC, c.concept_id ASC";
// Shared by the list and the sidebar count, so both apply the same test: a pair counts only while
// both of its concepts are active.
#define QV_DUPLICATE_PAIRS                              \
  " FROM duplicate_candidate_view d"                    \
  " JOIN concepts ca ON ca.concept_id = d.concept_id_a" \
  " JOIN concepts cb ON cb.concept_id = d.concept_id_b" \
  " WHERE " QV_ACTIVE("ca") " AND " QV_ACTIVE("cb")
// The two ids at the end of the order break ties, so the LIMIT cuts at the same place for the same
// data.
constexpr const char* kListDuplicates =
    "SELECT d.concept_id_a, ca.name, COALESCE(ca.description, ''), d.concept_id_b, cb.name,"
    " COALESCE(cb.description, ''), d.confidence, d.evidence, d.first_detected_at, d.last_seen_at" QV_DUPLICATE_PAIRS
    " ORDER BY d.confidence DESC, d.last_seen_at DESC, d.concept_id_a ASC, d.concept_id_b ASC LIMIT ?1";
// Finds links in which the concept is on either side, and the CASE joins the concept at the
// opposite end. For a link A to B, asking for A gives B and asking for B gives A. A missing
// confidence sorts as 0.0 but is still returned as NULL. Rows of one relation type arrive
// strongest first, and the grouped lists keep that order.
constexpr const char* kRelationships =
    "SELECT cr.from_id, cr.to_id, cr.relation_type, other.concept_id, other.name, COALESCE(other.description, ''),"
    " cr.confidence, cr.source_evidence FROM concept_relationships cr"
    " JOIN concepts other ON other.concept_id = CASE WHEN cr.from_id = ?1 THEN cr.to_id ELSE cr.from_id END"
    " WHERE (cr.from_id = ?1 OR cr.to_id = ?1) AND " QV_ACTIVE("other")
    " ORDER BY cr.relation_type ASC, COALESCE(cr.confidence, 0.0) DESC, other.name ASC, other.concept_id ASC";
// One row of four counts, in the order theme, concept, duplicate pair, orphan. sidebar_counts
// relies on that order both for its result and for its error messages.
constexpr const char* kSidebarCounts =
    "SELECT (SELECT COUNT(*) FROM concepts c WHERE c.level = 'Theme' AND " QV_ACTIVE("c") "),"
    " (SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE("c") "),"
    " (SELECT COUNT(*)" QV_DUPLICATE_PAIRS "),"
    " (SELECT COUNT(*) FROM orphan_view ov JOIN concepts c ON c.concept_id = ov.concept_id WHERE " QV_ACTIVE("c") ")";
// Starts from concept_scores, since a concept without a score row cannot be core. Importance and
// token count are read without COALESCE, so a NULL in either fails the read in
// row_to_core_concept_item.
constexpr const char* kCoreConcepts =
    "SELECT c.concept_id, c.name, COALESCE(c.description, ''), s.cached_importance, s.token_count"
    " FROM concept_scores s JOIN concepts c ON c.concept_id = s.concept_id"
    " WHERE s.is_core = 1 AND " QV_ACTIVE("c") " ORDER BY s.cached_importance DESC, c.concept_id ASC";
constexpr const char* kActiveCount = "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE("c");

#undef QV_DUPLICATE_PAIRS
#undef QV_CHILD_COUNT
#undef QV_SCORE_JOIN
#undef QV_ITEM_COLUMNS
#undef QV_ACTIVE

// The order fragments use the aliases c and s, which the base queries define. Each one ends with
// the concept id, so equal values still come out in a fixed order.
constexpr const char* kImportanceOrder = "COALESCE(s.cached_importance, 0.0) DESC, c.concept_id ASC";
// Ranks the text after trimming and upper-casing it, so " high " counts as HIGH with rank 3. NULL
// or any other text gets rank 0 and sorts last. Importance decides within a rank.
constexpr const char* kSurpriseOrder =
    "CASE upper(trim(c.surprise)) WHEN 'HIGH' THEN 3 WHEN 'MEDIUM' THEN 2 WHEN 'LOW' THEN 1 ELSE 0 END DESC, "
    "COALESCE(s.cached_importance, 0.0) DESC, c.concept_id ASC";
constexpr const char* kUpdatedOrder = "c.updated_at DESC, c.concept_id ASC";
// The trailing comma is needed, because another order fragment is joined on directly behind it.
constexpr const char* kLevelRank =
    "CASE c.level WHEN 'Theme' THEN 1 WHEN 'Idea' THEN 2 WHEN 'Example' THEN 3 ELSE 4 END ASC, ";

// Returns std::string rather than a pointer, so that list_top_level_concepts can put kLevelRank in
// front with +. Importance leaves the switch and shares the final return, which also covers a
// value outside the enum.
std::string concept_order(ConceptListSort sort) {
  switch (sort) {
    case ConceptListSort::Surprise:
      return kSurpriseOrder;
    case ConceptListSort::UpdatedAt:
      return kUpdatedOrder;
    case ConceptListSort::Importance:
      break;
  }
  return kImportanceOrder;
}

// Sorts by columns of orphan_view, so these fragments fit only the orphan query, which defines ov.
// Newest is also the fallback.
std::string orphan_order(OrphanListSort sort) {
  switch (sort) {
    case OrphanListSort::Oldest:
      return "ov.updated_at ASC, ov.concept_id ASC";
    case OrphanListSort::Importance:
      return "COALESCE(s.cached_importance, 0.0) DESC, ov.concept_id ASC";
    case OrphanListSort::Newest:
      break;
  }
  return "ov.updated_at DESC, ov.concept_id ASC";
}

// The messages of one query, from its name in them.
struct QueryMessages {
  std::string prepare;
  std::string execute;
  std::string decode;

  // For the query and row name "theme list" this gives "failed to prepare theme list read model
  // query" and "failed to decode theme list row".
  static QueryMessages named(std::string_view query, std::string_view row) {
    return {fmt::format("failed to prepare {} read model query", query),
            fmt::format("failed to execute {} read model query", query), fmt::format("failed to decode {} row", row)};
  }
};

// The filtered query: base, then the search clause and one clause per tag,
// then the order. The values are returned in placeholder order.
struct FilteredQuery {
  std::string sql;
  // One entry per "?" in sql, in the order the marks appear; run_read binds by position.
  std::vector<std::string> parameters;
};

// Works on any request type with an optional search and a list of filter_tags. The base must end
// inside a WHERE clause and hold no placeholder of its own, because the plain "?" marks are
// numbered from 1 in order of appearance. A search for "50%" with the tag "x" gives three
// parameters: the escaped pattern twice, then "x".
template <class Request>
void append_search_and_tag_filters(FilteredQuery& query, const Request& request) {
  // No search adds no clause. A search that is present but empty gives the pattern "%%", which
  // matches any name.
  if (request.search) {
    // A description may be NULL, and LIKE on NULL is not true, hence the COALESCE. The ESCAPE
    // character has to be the backslash that escape_like_pattern writes.
    query.sql +=
        fmt::format(" AND ({0}(c.name) LIKE ? ESCAPE '\\' OR {0}(COALESCE(c.description, '')) LIKE ? ESCAPE '\\')",
                    shared::kCasefoldSqlFunction);
    const std::string pattern = escape_like_pattern(*request.search);
    // Pushed twice, once for the name and once for the description placeholder.
    query.parameters.push_back(pattern);
    query.parameters.push_back(pattern);
  }
  // One EXISTS per tag, joined by AND, so a concept must carry every requested tag. The comparison
  // is with whole array elements: "art" does not match "artist". NULL tags count as an empty
  // array.
  for (const std::string& tag : request.filter_tags) {
    query.sql +=
        " AND EXISTS (SELECT 1 FROM json_each(COALESCE(c.tags, '[]')) concept_tags WHERE concept_tags.value = ?)";
    query.parameters.push_back(tag);
  }
}

// The order is pasted in as SQL text, as it cannot be bound as a parameter. Pass only the fixed
// fragments from concept_order, orphan_order and kLevelRank here, not request text.
template <class Request>
FilteredQuery filtered_query(std::string_view base, const Request& request, std::string_view order) {
  FilteredQuery query{std::string(base), {}};
  append_search_and_tag_filters(query, request);
  query.sql += " ORDER BY ";
  query.sql += order;
  return query;
}

// Required columns: a NULL where a value is read fails the row.
Result<std::string> required_text(const sqlite::Statement& statement, int column) {
  if (statement.column_is_null(column)) {
    return std::unexpected(
        row::conversion_error(statement, column, DomainError::infrastructure("unexpected null value")));
  }
  return statement.column_text(column);
}

Result<double> required_real(const sqlite::Statement& statement, int column) {
  if (statement.column_is_null(column)) {
    return std::unexpected(
        row::conversion_error(statement, column, DomainError::infrastructure("unexpected null value")));
  }
  return statement.column_double(column);
}

// A negative value is refused because the cast to unsigned would turn -1 into
// 18446744073709551615.
Result<std::uint64_t> row_count(const sqlite::Statement& statement, int column) {
  const std::int64_t value = statement.column_int64(column);
  if (value < 0) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to convert row count '{}': {}", value, "out of range integral type conversion attempted")));
  }
  return static_cast<std::uint64_t>(value);
}

// Reads the shared columns 0 to 7; the theme, top-level, child and orphan rows call it first and
// go on from column 8. Columns 2 and 5 need no null check, since the query coalesces them.
Result<ConceptListItem> row_to_concept_list_item(const sqlite::Statement& statement) {
  auto concept_id = QV_TRY(row::concept_id(statement, 0));
  auto name = QV_TRY(required_text(statement, 1));
  auto tags = QV_TRY(
      row::convert(statement, 3, shared::deserialize_string_list(statement.column_optional_text(3), "concept tags")));
  const double importance = QV_TRY(required_real(statement, 4));
  auto surprise = QV_TRY(required_text(statement, 6));
  const shared::Timestamp updated_at = QV_TRY(row::timestamp(statement, 7));
  return ConceptListItem{std::move(concept_id), std::move(name), statement.column_text(2),
                         std::move(tags),       importance,      statement.column_int64(5) != 0,
                         std::move(surprise),   updated_at};
}

Result<ThemeListItem> row_to_theme_list_item(const sqlite::Statement& statement) {
  auto item = QV_TRY(row_to_concept_list_item(statement));
  const std::uint64_t children = QV_TRY(row_count(statement, 8));
  return ThemeListItem{std::move(item), children};
}

Result<TopLevelConceptItem> row_to_top_level_concept_item(const sqlite::Statement& statement) {
  auto item = QV_TRY(row_to_concept_list_item(statement));
  auto level = QV_TRY(required_text(statement, 8));
  const std::uint64_t children = QV_TRY(row_count(statement, 9));
  return TopLevelConceptItem{std::move(item), std::move(level), children};
}

Result<ChildConceptItem> row_to_child_concept_item(const sqlite::Statement& statement) {
  auto item = QV_TRY(row_to_concept_list_item(statement));
  auto level = QV_TRY(required_text(statement, 8));
  auto relation = QV_TRY(required_text(statement, 9));
  const shared::Timestamp related_at = QV_TRY(row::timestamp(statement, 10));
  return ChildConceptItem{std::move(item), std::move(level), std::move(relation), related_at};
}

// The list item and the level at column 8 both come from the same row, so the orphan query must
// keep the shared columns in front.
Result<OrphanConceptItem> row_to_orphan_concept_item(const sqlite::Statement& statement) {
  auto item = QV_TRY(row_to_concept_list_item(statement));
  auto level = QV_TRY(required_text(statement, 8));
  return OrphanConceptItem{std::move(item), std::move(level)};
}

// The first concept fills columns 0 to 2 and the second 3 to 5. Evidence in column 7 may be NULL
// and stays optional; the descriptions are coalesced by the query.
Result<DuplicateCandidateItem> row_to_duplicate_candidate_item(const sqlite::Statement& statement) {
  auto id_a = QV_TRY(row::concept_id(statement, 0));
  auto name_a = QV_TRY(required_text(statement, 1));
  auto id_b = QV_TRY(row::concept_id(statement, 3));
  auto name_b = QV_TRY(required_text(statement, 4));
  const double confidence = QV_TRY(required_real(statement, 6));
  const shared::Timestamp first = QV_TRY(row::timestamp(statement, 8));
  const shared::Timestamp last = QV_TRY(row::timestamp(statement, 9));
  return DuplicateCandidateItem{std::move(id_a),
                                std::move(name_a),
                                statement.column_text(2),
                                std::move(id_b),
                                std::move(name_b),
                                statement.column_text(5),
                                confidence,
                                statement.column_optional_text(7),
                                first,
                                last};
}

Result<CoreConceptItem> row_to_core_concept_item(const sqlite::Statement& statement) {
  auto concept_id = QV_TRY(row::concept_id(statement, 0));
  auto name = QV_TRY(required_text(statement, 1));
  const double importance = QV_TRY(required_real(statement, 3));
  // Checked by hand because SQLite reads a NULL integer as 0, and a missing token count would pass
  // for a real zero.
  if (statement.column_is_null(4)) {
    return std::unexpected(row::conversion_error(statement, 4, DomainError::infrastructure("unexpected null value")));
  }
  return CoreConceptItem{std::move(concept_id), std::move(name), statement.column_text(2), importance,
                         statement.column_int64(4)};
}

// One relationship row, placed by its kind and by the side the concept is on;
// nothing for a row that shows in no list.
struct PlacedRelationship {
  std::vector<ConceptRelationshipEntry>* list = nullptr;
  std::optional<ConceptRelationshipEntry> entry;
};

// Picks the group a link belongs to, as seen from the requested concept, and returns a pointer
// into groups, valid only as long as groups is. For "A narrower_than B", asking for A files B
// under broader, while asking for B files A under narrower_than. nullptr means the link is shown
// nowhere, which also holds for an unknown relation; that is not an error.
std::vector<ConceptRelationshipEntry>* relationship_list(ConceptRelationshipGroups& groups, std::string_view relation,
                                                         std::string_view requested, std::string_view from_id,
                                                         std::string_view to_id) {
  if (relation == "narrower_than") {
    if (requested == from_id) return &groups.broader;
    if (requested == to_id) return &groups.narrower_than;
    return nullptr;
  }
  // The concept an example belongs to is no relationship of the example itself.
  if (relation == "example_of") return requested == to_id ? &groups.example_of : nullptr;
  // These relations read the same from both ends, so the side of the requested concept does not
  // matter.
  if (relation == "similar_to") return &groups.similar_to;
  if (relation == "contrasts_with") return &groups.contrasts_with;
  if (relation == "duplicate_candidate") return &groups.duplicate_candidate;
  if (relation == "related_to") return &groups.related_to;
  return nullptr;
}

// Runs one prepared-and-bound read through the shared stepping helper; a bind
// failure is the query's execute failure, a step or decode failure its decode failure.
template <class Decode>
auto run_read(const shared::AppDatabase& database, std::string_view sql, const QueryMessages& messages,
              const std::vector<std::string>& parameters, Decode decode)
    -> Result<std::vector<typename std::invoke_result_t<Decode&, const sqlite::Statement&>::value_type>> {
  // The return type takes the item type out of the decoder's Result, so each row function fixes
  // the list type of its query. A connection failure is passed on without a query message.
  auto connection = QV_TRY(database.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(sql), "{}", messages.prepare));
  // SQLite numbers parameters from 1, the vector from 0. No parameters means no binding at all, as
  // for the core concepts.
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    QV_TRY(
        sqlite::with_context(statement.bind(static_cast<int>(index) + 1, parameters[index]), "{}", messages.execute));
  }
  return row::read_rows(statement, messages.decode, messages.decode, decode);
}

}  // namespace

// Turns search text into a "contains" pattern in which the text stands for itself: "5%_a" becomes
// "%5\%\_a%". The reserve covers the two outer wildcards; each escaped character may still make
// the string grow.
std::string escape_like_pattern(std::string_view search) {
  std::string pattern = "%";
  pattern.reserve(search.size() + 2);
  for (const char character : search) {
    // The backslash has to be escaped as well, or one typed by the user would act as the escape
    // for the character after it.
    if (character == '%' || character == '_' || character == '\\') pattern += '\\';
    pattern += character;
  }
  pattern += '%';
  return pattern;
}

Result<std::vector<ConceptListItem>> SqliteConceptReadModel::list_concepts(const ListConceptsRequest& request) const {
  const auto query = filtered_query(kListConcepts, request, concept_order(request.sort));
  return run_read(database_, query.sql, QueryMessages::named("concept list", "concept list"), query.parameters,
                  row_to_concept_list_item);
}

Result<std::vector<ThemeListItem>> SqliteConceptReadModel::list_themes(const ListConceptsRequest& request) const {
  const auto query = filtered_query(kListThemes, request, concept_order(request.sort));
  return run_read(database_, query.sql, QueryMessages::named("theme list", "theme list"), query.parameters,
                  row_to_theme_list_item);
}

Result<std::vector<OrphanConceptItem>> SqliteConceptReadModel::list_orphans(const ListOrphansRequest& request) const {
  const auto query = filtered_query(kListOrphans, request, orphan_order(request.sort));
  return run_read(database_, query.sql, QueryMessages::named("orphan list", "orphan list"), query.parameters,
                  row_to_orphan_concept_item);
}

// The parent's own state is not tested, only that of the children. A parent without active
// children gives an empty list.
Result<std::vector<ChildConceptItem>> SqliteConceptReadModel::list_children(const shared::ConceptId& parent) const {
  return run_read(database_, kListChildren, QueryMessages::named("child concept", "child concept"), {parent.as_str()},
                  row_to_child_concept_item);
}

Result<std::vector<TopLevelConceptItem>> SqliteConceptReadModel::list_top_level_concepts(
    const ListConceptsRequest& request) const {
  // The level rank comes first, so the chosen sort applies only within a level: all Themes, then
  // Ideas, then Examples.
  const auto query = filtered_query(kListTopLevel, request, kLevelRank + concept_order(request.sort));
  return run_read(database_, query.sql, QueryMessages::named("top-level concept", "top-level concept"),
                  query.parameters, row_to_top_level_concept_item);
}

// Binds an integer, while run_read takes only text parameters, so the steps are written out here
// with the same messages. A limit of 0 gives an empty list.
Result<std::vector<DuplicateCandidateItem>> SqliteConceptReadModel::list_duplicate_candidates(
    std::uint64_t limit) const {
  const auto messages = QueryMessages::named("duplicate candidate", "duplicate candidate");
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kListDuplicates), "{}", messages.prepare));
  // SQLite treats a negative LIMIT as no limit. Without this check a value such as
  // 9223372036854775808 would become negative in the cast and return every pair.
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to convert query limit '{}': {}", limit,
                                                                   "out of range integral type conversion attempted")));
  }
  QV_TRY(sqlite::with_context(statement.bind(1, static_cast<std::int64_t>(limit)), "{}", messages.execute));
  return row::read_rows(statement, messages.decode, messages.decode, row_to_duplicate_candidate_item);
}

Result<ConceptRelationshipGroups> SqliteConceptReadModel::fetch_concept_relationships(
    const shared::ConceptId& concept_id) const {
  const auto messages = QueryMessages::named("concept relationship", "concept relationship");
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kRelationships), "{}", messages.prepare));
  QV_TRY(sqlite::with_context(statement.bind(1, concept_id.as_str()), "{}", messages.execute));
  ConceptRelationshipGroups groups;
  // Files each row straight into groups. The bool is there only because read_rows wants a value
  // per row; the resulting list is dropped.
  const auto place = [&](const sqlite::Statement& row_statement) -> Result<bool> {
    const auto from_id = QV_TRY(row::concept_id(row_statement, 0));
    const auto to_id = QV_TRY(row::concept_id(row_statement, 1));
    const std::string relation = QV_TRY(required_text(row_statement, 2));
    auto* list = relationship_list(groups, relation, concept_id.as_str(), from_id.as_str(), to_id.as_str());
    // Checked before the other concept is decoded, so a link that is not shown cannot fail the
    // read through its name.
    if (list == nullptr) return false;
    auto other = QV_TRY(row::concept_id(row_statement, 3));
    auto name = QV_TRY(required_text(row_statement, 4));
    list->push_back(ConceptRelationshipEntry{std::move(other), std::move(name), row_statement.column_text(5),
                                             row_statement.column_optional_double(6),
                                             row_statement.column_optional_text(7)});
    return true;
  };
  // If one row fails, the error is returned and the groups filled so far are discarded.
  QV_TRY(row::read_rows(statement, messages.decode, messages.decode, place));
  return groups;
}

Result<ConceptSidebarCounts> SqliteConceptReadModel::sidebar_counts() const {
  constexpr std::string_view kQuery = "failed to query concept sidebar counts";
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kSidebarCounts), "{}", kQuery));
  const bool has_row = QV_TRY(sqlite::with_context(statement.step(), "{}", kQuery));
  if (!has_row) return std::unexpected(DomainError::infrastructure(fmt::format("{}: no row", kQuery)));
  // Same order as the columns of kSidebarCounts, so that an error names the right count.
  static constexpr std::array<std::string_view, 4> kNames{"theme", "concept", "duplicate candidate", "orphan"};
  std::array<std::uint64_t, 4> counts{};
  for (int index = 0; index < 4; ++index) {
    const std::int64_t value = statement.column_int64(index);
    if (value < 0) {
      return std::unexpected(
          DomainError::infrastructure(fmt::format("failed to convert {} count '{}': {}", kNames[index], value,
                                                  "out of range integral type conversion attempted")));
    }
    // Reached only for values from 0 up, so the cast keeps the number.
    counts[index] = static_cast<std::uint64_t>(value);
  }
  return ConceptSidebarCounts{counts[0], counts[1], counts[2], counts[3]};
}

Result<std::vector<CoreConceptItem>> SqliteConceptReadModel::list_core_concepts() const {
  return run_read(database_, kCoreConcepts, QueryMessages::named("core concept", "core concept"), {},
                  row_to_core_concept_item);
}

Result<std::uint64_t> SqliteConceptReadModel::count_active_concepts() const {
  constexpr std::string_view kQuery = "failed to count active concepts for core read model";
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kActiveCount), "{}", kQuery));
  const bool has_row = QV_TRY(sqlite::with_context(statement.step(), "{}", kQuery));
  // COUNT(*) without GROUP BY yields a row even for an empty table, so the 0 here is only a
  // fallback. sidebar_counts reports a missing row as an error instead.
  const std::int64_t value = has_row ? statement.column_int64(0) : 0;
  if (value < 0) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to convert active concept count '{}' to usize: {}", value,
                                                "out of range integral type conversion attempted")));
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace qv::knowledge
