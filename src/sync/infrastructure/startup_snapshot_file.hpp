#pragma once

// The start-up snapshot as the workspace's state file holds it: a JSON
// document of the entries, their fingerprints and records, and the invalid paths.
// The file holds about a kilobyte for every note and page, so it is written
// and read in one pass each, with no document tree between.

#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

// The snapshot as its file holds it, and back. Reading fails on anything the
// format does not allow; the caller then starts from the empty snapshot.
shared::Result<std::string> render_startup_reconciliation_snapshot(const StartupReconciliationSnapshot& snapshot);
shared::Result<StartupReconciliationSnapshot> parse_startup_reconciliation_snapshot(std::string_view text);

// The snapshot in the workspace's state file, replaced whole through the atomic writer.
class FileStartupSnapshotStore final : public StartupSnapshotStore {
 public:
  FileStartupSnapshotStore(const workspace::WorkspaceLayout& layout, const workspace::AtomicWriter& writer)
      : layout_(layout), writer_(writer) {}

  std::optional<StartupReconciliationSnapshot> read() const override;
  void write(const StartupReconciliationSnapshot& snapshot) const override;

 private:
  const workspace::WorkspaceLayout& layout_;
  const workspace::AtomicWriter& writer_;
};

// The workspace's snapshot, or the empty one when the file is missing, damaged
// or of another version.
StartupReconciliationSnapshot read_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout);

// Replaces the workspace's snapshot with the two sections, entries sorted by
// path. A failure leaves the previous file in place and is not reported: it
// only costs reading the files again at the next start.
void write_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout,
                                           const workspace::AtomicWriter& writer,
                                           const StartupNoteSnapshotSection& notes,
                                           const StartupConceptSnapshotSection& concepts);

}  // namespace qv::sync
