#pragma once

// The database side of the automatic merge and the archive purge: the queries
// over concepts, scores and merge history, and the merge transaction.

#include <cstdint>
#include <optional>
#include <vector>

#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/canonical_selection.hpp"
#include "maintenance/domain/maintenance_records.hpp"
#include "maintenance/domain/merge_plan.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// One stored duplicate candidate the judgement confirmed.
struct DuplicateCandidate {
  shared::ConceptId from_id;
  shared::ConceptId to_id;
  double confidence = 0.0;
};

// How an attempt to write a merge ended.
enum class MergeApplyResult : std::uint8_t {
  Applied,
  // One of the pair is no active concept any more.
  PairGone,
  // A revision handoff of either concept is being applied.
  RevisionApplying,
  // A page or row changed after the body writer was shown them.
  PagesChanged,
};

// What a merge's history row keeps of the two pages, and where it lives now.
struct ArchivedMergeTexts {
  shared::ConceptId holder_id;
  std::vector<std::string> bodies;
};

class MergeStore {
 public:
  virtual ~MergeStore() = default;

  // Whether a merge-history row names the id as the merged concept.
  virtual shared::Result<bool> is_merged_away(const shared::ConceptId& id) const = 0;
  // Merged ids of the history rows whose archive is still pending, oldest merge first.
  virtual shared::Result<std::vector<shared::ConceptId>> list_pending_archive_moves() const = 0;
  // Marks deleted every live row that is the alias of another concept.
  virtual shared::Result<void> mark_active_alias_concepts_deleted() const = 0;
  // Deletes duplicate candidates of which an end is no active concept.
  virtual shared::Result<void> delete_stale_duplicate_candidates() const = 0;
  // Confirmed candidates between active concepts whose confidence reaches the
  // threshold: highest confidence first, then update time, from and to.
  virtual shared::Result<std::vector<DuplicateCandidate>> list_confirmed_candidates(double threshold) const = 0;
  virtual shared::Result<std::optional<ConceptMetadataSnapshot>> load_active_metadata(
      const shared::ConceptId& id) const = 0;
  virtual shared::Result<CanonicalScoreInput> load_canonical_score_input(
      const ConceptMetadataSnapshot& snapshot) const = 0;
  virtual shared::Result<std::uint64_t> count_aliases_pointing_to(const shared::ConceptId& id) const = 0;
  // Saves the canonical page and applies the plan in one write transaction,
  // after checking inside it that the pair is still current, that no revision
  // handoff of either concept is being applied and that both pages and rows
  // are still the ones the plan was made from. The caller holds the workspace
  // mutation lock (taken before the transaction). Anything but Applied wrote
  // nothing. Any failure leaves the database as it was and puts the canonical
  // page back.
  // The canonical page's text before the merge, and the hash of the text
  // that replaces it, are recorded in `records` right before the page is
  // replaced; the page is replaced only while both pages are still as read.
  virtual shared::Result<MergeApplyResult> apply_merge_plan(const MergePlan& plan,
                                                            const knowledge::ConceptWikiRepository& wiki,
                                                            const MaintenanceRecords& records) const = 0;

  // Merged ids of the pending history rows whose archive time is not after now,
  // earliest first.
  virtual shared::Result<std::vector<shared::ConceptId>> list_due_archive_purges(shared::Timestamp now) const = 0;
  // Sets the row of the merged id purged when it is still pending; answers
  // whether it was.
  virtual shared::Result<bool> mark_archive_purged(const shared::ConceptId& merged_id) const = 0;
  // The bodies the pending history row of the merged id keeps (the merged
  // page's, and the canonical page's before the merge) and the live concept
  // that took them in, following later merges; nothing without such a row.
  virtual shared::Result<std::optional<ArchivedMergeTexts>> load_archived_texts(
      const shared::ConceptId& merged_id) const = 0;
};

}  // namespace qv::maintenance
