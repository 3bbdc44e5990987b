/*
 * Selects, applies and winds down merges of duplicate concepts, across both the database and the
 * wiki page files. Candidates confirmed in their current form are listed, metadata and scores are
 * read for choosing the surviving concept, and a finished plan is then rechecked and applied.
 * Since SQLite cannot roll back a page file, the merge saves the page inside an open transaction
 * and keeps a record on disk from which the page can be restored. Later calls work on the archive
 * rows a merge leaves: they list the due ones, read the archived texts and mark them purged.
 */
#include "maintenance/infrastructure/sqlite_merge_store.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "knowledge/domain/concept_relationship.hpp"
#include "maintenance/infrastructure/maintenance_sql.hpp"
#include "maintenance/infrastructure/merge_transaction.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/infrastructure/column_conversions.hpp"

namespace qv::maintenance {

namespace sqlite = shared::sqlite;
using shared::DomainError;
using shared::Result;

namespace {

// Oldest merge first, with the id settling ties, so repeated calls give the same order.
constexpr const char* kPendingArchiveMoves =
    "SELECT merged_id FROM concept_merge_history WHERE archive_status = 'Pending' ORDER BY applied_at ASC, id ASC";

// Both times come from the alias row, so a repaired concept carries the time of its merge and not
// that of the repair. Concepts already deleted are left alone, which makes a second run change
// nothing.
constexpr const char* kRepairActiveAliases =
    "UPDATE concepts SET "
    "deleted_at = (SELECT a.merged_at FROM concept_aliases a WHERE a.alias_id = concepts.concept_id), "
    "updated_at = (SELECT a.merged_at FROM concept_aliases a WHERE a.alias_id = concepts.concept_id) "
    "WHERE deleted_at IS NULL AND concept_id IN (SELECT alias_id FROM concept_aliases)";

// A candidate goes as soon as either end is inactive; it stays only while both are active.
const std::string kDeleteStaleCandidates =
    "DELETE FROM concept_relationships WHERE relation_type = 'duplicate_candidate' AND NOT (" +
    active_concept_condition("concept_relationships.from_id") + " AND " +
    active_concept_condition("concept_relationships.to_id") + ")";

// Only candidates the judgement confirmed in their current form: a row written
// since (by extraction, say) is a proposal again until it is judged.
const std::string kConfirmedCandidates =
    "SELECT r.from_id, r.to_id, r.confidence FROM concept_relationships r "
    "WHERE r.relation_type = 'duplicate_candidate' AND r.confidence >= ?1 "
    "AND r.judged_at IS NOT NULL AND r.judged_at = r.updated_at AND " +
    active_concept_condition("r.from_id") + " AND " + active_concept_condition("r.to_id") +
    " ORDER BY r.confidence DESC, r.updated_at ASC, r.from_id ASC, r.to_id ASC";

// decode_snapshot reads these columns by position, from 0 for concept_id to 8 for updated_at, so a
// column added or moved here has to be matched there.
constexpr const char* kActiveMetadata =
    "SELECT concept_id, name, level, description, tags, surprise, surprise_overridden, created_at, updated_at "
    "FROM concepts WHERE concept_id = ?1 AND deleted_at IS NULL";

// Counts how many of the two rows still carry the planned updated_at: 2 when neither was touched,
// 1 when one was rewritten.
constexpr const char* kRowsUnchanged =
    "SELECT COUNT(*) FROM concepts WHERE (concept_id = ?1 AND updated_at = ?2) OR (concept_id = ?3 AND updated_at = "
    "?4)";

constexpr const char* kScoreRow =
    "SELECT cached_importance, storage_strength, is_core FROM concept_scores WHERE concept_id = ?1";
constexpr const char* kReferenceCount = "SELECT COUNT(*) FROM reference_logs WHERE concept_id = ?1";
constexpr const char* kAliasCount = "SELECT COUNT(*) FROM concept_aliases WHERE canonical_id = ?1";

// Joins one canonical row with one merged row, so the count is 1 when both are active and 0 when
// either is deleted or missing.
const std::string kPlanStillCurrent =
    "SELECT COUNT(*) FROM concepts canonical, concepts merged "
    "WHERE canonical.concept_id = ?1 AND merged.concept_id = ?2 AND " +
    active_concept_condition("canonical.concept_id") + " AND " + active_concept_condition("merged.concept_id");

// A handoff can name the concept itself or reach it through its thread. The LEFT JOIN keeps
// handoffs without a thread row, which an inner join would hide from the check.
constexpr const char* kApplyingHandoffs =
    "SELECT COUNT(*) FROM revision_request_handoffs h "
    "LEFT JOIN revision_request_threads t ON t.id = h.thread_id "
    "WHERE h.status = 'applying' AND (h.concept_id IN (?1, ?2) OR t.concept_id IN (?1, ?2))";

// INDEXED BY is binding in SQLite: if that index is missing or cannot serve the query, preparing
// it fails instead of falling back to a table scan. An archive whose time equals the given one is
// already due.
constexpr const char* kDuePurges =
    "SELECT merged_id FROM concept_merge_history INDEXED BY idx_cmh_archive_pending "
    "WHERE archive_status = 'Pending' AND archive_until <= ?1 ORDER BY archive_until ASC, id ASC";

// The canonical concept of a merge may itself have been merged since: its
// alias names the concept that holds the text now.
constexpr const char* kArchivedTexts =
    "SELECT COALESCE(a.canonical_id, h.canonical_id), h.archived_snapshot FROM concept_merge_history h "
    "LEFT JOIN concept_aliases a ON a.alias_id = h.canonical_id "
    "WHERE h.merged_id = ?1 AND h.archive_status = 'Pending' ORDER BY h.applied_at DESC, h.id DESC LIMIT 1";

// Status and snapshot change in one statement, so a row is not left marked as purged with its text
// still stored. The status condition makes a repeated call match no row.
constexpr const char* kMarkPurged =
    "UPDATE concept_merge_history SET archive_status = 'Purged', archived_snapshot = NULL "
    "WHERE merged_id = ?1 AND archive_status = 'Pending'";

// Expects a prepared and bound statement with the concept id in column 0. A single id that does
// not parse fails the whole list, so callers do not get a partial one. The contexts tell a failed
// query from a row that could not be decoded.
Result<std::vector<shared::ConceptId>> read_ids(sqlite::Statement& statement, std::string_view query_context,
                                                std::string_view decode_context) {
  std::vector<shared::ConceptId> ids;
  while (QV_TRY(sqlite::with_context(statement.step(), "{}", query_context))) {
    auto id = shared::ConceptId::try_new(statement.column_text_view(0));
    if (!id)
      return std::unexpected(DomainError::infrastructure(fmt::format("{}: {}", decode_context, id.error().message())));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Expects the statement to stand on a row of kActiveMetadata. created_at is parsed, but updated_at
// stays the column's own text, which can be compared for equality with the stored value without
// passing through a conversion.
Result<ConceptMetadataSnapshot> decode_snapshot(const sqlite::Statement& row) {
  ConceptMetadataSnapshot snapshot{QV_TRY(shared::ConceptId::try_new(row.column_text_view(0))),
                                   row.column_text(1),
                                   QV_TRY(knowledge::ConceptLevel::try_from_str(row.column_text_view(2))),
                                   row.column_optional_text(3),
                                   {},
                                   row.column_text(5),
                                   row.column_int64(6) != 0,
                                   {},
                                   row.column_text(8)};
  const auto tags = row.column_optional_text(4);
  // A NULL tags column reaches the parser as nullopt, kept apart from a column that holds an empty
  // text.
  snapshot.tags =
      QV_TRY(shared::deserialize_string_list(tags ? std::optional<std::string_view>(*tags) : std::nullopt, "tags"));
  snapshot.created_at = QV_TRY(shared::parse_timestamp(row.column_text_view(7)));
  return snapshot;
}

// Returns success in each case, so the QV_TRY around it in apply_merge_plan cannot replace the
// refusal or error that is about to be returned.
Result<void> rollback(sqlite::Connection& connection) {
  sqlite::rollback_if_in_transaction(connection);
  return {};
}

}  // namespace

Result<std::vector<shared::ConceptId>> SqliteMergeStore::list_pending_archive_moves() const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kPendingArchiveMoves),
                                               "failed to prepare pending archive move retry query"));
  return read_ids(statement, "failed to query pending archive move retries",
                  "failed to decode pending archive move retry row");
}

Result<void> SqliteMergeStore::mark_active_alias_concepts_deleted() const {
  auto connection = QV_TRY(database_.connection());
  QV_TRY(
      sqlite::with_context(connection->execute(kRepairActiveAliases), "failed to mark active alias concepts deleted"));
  return {};
}

Result<void> SqliteMergeStore::delete_stale_duplicate_candidates() const {
  auto connection = QV_TRY(database_.connection());
  QV_TRY(
      sqlite::with_context(connection->execute(kDeleteStaleCandidates), "failed to delete stale duplicate candidates"));
  return {};
}

// The threshold is inclusive: with 0.9, a candidate of exactly 0.9 is listed. A row without a
// confidence is not, because comparing NULL yields no match. The surest pairs come first, and
// among equals the one updated longest ago.
Result<std::vector<DuplicateCandidate>> SqliteMergeStore::list_confirmed_candidates(double threshold) const {
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(
      sqlite::with_context(connection->prepare(kConfirmedCandidates), "failed to prepare auto merge duplicate query"));
  QV_TRY(sqlite::with_context(statement.bind_all(threshold), "failed to query auto merge duplicate candidates"));
  std::vector<DuplicateCandidate> candidates;
  while (QV_TRY(sqlite::with_context(statement.step(), "failed to query auto merge duplicate candidates"))) {
    auto from = shared::ConceptId::try_new(statement.column_text_view(0));
    auto to = shared::ConceptId::try_new(statement.column_text_view(1));
    if (!from || !to) {
      // One unreadable id fails the call; if both are bad, the error of the first is reported.
      return std::unexpected(DomainError::infrastructure(fmt::format(
          "failed to decode auto merge duplicate candidate: {}", (!from ? from.error() : to.error()).message())));
    }
    candidates.push_back(DuplicateCandidate{std::move(*from), std::move(*to), statement.column_double(2)});
  }
  return candidates;
}

Result<std::optional<ConceptMetadataSnapshot>> SqliteMergeStore::load_active_metadata(
    const shared::ConceptId& id) const {
  constexpr std::string_view kContext = "failed to load concept metadata for merge";
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kActiveMetadata), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind_all(id.as_str()), "{}", kContext));
  // No row means the concept is missing or deleted. That is an ordinary answer for the caller,
  // given as an empty optional and not as an error.
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kContext))) return std::optional<ConceptMetadataSnapshot>{};
  auto snapshot = decode_snapshot(statement);
  if (!snapshot) {
    return std::unexpected(DomainError::infrastructure(fmt::format("{}: {}", kContext, snapshot.error().message())));
  }
  return std::optional<ConceptMetadataSnapshot>{std::move(*snapshot)};
}

Result<CanonicalScoreInput> SqliteMergeStore::load_canonical_score_input(
    const ConceptMetadataSnapshot& snapshot) const {
  auto connection = QV_TRY(database_.connection());
  // These zeros and the false stand for a concept that has no score row yet, so it can still be
  // compared. The reference count is filled in further down whether or not a score exists.
  CanonicalScoreInput input{snapshot.concept_id, 0.0, 0.0, 0, snapshot.created_at, false};
  {
    constexpr std::string_view kContext = "failed to load concept score for canonical selection";
    auto statement = QV_TRY(sqlite::with_context(connection->prepare(kScoreRow), "{}", kContext));
    QV_TRY(sqlite::with_context(statement.bind_all(snapshot.concept_id.as_str()), "{}", kContext));
    if (QV_TRY(sqlite::with_context(statement.step(), "{}", kContext))) {
      input.cached_importance = statement.column_double(0);
      input.storage_strength = statement.column_double(1);
      input.is_core = statement.column_int64(2) != 0;
    }
  }
  input.reference_count =
      QV_TRY(count_rows(*connection, kReferenceCount, "failed to count reference logs for canonical selection",
                        snapshot.concept_id.as_str()));
  return input;
}

Result<std::uint64_t> SqliteMergeStore::count_aliases_pointing_to(const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  const std::int64_t count =
      QV_TRY(count_rows(*connection, kAliasCount, "failed to count aliases for merge", id.as_str()));
  return static_cast<std::uint64_t>(count);
}

namespace {

// Whether both page files still hash as the plan recorded them.
Result<bool> pages_unchanged(const MergePlan& plan, const knowledge::ConceptWikiRepository& wiki) {
  // The pairs hold pointers into the plan, so neither ids nor hashes are copied; the plan outlives
  // the loop.
  for (const auto& [id, hash] :
       {std::pair{&plan.canonical_id, &plan.canonical_page_hash}, std::pair{&plan.merged_id, &plan.merged_page_hash}}) {
    auto current = wiki.find_with_hash(*id);
    // A page that no longer parses has changed as much as any.
    if (!current && current.error().kind() == shared::DomainError::Kind::Validation) return false;
    // Other failures, such as a page that could not be read, say nothing about whether it changed,
    // so they are passed on as errors.
    if (!current) return std::unexpected(std::move(current).error());
    // A page that no longer exists counts as changed too.
    if (!*current || (*current)->content_hash != *hash) return false;
  }
  return true;
}

}  // namespace

// Counts history rows whatever their archive_status, so the answer remains true after the archive
// has been purged.
Result<bool> SqliteMergeStore::is_merged_away(const shared::ConceptId& id) const {
  auto connection = QV_TRY(database_.connection());
  const std::int64_t count =
      QV_TRY(count_rows(*connection, "SELECT COUNT(*) FROM concept_merge_history WHERE merged_id = ?1",
                        "failed to look up merge history", id.as_str()));
  return count > 0;
}

// The order is row checks, page checks, page save, row changes, COMMIT. A plan that no longer fits
// yields a MergeApplyResult naming the reason, while a failed operation yields an error. The page
// is saved before the rows change, so each failure after that point has two things to take back:
// the transaction and the page.
Result<MergeApplyResult> SqliteMergeStore::apply_merge_plan(const MergePlan& plan,
                                                            const knowledge::ConceptWikiRepository& wiki,
                                                            const MaintenanceRecords& records) const {
  return database_.with_write_locked_connection([&](sqlite::Connection& connection) -> Result<MergeApplyResult> {
    // IMMEDIATE takes SQLite's write lock before the first check. A plain BEGIN would take it only
    // at the first write, leaving room for another connection to commit after the checks had
    // passed.
    QV_TRY(sqlite::with_context(connection.execute("BEGIN IMMEDIATE"), "failed to start merge transaction"));
    // Everything runs inside the write transaction and under the workspace
    // lock the caller holds, so that nothing another handle commits (a
    // revision worker's apply claim, a tag edit, a merge elsewhere) and no page
    // write can come between the checks and the merge.
    const auto refuse = [&](MergeApplyResult why) -> Result<MergeApplyResult> {
      QV_TRY(rollback(connection));
      return why;
    };
    // Serves the steps before the page save, where ending the transaction is all there is to undo.
    // From the save onwards undo_page has to run as well.
    const auto fail = [&](DomainError error) -> Result<MergeApplyResult> {
      QV_TRY(rollback(connection));
      return std::unexpected(std::move(error));
    };
    auto current = count_rows(connection, kPlanStillCurrent, "failed to recheck active merge plan before wiki save",
                              plan.canonical_id.as_str(), plan.merged_id.as_str());
    if (!current) return fail(std::move(current).error());
    // Only 1 means that both concepts are still active.
    if (*current != 1) return refuse(MergeApplyResult::PairGone);
    auto applying = count_rows(connection, kApplyingHandoffs, "failed to query applying revision handoffs before merge",
                               plan.canonical_id.as_str(), plan.merged_id.as_str());
    if (!applying) return fail(std::move(applying).error());
    if (*applying > 0) return refuse(MergeApplyResult::RevisionApplying);
    auto rows_unchanged = count_rows(connection, kRowsUnchanged, "failed to recheck concept rows before merge",
                                     plan.canonical_id.as_str(), plan.canonical.updated_at, plan.merged_id.as_str(),
                                     plan.merged.updated_at);
    if (!rows_unchanged) return fail(std::move(rows_unchanged).error());
    // Both rows must match. If just the merged concept was edited since planning, the count is 1
    // and the plan is refused, because it was built from the older metadata.
    if (*rows_unchanged != 2) return refuse(MergeApplyResult::PagesChanged);
    auto unchanged = pages_unchanged(plan, wiki);
    if (!unchanged) return fail(std::move(unchanged).error());
    if (!*unchanged) return refuse(MergeApplyResult::PagesChanged);
    // The full texts are needed on top of the hashes: the canonical one to put the page back, the
    // merged one to compare against just before the save.
    auto text_before = wiki.read_text(plan.canonical_id);
    if (!text_before) return fail(std::move(text_before).error());
    if (!*text_before) return refuse(MergeApplyResult::PagesChanged);
    auto merged_text = wiki.read_text(plan.merged_id);
    if (!merged_text) return fail(std::move(merged_text).error());
    if (!*merged_text) return refuse(MergeApplyResult::PagesChanged);
    // Held only in memory so far. The hash of the new text is still unknown and is filled in by
    // the guard's callback, which works on this same object by reference.
    InterruptedMerge record{plan.canonical_id, plan.merged_id, std::move(**text_before), plan.canonical_page_hash,
                            std::nullopt};
    // Becomes true only after the record was written, and tells undo_page whether there can be
    // anything to take back.
    bool recorded = false;
    // The record goes to disk once the new text is ready beside the page, with
    // that text's hash: what the next start needs to undo the page save if the
    // process ends before COMMIT, or to finish the merge after it. Both pages
    // are looked at once more, as late as the rename allows.
    knowledge::GuardedPageSave guard{plan.canonical_page_hash, **merged_text,
                                     [&](const knowledge::ConceptWikiFileMetadata& written) -> Result<bool> {
                                       // Compares the whole merged page with the text read
                                       // earlier. Returning false makes the save report that it
                                       // did not happen, which ends as PagesChanged below.
                                       auto merged_now = wiki.read_text(plan.merged_id);
                                       if (!merged_now) return std::unexpected(std::move(merged_now).error());
                                       if (*merged_now != *merged_text) return false;
                                       // Must be set before the record is written: without this
                                       // hash on disk, a saved page could not be recognised as the
                                       // merge's own.
                                       record.canonical_hash_after = written.content_hash;
                                       QV_TRY(records.record_merge(record));
                                       recorded = true;
                                       return true;
                                     }};
    // Takes back what this merge wrote, and only that: a page that no longer
    // holds the merge's text is someone else's by now. The record goes once
    // nothing of the merge is left on disk.
    const auto undo_page = [&]() -> Result<void> {
      if (!recorded) return {};
      const auto now = QV_TRY(wiki.read_text(plan.canonical_id));
      // An absent page gives an empty optional and is not recreated. Otherwise the hash decides:
      // equal to the recorded one means the page still holds this merge's text.
      if (now && QV_TRY(shared::sha256_hex(*now)) == record.canonical_hash_after) {
        // If restoring fails, the method returns here and the record stays on disk, so the earlier
        // text is not lost.
        QV_TRY(wiki.restore_text(plan.canonical_id, record.canonical_text_before));
      }
      return records.clear_merge();
    };
    auto saved = wiki.save_if_unchanged(plan.canonical_wiki_after, guard);
    // Covers an error as well as a refusal. Either can come after the callback has written its
    // record, for instance when the final rename fails, so undo_page runs in both cases and
    // decides by the recorded flag.
    if (!saved || !*saved) {
      QV_TRY(rollback(connection));
      // When the undo fails too, both messages go into one error, since the page may then differ
      // from the database.
      if (auto undone = undo_page(); !undone) {
        return std::unexpected(DomainError::infrastructure(
            fmt::format("failed to save canonical wiki for merge{}; failed to rollback canonical wiki: {}",
                        saved ? "" : ": " + saved.error().display(), undone.error().display())));
      }
      if (!saved) return std::unexpected(std::move(saved).error());
      return MergeApplyResult::PagesChanged;
    }
    // Runs on the connection whose transaction is already open, so the row changes stand or fall
    // with the checks made above.
    if (auto applied = apply_merge_transaction_in_transaction(connection, plan); !applied) {
      QV_TRY(rollback(connection));
      if (auto restored = undo_page(); !restored) {
        return std::unexpected(DomainError::infrastructure(
            fmt::format("failed to apply merge transaction: {}; failed to rollback canonical wiki: {}",
                        applied.error().display(), restored.error().display())));
      }
      return std::unexpected(std::move(applied).error());
    }
    // A COMMIT that fails, with SQLITE_BUSY for example, can leave the transaction open, hence the
    // explicit rollback. It comes before the page is restored, just as in the branches above.
    if (auto committed = connection.execute("COMMIT"); !committed) {
      QV_TRY(rollback(connection));
      if (auto restored = undo_page(); !restored) {
        return std::unexpected(DomainError::infrastructure(
            fmt::format("failed to commit merge transaction: {}; failed to rollback canonical wiki: {}",
                        committed.error().message, restored.error().display())));
      }
      return std::unexpected(DomainError::infrastructure(fmt::format(
          "failed to commit merge transaction; canonical wiki rollback applied: {}", committed.error().message)));
    }
    // The record is not cleared on success: it outlives the COMMIT, so that the merge can still be
    // finished from it.
    return MergeApplyResult::Applied;
  });
}

Result<std::vector<shared::ConceptId>> SqliteMergeStore::list_due_archive_purges(shared::Timestamp now) const {
  auto connection = QV_TRY(database_.connection());
  auto statement =
      QV_TRY(sqlite::with_context(connection->prepare(kDuePurges), "failed to prepare pending archive purge query"));
  QV_TRY(sqlite::with_context(statement.bind_all(now.to_string()), "failed to query pending archive purges"));
  return read_ids(statement, "failed to query pending archive purges", "failed to decode pending archive purge row");
}

Result<bool> SqliteMergeStore::mark_archive_purged(const shared::ConceptId& merged_id) const {
  return database_.with_transaction([&](sqlite::Connection& connection) -> Result<bool> {
    const std::int64_t changed =
        QV_TRY(sqlite::with_context(connection.execute(kMarkPurged, merged_id.as_str()),
                                    "failed to mark archive purged for concept '{}'", merged_id.as_str()));
    // False means nothing was pending for this concept, for example because it had been marked
    // before.
    return changed > 0;
  });
}

// Three answers are possible besides an error: an empty optional when no merge is pending for the
// id, texts without bodies when the pending merge has no snapshot, and texts with the bodies found
// in the snapshot. If several merges are pending, the latest applied one is used.
Result<std::optional<ArchivedMergeTexts>> SqliteMergeStore::load_archived_texts(
    const shared::ConceptId& merged_id) const {
  constexpr std::string_view kContext = "failed to read the archived texts of a merge";
  auto connection = QV_TRY(database_.connection());
  auto statement = QV_TRY(sqlite::with_context(connection->prepare(kArchivedTexts), "{}", kContext));
  QV_TRY(sqlite::with_context(statement.bind_all(merged_id.as_str()), "{}", kContext));
  if (!QV_TRY(sqlite::with_context(statement.step(), "{}", kContext))) return std::optional<ArchivedMergeTexts>();
  // Column 0 is the present holder of the text. If A was merged into B and B later into C, the
  // alias of B makes this C; without such an alias it is B.
  ArchivedMergeTexts texts{QV_TRY(shared::ConceptId::try_new(statement.column_text_view(0))), {}};
  const auto snapshot_text = statement.column_optional_text(1);
  if (!snapshot_text) return std::optional<ArchivedMergeTexts>(std::move(texts));
  // A snapshot that cannot be read is no proof that its text lives on elsewhere.
  const auto snapshot = nlohmann::json::parse(*snapshot_text, nullptr, false);
  // The parser was told not to throw, so malformed JSON arrives as a discarded value. Valid JSON
  // of another shape, such as an array, is refused as well, since it has no keys to look up.
  if (snapshot.is_discarded() || !snapshot.is_object()) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("the archived snapshot of merged concept '{}' cannot be read", merged_id.as_str())));
  }
  // A key that is missing or not a string is skipped, so bodies can hold none, one or both texts,
  // with body first.
  for (const char* key : {"body", "canonicalBody"}) {
    const auto found = snapshot.find(key);
    if (found != snapshot.end() && found->is_string()) texts.bodies.push_back(found->get<std::string>());
  }
  return std::optional<ArchivedMergeTexts>(std::move(texts));
}

}  // namespace qv::maintenance
