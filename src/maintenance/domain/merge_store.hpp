#pragma once

// The database side of the automatic merge and the archive purge: the queries
// over concepts, scores and merge history, and the merge transaction.

#include <cstdint>
#include <optional>
#include <vector>

#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/canonical_selection.hpp"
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

class MergeStore {
 public:
  virtual ~MergeStore() = default;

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
  // after checking inside it that the pair is still current and that no
  // revision handoff of either concept is being applied. False when a check
  // refused the merge (nothing written). Any failure leaves the database as it
  // was and puts the canonical page back.
  virtual shared::Result<bool> apply_merge_plan(const MergePlan& plan,
                                                const knowledge::ConceptWikiRepository& wiki) const = 0;

  // Merged ids of the pending history rows whose archive time is not after now,
  // earliest first.
  virtual shared::Result<std::vector<shared::ConceptId>> list_due_archive_purges(shared::Timestamp now) const = 0;
  // Sets the row of the merged id purged when it is still pending; answers
  // whether it was.
  virtual shared::Result<bool> mark_archive_purged(const shared::ConceptId& merged_id) const = 0;
};

}  // namespace qv::maintenance
