/*
 * Folds one concept into another with a fixed series of SQL statements on a connection whose
 * transaction belongs to the caller, all driven by one MergePlan. The merged metadata is computed
 * first, then the statements run one after another; the first failure returns at once and leaves
 * the earlier writes for the caller to roll back. Scores must be combined before the merged score
 * row goes, and the core token total is taken after that. Relationships take a longer path: they
 * are read into memory, deleted, and reinserted one by one after checks on activity, level and
 * cycles.
 */
#include "maintenance/infrastructure/merge_transaction.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "knowledge/domain/concept_relationship.hpp"
#include "maintenance/infrastructure/maintenance_sql.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::maintenance {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

namespace {

// Only metadata changes here; the canonical concept keeps its own name and level, which later
// decides which relationships survive.
constexpr const char* kUpdateCanonical =
    "UPDATE concepts SET description = ?2, tags = ?3, surprise = ?4, surprise_overridden = ?5, updated_at = ?6 "
    "WHERE concept_id = ?1";

// A missing score row counts as zeros. WHERE true lets the upsert follow a SELECT.
constexpr const char* kMergeScores =
    "INSERT INTO concept_scores "
    "(concept_id, storage_strength, cached_importance, cached_at, is_core, token_count, updated_at) "
    "SELECT ?1, "
    "COALESCE((SELECT storage_strength FROM concept_scores WHERE concept_id = ?1), 0.0) "
    "+ COALESCE((SELECT storage_strength FROM concept_scores WHERE concept_id = ?2), 0.0), "
    "MAX(COALESCE((SELECT cached_importance FROM concept_scores WHERE concept_id = ?1), 0.0), "
    "COALESCE((SELECT cached_importance FROM concept_scores WHERE concept_id = ?2), 0.0)), "
    "?4, "
    "CASE WHEN COALESCE((SELECT is_core FROM concept_scores WHERE concept_id = ?1), 0) = 1 "
    "OR COALESCE((SELECT is_core FROM concept_scores WHERE concept_id = ?2), 0) = 1 THEN 1 ELSE 0 END, "
    "?3, ?4 WHERE true "
    "ON CONFLICT(concept_id) DO UPDATE SET storage_strength = excluded.storage_strength, "
    "cached_importance = excluded.cached_importance, cached_at = excluded.cached_at, is_core = excluded.is_core, "
    "token_count = excluded.token_count, updated_at = excluded.updated_at";

constexpr const char* kMoveReferenceLogs = "UPDATE reference_logs SET concept_id = ?1 WHERE concept_id = ?2";
// Must run after the score merge, which reads this row, and before the core token sum, which would
// otherwise still find it.
constexpr const char* kDeleteMergedScore = "DELETE FROM concept_scores WHERE concept_id = ?1";

// Recomputes the total from the score rows instead of adjusting it, so core pages of 120 and 80
// tokens merged into one of 150 count as 150. With no core rows left, COALESCE yields 0 rather
// than NULL.
const std::string kCoreTokens =
    "UPDATE core_registry SET used_tokens = (SELECT COALESCE(SUM(s.token_count), 0) FROM concept_scores s "
    "WHERE s.is_core = 1 AND " +
    active_concept_condition("s.concept_id") + "), updated_at = ?1 WHERE id = 1";

constexpr const char* kMoveAnnotations = "UPDATE annotations SET concept_id = ?1 WHERE concept_id = ?2";

// Every expression sees the old row.
constexpr const char* kRewriteThreads =
    "UPDATE revision_request_threads SET "
    "concept_id = CASE WHEN concept_id = ?2 THEN ?1 ELSE concept_id END, "
    "status = CASE WHEN pending_handoff_id IS NOT NULL THEN 'failed' ELSE status END, "
    "updated_at = CASE WHEN pending_handoff_id IS NOT NULL OR concept_id = ?2 THEN ?3 ELSE updated_at END, "
    "pending_handoff_id = NULL "
    "WHERE concept_id IN (?1, ?2)";

// Handoffs only change their concept; the thread statement has by then failed the threads that
// were waiting on one and cleared their pending ids.
constexpr const char* kMoveHandoffs = "UPDATE revision_request_handoffs SET concept_id = ?1 WHERE concept_id = ?2";

// One parameter is matched against both ends, so links in either direction come back, and a link
// that has the concept at both ends comes back once.
constexpr const char* kReadRelationships =
    "SELECT from_id, to_id, relation_type, confidence, source_evidence, created_at FROM concept_relationships "
    "WHERE from_id = ?1 OR to_id = ?1";
// Runs before any reinsert, so that the cycle query cannot walk through the merged concept's old
// links.
constexpr const char* kDeleteRelationships = "DELETE FROM concept_relationships WHERE from_id = ?1 OR to_id = ?1";

// COUNT gives a row even when nothing matches, so the caller can read column 0 without testing for
// a row.
const std::string kActiveCount =
    "SELECT COUNT(*) FROM concepts c0 WHERE c0.concept_id = ?1 AND " + active_concept_condition("c0.concept_id");
constexpr const char* kLevel = "SELECT level FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL";

// Everything reachable upwards from the start through narrower_than links between active concepts.
const std::string kNarrowerCycle =
    "WITH RECURSIVE reach(id) AS (SELECT ?1 UNION SELECT r.to_id FROM concept_relationships r "
    "JOIN reach ON r.from_id = reach.id WHERE r.relation_type = 'narrower_than' AND " +
    active_concept_condition("r.to_id") + ") SELECT COUNT(*) FROM reach WHERE id = ?2";

// When the canonical concept already has the same link, the incoming confidence wins, even if
// lower or NULL: 0.9 stored and 0.6 moved over leaves 0.6. Existing evidence is replaced only by
// evidence that is not NULL, and the stored id and created_at stay.
constexpr const char* kInsertRelationship =
    "INSERT INTO concept_relationships "
    "(id, from_id, to_id, relation_type, confidence, source_evidence, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(from_id, to_id, relation_type) DO UPDATE SET confidence = excluded.confidence, "
    "updated_at = excluded.updated_at, "
    "source_evidence = COALESCE(excluded.source_evidence, concept_relationships.source_evidence)";

// Keeps aliases one step long: if X pointed to B and B is merged into A, X now points straight to
// A.
constexpr const char* kRewriteAliases = "UPDATE concept_aliases SET canonical_id = ?1 WHERE canonical_id = ?2";
constexpr const char* kSaveAlias =
    "INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(alias_id) DO UPDATE SET canonical_id = excluded.canonical_id, merged_at = excluded.merged_at";
// The row stays in the table with a deletion time, and both timestamps take the same value.
constexpr const char* kMarkMergedDeleted = "UPDATE concepts SET deleted_at = ?2, updated_at = ?2 WHERE concept_id = ?1";
// There is no conflict clause, unlike the alias statement, so a constraint clash fails the merge
// instead of overwriting an older history row.
constexpr const char* kInsertHistory =
    "INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, applied_at, "
    "archive_until, archive_status, archived_snapshot) "
    "VALUES (?1, ?2, ?3, ?4, 'System', 'ScheduledMaintenance', ?5, ?6, 'Pending', ?7)";

// Owns its text, so the rows outlive the read statement and the deletion of the rows they came
// from.
struct RelationshipRow {
  shared::ConceptId from_id;
  shared::ConceptId to_id;
  std::string relation_type;
  // NULL stays distinct from a number here and is written back as NULL.
  std::optional<double> confidence;
  std::optional<std::string> source_evidence;
  std::string created_at;
};

// Values bind in argument order to ?1, ?2 and so on. The number of changed rows is dropped, so a
// statement that matches nothing, such as moving annotations of a concept that has none, counts as
// success.
template <class... Values>
Result<void> run(sqlite::Connection& connection, std::string_view sql, std::string_view context,
                 const Values&... values) {
  QV_TRY(sqlite::with_context(connection.execute(sql, values...), "{}", context));
  return {};
}

// Collects every row before returning, because the caller deletes these rows next and has no other
// copy.
Result<std::vector<RelationshipRow>> read_relationships(sqlite::Connection& connection, const std::string& merged) {
  auto statement = QV_TRY(
      sqlite::with_context(connection.prepare(kReadRelationships), "failed to prepare relationship merge query"));
  QV_TRY(sqlite::with_context(statement.bind_all(merged), "failed to query relationships for merge"));
  std::vector<RelationshipRow> rows;
  while (QV_TRY(sqlite::with_context(statement.step(), "failed to query relationships for merge"))) {
    auto from = shared::ConceptId::try_new(statement.column_text_view(0));
    auto to = shared::ConceptId::try_new(statement.column_text_view(1));
    // An undecodable id stops the merge; skipping the row would lose the link, since the delete
    // that follows would still remove it.
    if (!from || !to) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("failed to decode relationship for merge: {}", (!from ? from.error() : to.error()).message())));
    }
    rows.push_back(RelationshipRow{std::move(*from), std::move(*to), statement.column_text(2),
                                   statement.column_optional_double(3), statement.column_optional_text(4),
                                   statement.column_text(5)});
  }
  return rows;
}

// A statement prepared once for every row of a rewrite; each use resets it,
// binds its values and runs it.
class ReusedStatement {
 public:
  static Result<ReusedStatement> prepare(sqlite::Connection& connection, std::string_view sql,
                                         std::string_view context) {
    return ReusedStatement(QV_TRY(sqlite::with_context(connection.prepare(sql), "{}", context)), context);
  }

  // Runs to the first row: whether there is one.
  template <class... Values>
  Result<bool> first_row(const Values&... values) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
    // previous use may have stopped on a row.
    statement_.reset();
    QV_TRY(sqlite::with_context(statement_.bind_all(values...), "{}", context_));
    return sqlite::with_context(statement_.step(), "{}", context_);
  }

  template <class... Values>
  Result<void> run(const Values&... values) {
    statement_.reset();
    QV_TRY(sqlite::with_context(statement_.bind_all(values...), "{}", context_));
    QV_TRY(sqlite::with_context(statement_.execute(), "{}", context_));
    return {};
  }

  // Columns may be read only after first_row returned true, and only until the next use of this
  // statement.
  const sqlite::Statement& row() const { return statement_; }

 private:
  ReusedStatement(sqlite::Statement statement, std::string_view context)
      : statement_(std::move(statement)), context_(context) {}

  sqlite::Statement statement_;
  // Not owned, so the text given to prepare must outlive this object; the callers here pass string
  // literals.
  std::string_view context_;
};

// The statements the rewrite runs per relationship, prepared once per merge.
struct RewriteStatements {
  ReusedStatement active;
  ReusedStatement level;
  ReusedStatement narrower_cycle;
  ReusedStatement insert;

  // The initializers follow the declaration order of the members, so reordering one without the
  // other would swap statements of the same type unnoticed.
  static Result<RewriteStatements> prepare(sqlite::Connection& connection) {
    return RewriteStatements{
        QV_TRY(ReusedStatement::prepare(connection, kActiveCount,
                                        "failed to check active concept during relationship rewrite")),
        QV_TRY(ReusedStatement::prepare(connection, kLevel,
                                        "failed to load concept level while rewriting merge relationships")),
        QV_TRY(ReusedStatement::prepare(connection, kNarrowerCycle,
                                        "failed to detect narrower_than cycle while rewriting merge relationships")),
        QV_TRY(ReusedStatement::prepare(connection, kInsertRelationship, "failed to insert rewritten relationship"))};
  }

  Result<bool> is_active(const shared::ConceptId& id) {
    QV_TRY(active.first_row(id.as_str()));
    return active.row().column_int64(0) == 1;
  }

  // Called once both ends have passed is_active, so a missing row is an error that ends the merge
  // rather than a link to skip.
  Result<knowledge::ConceptLevel> level_of(const shared::ConceptId& id) {
    if (!QV_TRY(level.first_row(id.as_str()))) {
      return std::unexpected(DomainError::infrastructure("relationship rewrite referenced a missing active concept"));
    }
    return knowledge::ConceptLevel::try_from_str(level.row().column_text_view(0));
  }

  // A new link closes a cycle when its start is already reachable from its end, so the search
  // begins at `to` and looks for `from`. With B narrower than C stored, proposing C narrower than
  // B starts at B, reaches C and is refused. UNION drops repeated ids, so the search ends even if
  // the stored links already contain a loop.
  Result<bool> closes_narrower_cycle(const shared::ConceptId& from, const shared::ConceptId& to) {
    QV_TRY(narrower_cycle.first_row(to.as_str(), from.as_str()));
    return narrower_cycle.row().column_int64(0) != 0;
  }
};

// Replaces the merged id with the canonical one in each link and reinserts what is still valid.
// Merging B into A turns B to C into A to C. Links go in one at a time, so each cycle check also
// sees those inserted before it.
Result<void> rewrite_relationships(sqlite::Connection& connection, const MergePlan& plan) {
  const std::vector<RelationshipRow> rows = QV_TRY(read_relationships(connection, plan.merged_id.as_str()));
  QV_TRY(
      run(connection, kDeleteRelationships, "failed to delete merged concept relationships", plan.merged_id.as_str()));
  const std::string updated_at = plan.applied_at.to_string();
  RewriteStatements statements = QV_TRY(RewriteStatements::prepare(connection));
  for (const RelationshipRow& row : rows) {
    const knowledge::ConceptRelationshipType type =
        QV_TRY(knowledge::ConceptRelationshipType::try_from_str(row.relation_type));
    // Already deleted above and not reinserted, so duplicate candidates naming the merged concept
    // disappear with it.
    if (type == knowledge::ConceptRelationshipType::DuplicateCandidate) continue;
    shared::ConceptId from = row.from_id == plan.merged_id ? plan.canonical_id : row.from_id;
    shared::ConceptId to = row.to_id == plan.merged_id ? plan.canonical_id : row.to_id;
    // A link between the two merged concepts would now point at itself.
    if (from == to) continue;
    // Symmetric links are stored with the smaller id first, so that b to a and a to b meet the
    // same conflict key instead of becoming two rows.
    if (type.is_symmetric() && to.as_str() < from.as_str()) std::swap(from, to);
    if (!QV_TRY(statements.is_active(from)) || !QV_TRY(statements.is_active(to))) continue;
    // Levels are checked again because the canonical concept may differ in level from the merged
    // one: an example_of link from a merged Example is dropped when the canonical concept is an
    // Idea.
    const knowledge::ConceptLevel from_level = QV_TRY(statements.level_of(from));
    const knowledge::ConceptLevel to_level = QV_TRY(statements.level_of(to));
    bool keep = false;
    switch (type) {
      case knowledge::ConceptRelationshipType::SimilarTo:
      case knowledge::ConceptRelationshipType::RelatedTo:
      case knowledge::ConceptRelationshipType::ContrastsWith:
        keep = true;
        break;
      case knowledge::ConceptRelationshipType::ExampleOf:
        keep = from_level == knowledge::ConceptLevel::Example && to_level != knowledge::ConceptLevel::Example;
        break;
      case knowledge::ConceptRelationshipType::NarrowerThan:
        // The level tests come first, so the recursive query runs only for links that could
        // otherwise be kept.
        keep = from_level == knowledge::ConceptLevel::Idea &&
               (to_level == knowledge::ConceptLevel::Theme || to_level == knowledge::ConceptLevel::Idea) &&
               !QV_TRY(statements.closes_narrower_cycle(from, to));
        break;
      case knowledge::ConceptRelationshipType::DuplicateCandidate:
        break;
    }
    if (!keep) continue;
    const std::string id = fmt::format("{}--{}--{}", from.as_str(), type.as_str(), to.as_str());
    QV_TRY(statements.insert.run(id, from.as_str(), to.as_str(), std::string(type.as_str()), row.confidence,
                                 row.source_evidence, row.created_at, updated_at));
  }
  return {};
}

}  // namespace

// Keys appear in the order they are set here, because ordered_json preserves insertion order.
std::string archived_snapshot_json(const MergePlan& plan) {
  nlohmann::ordered_json snapshot;
  snapshot["body"] = plan.merged_wiki.body();
  // The canonical page's own body before the merge, so that neither side's text
  // is lost when the merged body falls short.
  snapshot["canonicalBody"] = plan.canonical_wiki_before.body();
  snapshot["conceptId"] = plan.merged_id.as_str();
  // A missing description is written as an explicit null, so the key is present either way.
  snapshot["description"] = plan.merged.description ? nlohmann::ordered_json(*plan.merged.description) : nullptr;
  snapshot["level"] = std::string(plan.merged.level.as_str());
  snapshot["name"] = plan.merged.name;
  snapshot["surprise"] = plan.merged.surprise;
  snapshot["tags"] = plan.merged.tags;
  // Ill-formed UTF-8 becomes U+FFFD; the default handler would throw in the middle of the
  // transaction.
  return snapshot.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> apply_merge_transaction_in_transaction(sqlite::Connection& connection, const MergePlan& plan) {
  const std::string& canonical = plan.canonical_id.as_str();
  const std::string& merged = plan.merged_id.as_str();
  const std::string applied_at = plan.applied_at.to_string();
  // Both fallible conversions come before the first write, so their failure leaves the database as
  // it was.
  const MergedMetadata metadata = QV_TRY(merged_metadata(plan.canonical, plan.merged));
  const std::string tags = QV_TRY(shared::serialize_string_list(metadata.tags));

  QV_TRY(run(connection, kUpdateCanonical, "failed to update canonical concept metadata", canonical,
             metadata.description, tags, metadata.surprise, metadata.surprise_overridden, applied_at));
  // Strengths add up while importance takes the larger value: 1.5 and 0.5 give 2.0, 0.4 and 0.7
  // give 0.7. The token count comes from the body after the merge, not from the two old counts.
  QV_TRY(run(connection, kMergeScores, "failed to merge concept scores", canonical, merged,
             count_body_words(plan.canonical_wiki_after.body()), applied_at));
  QV_TRY(run(connection, kMoveReferenceLogs, "failed to rewrite reference logs", canonical, merged));
  QV_TRY(run(connection, kDeleteMergedScore, "failed to delete merged concept score", merged));
  // The merged concept is marked deleted only further down, so it is the removal of its score row
  // that keeps its tokens out of this sum.
  QV_TRY(run(connection, kCoreTokens, "failed to recalculate core registry tokens", applied_at));
  QV_TRY(run(connection, kMoveAnnotations, "failed to rewrite annotations during merge", canonical, merged));
  QV_TRY(run(connection, kRewriteThreads, "failed to rewrite revision request threads during merge", canonical, merged,
             applied_at));
  QV_TRY(run(connection, kMoveHandoffs, "failed to rewrite revision request handoffs during merge", canonical, merged));
  QV_TRY(rewrite_relationships(connection, plan));
  QV_TRY(run(connection, kRewriteAliases, "failed to rewrite existing aliases", canonical, merged));
  QV_TRY(run(connection, kSaveAlias, "failed to save merged concept alias", merged, canonical, applied_at));
  QV_TRY(run(connection, kMarkMergedDeleted, "failed to mark merged concept deleted", merged, applied_at));
  QV_TRY(run(connection, kInsertHistory, "failed to insert concept merge history",
             fmt::format("merge-{}-{}", merged, applied_at), canonical, merged, plan.rationale, applied_at,
             plan.archive_until.to_string(), archived_snapshot_json(plan)));
  return {};
}

}  // namespace qv::maintenance
