#pragma once

#include "maintenance/domain/merge_store.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::maintenance {

// The merge store on a workspace database handle. Queries run on fresh
// connections of the handle; the merge runs under the handle's write lock in
// one BEGIN IMMEDIATE transaction, and each purge mark is its own transaction.
class SqliteMergeStore final : public MergeStore {
 public:
  explicit SqliteMergeStore(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<std::vector<shared::ConceptId>> list_pending_archive_moves() const override;
  shared::Result<void> mark_active_alias_concepts_deleted() const override;
  shared::Result<void> delete_stale_duplicate_candidates() const override;
  shared::Result<std::vector<DuplicateCandidate>> list_confirmed_candidates(double threshold) const override;
  shared::Result<std::optional<ConceptMetadataSnapshot>> load_active_metadata(
      const shared::ConceptId& id) const override;
  shared::Result<CanonicalScoreInput> load_canonical_score_input(
      const ConceptMetadataSnapshot& snapshot) const override;
  shared::Result<std::uint64_t> count_aliases_pointing_to(const shared::ConceptId& id) const override;
  shared::Result<MergeApplyResult> apply_merge_plan(const MergePlan& plan, const knowledge::ConceptWikiRepository& wiki,
                                                    const MaintenanceRecords& records) const override;
  shared::Result<bool> is_merged_away(const shared::ConceptId& id) const override;
  shared::Result<std::vector<shared::ConceptId>> list_due_archive_purges(shared::Timestamp now) const override;
  shared::Result<bool> mark_archive_purged(const shared::ConceptId& merged_id) const override;
  shared::Result<std::optional<ArchivedMergeTexts>> load_archived_texts(
      const shared::ConceptId& merged_id) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::maintenance
