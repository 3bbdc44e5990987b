#pragma once

// Finishes or undoes, at start-up, the maintenance writes a crash cut short,
// before anything reads the wiki or the database.

#include "knowledge/domain/archive_file_store.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/maintenance_records.hpp"
#include "maintenance/domain/merge_store.hpp"
#include "maintenance/domain/theme_synthesis.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

struct MaintenanceRecoveryServices {
  const MergeStore& merges;
  const ThemeSynthesisStore& themes;
  const knowledge::ConceptWikiRepository& wiki;
  const knowledge::ArchiveFileStore& archive;
  const MaintenanceRecords& records;
};

// A merge that committed is finished (its merged page goes into the archive);
// one that did not gets the canonical page's text back while the page still
// holds exactly what the merge wrote (any other text is someone's since, and
// stays). Every merged page still outside the archive is moved, so no merged
// concept comes back as an outside edit. A Theme whose synthesis did not finish
// is taken away (page, row and links) while its page is exactly as synthesis
// wrote it, so that synthesis can run again.
shared::Result<void> recover_interrupted_maintenance(const MaintenanceRecoveryServices& services);

}  // namespace qv::maintenance
