#include "maintenance/application/archive_purge.hpp"

#include "shared/domain/diagnostics.hpp"

namespace qv::maintenance {

shared::Result<ArchivePurgeOutcome> archive_purge(const MergeStore& store, const knowledge::ArchiveFileStore& archive,
                                                  const MaintenanceClock& clock) {
  const shared::Timestamp now = clock();
  const std::vector<shared::ConceptId> due = QV_TRY(store.list_due_archive_purges(now));
  ArchivePurgeOutcome outcome;
  for (const shared::ConceptId& merged_id : due) {
    if (auto purged = archive.purge(merged_id); !purged) {
      // The line names neither the concept nor the error; the outcome carries both.
      shared::report("[archive-purge] failed to purge archived concept wiki");
      outcome.failures.push_back(ArchivePurgeFailure{merged_id, purged.error().display()});
      continue;
    }
    if (QV_TRY(store.mark_archive_purged(merged_id))) outcome.purged_concept_ids.push_back(merged_id);
  }
  return outcome;
}

}  // namespace qv::maintenance
