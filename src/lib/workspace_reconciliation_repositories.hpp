/*
 * Gathers the repositories a reconciliation works with into one object that owns them and presents
 * them as a single ports record. The Markdown repositories are built from the workspace root, the
 * SQLite ones from the database handle. Callers get the bundle from the factory as a
 * ReconciliationStores and reach its contents through ports(). The record refers back into the
 * bundle, so the two share one lifetime.
 */
#pragma once

#include <memory>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "sync/application/external_change_watcher.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::lib {

// The repositories both reconciliations read and write through, built on one
// workspace and one database handle (which must outlive them), with the ports
// record over them.
class WorkspaceReconciliationRepositories final : public sync::ReconciliationStores {
 public:
  WorkspaceReconciliationRepositories(const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database)
      : journal_entries_(layout.root()),
        imported_files_(layout.root()),
        web_snapshots_(layout.root()),
        concept_wiki_(layout.root()),
        data_sources_(database),
        concept_metadata_(database) {}
  // A copied ports record would still refer to the members of the source object and would dangle
  // once that was destroyed. Declaring the copy operations also suppresses the implicit moves,
  // which would carry over the same stale references.
  WorkspaceReconciliationRepositories(const WorkspaceReconciliationRepositories&) = delete;
  WorkspaceReconciliationRepositories& operator=(const WorkspaceReconciliationRepositories&) = delete;

  // The reference points into this object, so the stores must be kept alive for as long as the
  // record is in use.
  const sync::StartupReconciliationPorts& ports() const noexcept override { return ports_; }

 private:
  workspace::MarkdownFrontmatterCodec codec_;
  workspace::MarkdownJournalEntryRepository journal_entries_;
  workspace::MarkdownImportedFileRepository imported_files_;
  workspace::MarkdownWebSnapshotRepository web_snapshots_;
  workspace::MarkdownConceptWikiRepository concept_wiki_;
  // Fills two places in the ports record, so both ports reach the same repository object.
  ingest::SqliteDataSourceRepository data_sources_;
  knowledge::SqliteConceptMetadataRepository concept_metadata_;
  workspace::StdAtomicFileWriter writer_;
  // Declared last: it refers to the members above.
  sync::StartupReconciliationPorts ports_{codec_,         journal_entries_,  imported_files_,
                                          web_snapshots_, concept_wiki_,     data_sources_,
                                          data_sources_,  concept_metadata_, writer_};
};

// The reconciler's factory of them.
inline std::unique_ptr<const sync::ReconciliationStores> make_workspace_reconciliation_stores(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database) {
  // Built in place on the heap, so that moving the pointer leaves the object at its address and
  // the references inside it stay valid.
  return std::make_unique<const WorkspaceReconciliationRepositories>(layout, database);
}

}  // namespace qv::lib
