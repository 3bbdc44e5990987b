#pragma once

// Deletes the archived pages of merged concepts whose archive time is up and
// marks their history rows purged.

#include <string>
#include <vector>

#include "knowledge/domain/archive_file_store.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/merge_store.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

struct ArchivePurgeFailure {
  shared::ConceptId concept_id;
  // The error's display text ("infrastructure error: ...").
  std::string message;
};

struct ArchivePurgeOutcome {
  std::vector<shared::ConceptId> purged_concept_ids;
  // Due pages kept because they hold text no live page has any more (the
  // concept that took them in lost it since, or is gone); they stay pending.
  std::vector<shared::ConceptId> kept_concept_ids;
  std::vector<ArchivePurgeFailure> failures;
};

// A page that cannot be deleted is listed as a failure and the others go on; a
// failed query or status update ends the step. The last copy of a text is never
// purged: a merge's archive goes only while the live page that took it in
// keeps the substance of both merged bodies.
shared::Result<ArchivePurgeOutcome> archive_purge(const MergeStore& store, const knowledge::ArchiveFileStore& archive,
                                                  const knowledge::ConceptWikiRepository& wiki,
                                                  const shared::Clock& clock = shared::system_clock());

}  // namespace qv::maintenance
