#include "maintenance/application/archive_purge.hpp"

#include <algorithm>

#include "knowledge/domain/concept_body.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::maintenance {

namespace {

// Whether every body the merge kept lives on in the page of the concept that
// took it in. A page that is gone or cannot be read holds nothing.
shared::Result<bool> held_by_a_live_page(const ArchivedMergeTexts& texts,
                                         const knowledge::ConceptWikiRepository& wiki) {
  if (texts.bodies.empty()) return true;
  auto live = wiki.find_by_id(texts.holder_id);
  if (!live) {
    if (live.error().is_validation()) return false;
    return std::unexpected(std::move(live).error());
  }
  if (!*live) return false;
  const std::string& live_body = (*live)->body();
  return std::none_of(texts.bodies.begin(), texts.bodies.end(), [&](const std::string& body) {
    return knowledge::body_substance_loss(body, live_body).has_value();
  });
}

}  // namespace

shared::Result<ArchivePurgeOutcome> archive_purge(const MergeStore& store, const knowledge::ArchiveFileStore& archive,
                                                  const knowledge::ConceptWikiRepository& wiki,
                                                  const shared::Clock& clock) {
  const shared::Timestamp now = clock.now();
  const std::vector<shared::ConceptId> due = QV_TRY(store.list_due_archive_purges(now));
  ArchivePurgeOutcome outcome;
  for (const shared::ConceptId& merged_id : due) {
    auto texts = store.load_archived_texts(merged_id);
    auto held = texts ? (*texts ? held_by_a_live_page(**texts, wiki) : shared::Result<bool>(true))
                      : shared::Result<bool>(std::unexpected(texts.error()));
    if (!held) {
      shared::report("[archive-purge] failed to purge archived concept wiki");
      outcome.failures.push_back(ArchivePurgeFailure{merged_id, held.error().display()});
      continue;
    }
    if (!*held) {
      outcome.kept_concept_ids.push_back(merged_id);
      continue;
    }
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
