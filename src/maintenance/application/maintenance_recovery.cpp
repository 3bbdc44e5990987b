#include "maintenance/application/maintenance_recovery.hpp"

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/content_hash.hpp"

namespace qv::maintenance {

namespace {

shared::Result<void> recover_merge(const MaintenanceRecoveryServices& services) {
  const auto merge = QV_TRY(services.records.interrupted_merge());
  if (!merge) return {};
  if (QV_TRY(services.merges.is_merged_away(merge->merged_id))) {
    QV_TRY(services.archive.archive(merge->merged_id));
  } else if (merge->canonical_hash_after) {
    // The transaction never committed, so the database is as before; only the
    // canonical page may hold the new body. A page with any other text (as
    // before, or what someone wrote since) is left as it is.
    const auto current = QV_TRY(services.wiki.read_text(merge->canonical_id));
    if (current && QV_TRY(shared::sha256_hex(*current)) == *merge->canonical_hash_after) {
      QV_TRY(services.wiki.restore_text(merge->canonical_id, merge->canonical_text_before));
    }
  }
  return services.records.clear_merge();
}

shared::Result<void> recover_theme_synthesis(const MaintenanceRecoveryServices& services) {
  const auto theme = QV_TRY(services.records.interrupted_theme_synthesis());
  if (!theme) return {};
  // Only a page that is still exactly what synthesis wrote is taken away, with
  // its row and links; a page with other text (the user's, or one that was
  // there before and kept synthesis from writing) stays, and so does its row.
  const auto text = QV_TRY(services.wiki.read_text(theme->theme_id));
  const bool ours = text ? theme->page_hash && QV_TRY(shared::sha256_hex(*text)) == *theme->page_hash : true;
  if (ours) {
    QV_TRY(services.themes.remove_unfinished_theme(theme->theme_id));
    if (text) QV_TRY(services.wiki.delete_by_id(theme->theme_id));
  }
  return services.records.clear_theme_synthesis();
}

}  // namespace

shared::Result<void> recover_interrupted_maintenance(const MaintenanceRecoveryServices& services) {
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  QV_TRY(recover_merge(services));
  for (const shared::ConceptId& merged_id : QV_TRY(services.merges.list_pending_archive_moves())) {
    QV_TRY(services.archive.archive(merged_id));
  }
  return recover_theme_synthesis(services);
}

}  // namespace qv::maintenance
