/*
 * Serves the theme synthesis step with what it reads from the concept tables, plus one cleanup
 * delete. The counts, the list of candidate Ideas and the merge check each run a fixed statement
 * against the shared database, and the counts and the list use one predicate for active concepts,
 * so they agree on which rows exist. Nothing is cached between calls. Failures come back as domain
 * errors whose text tells a failed query from a row that could not be decoded.
 */
#include "maintenance/infrastructure/theme_synthesis_store.hpp"

#include "maintenance/infrastructure/level_cleanup_store.hpp"
#include "maintenance/infrastructure/maintenance_run_active_concepts.hpp"
#include "shared/infrastructure/column_conversions.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::maintenance {

namespace {

namespace sqlite = shared::sqlite;

// The predicate macro is pasted into the text by literal concatenation, so it must expand to a
// string literal and takes the table alias used in the FROM clause.
constexpr std::string_view kActiveConceptsCountSql = "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c");
constexpr std::string_view kActiveThemesCountSql =
    "SELECT COUNT(*) FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c") " AND c.level = 'Theme'";

// Ideas with no parent link of their own first (whatever the target's state),
// then the longest descriptions, then by id.
constexpr std::string_view kCandidateIdeasSql =
    "SELECT c.concept_id, c.name, c.description, c.tags FROM concepts c WHERE " QV_ACTIVE_CONCEPT("c")
    " AND c.level = 'Idea'"
    " ORDER BY EXISTS (SELECT 1 FROM concept_relationships r WHERE r.from_id = c.concept_id"
    "   AND r.relation_type IN ('narrower_than', 'example_of')) ASC,"
    " " QV_TRIMMED_DESCRIPTION_LENGTH("c") " DESC, c.concept_id ASC LIMIT ?1";

// An id counts as merged away when either table knows it. The outer SELECT has no FROM, so it
// yields one row holding 0 or 1, even for an unknown id.
constexpr std::string_view kMergedAwaySql =
    "SELECT EXISTS (SELECT 1 FROM concept_aliases WHERE alias_id = ?1)"
    " OR EXISTS (SELECT 1 FROM concept_merge_history WHERE merged_id = ?1)";

// Keeps the cause's text but turns the error into an infrastructure one, since a bad stored row is
// not the caller's input error.
shared::DomainError row_failure(const shared::DomainError& error) {
  return shared::DomainError::infrastructure("failed to decode theme synthesis concept row: " + error.message());
}

}  // namespace

shared::Result<std::uint64_t> SqliteThemeSynthesisStore::count_active_concepts() const {
  return query_count(database_, kActiveConceptsCountSql);
}

shared::Result<std::uint64_t> SqliteThemeSynthesisStore::count_active_themes() const {
  return query_count(database_, kActiveThemesCountSql);
}

// The order decides which Ideas survive the limit. With A (has a parent, 900 characters), B (no
// parent, 50) and C (no parent, 200), a limit of 2 returns C then B. A limit of 0 gives an empty
// list.
shared::Result<std::vector<ThemeSynthesisConcept>> SqliteThemeSynthesisStore::list_candidate_ideas(
    std::uint32_t limit) const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kCandidateIdeasSql), "failed to prepare theme synthesis concept query"));
  QV_TRY(sqlite::with_context(statement.bind_all(limit), "failed to query theme synthesis concepts"));
  std::vector<ThemeSynthesisConcept> concepts;
  bool first = true;
  while (true) {
    auto stepped = statement.step();
    // A failure on the first step is reported as a failed query; once a row has been read, it is
    // reported as a decoding failure.
    if (!stepped) {
      return std::unexpected(sqlite::to_domain_error(
          first ? "failed to query theme synthesis concepts" : "failed to decode theme synthesis concept row",
          stepped.error()));
    }
    first = false;
    if (!*stepped) break;
    auto id = shared::ConceptId::try_new(statement.column_text_view(0));
    if (!id) return std::unexpected(row_failure(id.error()));
    // A NULL column is passed on as nullopt, which keeps it distinct from stored empty text.
    auto tags = shared::deserialize_string_list(
        statement.column_is_null(3) ? std::nullopt : std::optional<std::string_view>(statement.column_text_view(3)),
        "concept tags");
    if (!tags) return std::unexpected(row_failure(tags.error()));
    concepts.push_back(ThemeSynthesisConcept{std::move(*id), statement.column_text(1),
                                             statement.column_optional_text(2), std::move(*tags)});
  }
  return concepts;
}

shared::Result<bool> SqliteThemeSynthesisStore::is_merged_away(const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kMergedAwaySql), "failed to query theme synthesis concepts"));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "failed to query theme synthesis concepts"));
  const bool has_row = QV_TRY(sqlite::with_context(statement.step(), "failed to query theme synthesis concepts"));
  // The column is read only when a step produced a row.
  return has_row && statement.column_bool(0);
}

// Both deletes share one transaction, so the links do not go without the concept. Links are
// removed in both directions.
shared::Result<void> SqliteThemeSynthesisStore::remove_unfinished_theme(const shared::ConceptId& id) const {
  return database_.with_transaction([&](sqlite::Connection& connection) -> shared::Result<void> {
    QV_TRY(sqlite::with_context(
        connection.execute("DELETE FROM concept_relationships WHERE from_id = ?1 OR to_id = ?1", id.as_str()),
        "failed to remove the relationships of unfinished theme '{}'", id.as_str()));
    QV_TRY(sqlite::with_context(
        connection.execute("DELETE FROM concepts WHERE concept_id = ?1 AND level = 'Theme'", id.as_str()),
        "failed to remove unfinished theme '{}'", id.as_str()));
    return {};
  });
}

}  // namespace qv::maintenance
