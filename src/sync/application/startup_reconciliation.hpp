#pragma once

// Bringing the database into line with the Markdown files under "notes" and
// "wiki" that other programs may have changed, at start-up: the run, its
// snapshot of what the last start found, and the listing of the files. The
// parsing, merging and classification it shares with the reconciler that
// follows changes while the program runs are in reconciliation_parsing.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "sync/application/reconciliation_parsing.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

// ---------------------------------------------------------------------------
// The start-up snapshot: what the last successful start found, so that a file
// whose fingerprint has not changed is trusted without being opened.

// A file's modification time (nanoseconds since the Unix epoch, 0 when unknown
// or earlier) and its length. The contents are never read.
// Nanoseconds since 1970 overflow 64 bits in the year 2554; the count is kept in 128.
__extension__ typedef unsigned __int128 FingerprintNanos;

struct StartupReconciliationFingerprint {
  FingerprintNanos modified_at_unix_ns = 0;
  std::uint64_t byte_len = 0;

  friend bool operator==(const StartupReconciliationFingerprint&, const StartupReconciliationFingerprint&) = default;
};

// A Markdown file found by a listing, with its fingerprint at that time.
struct DiscoveredMarkdownFile {
  std::string relative_path;
  StartupReconciliationFingerprint fingerprint;

  friend bool operator==(const DiscoveredMarkdownFile&, const DiscoveredMarkdownFile&) = default;
};

struct StartupReconciledNoteEntry {
  std::string file_path;
  StartupReconciliationFingerprint fingerprint;
  ingest::DataSourceRecord record;

  friend bool operator==(const StartupReconciledNoteEntry&, const StartupReconciledNoteEntry&) = default;
};

struct StartupReconciledConceptEntry {
  std::string file_path;
  StartupReconciliationFingerprint fingerprint;
  knowledge::ConceptMetadataRecord record;

  friend bool operator==(const StartupReconciledConceptEntry&, const StartupReconciledConceptEntry&) = default;
};

inline constexpr std::uint32_t kStartupReconciliationSnapshotVersion = 2;

struct StartupReconciliationSnapshot {
  std::uint32_t version = kStartupReconciliationSnapshotVersion;
  std::vector<StartupReconciledNoteEntry> note_entries;
  std::vector<StartupReconciledConceptEntry> concept_entries;
  std::vector<std::string> invalid_note_paths;
  std::vector<std::string> invalid_concept_paths;

  friend bool operator==(const StartupReconciliationSnapshot&, const StartupReconciliationSnapshot&) = default;
};

// What the note step and the wiki step hand on to the next snapshot.
struct StartupNoteSnapshotSection {
  std::vector<StartupReconciledNoteEntry> entries;
  std::set<std::string> invalid_paths;
};
struct StartupConceptSnapshotSection {
  std::vector<StartupReconciledConceptEntry> entries;
  std::set<std::string> invalid_paths;
};

// The fingerprint of the file at the absolute path, symbolic links followed.
shared::Result<StartupReconciliationFingerprint> fingerprint_for_path(const std::filesystem::path& path);

// The workspace-relative text of a path under the root, with forward slashes.
shared::Result<std::string> relative_path_string(const std::filesystem::path& path,
                                                 const std::filesystem::path& workspace_root);

// The snapshot of the two sections, entries sorted by path.
StartupReconciliationSnapshot build_startup_reconciliation_snapshot(const StartupNoteSnapshotSection& notes,
                                                                    const StartupConceptSnapshotSection& concepts);

// Where the snapshot is kept between starts (the workspace's state file).
class StartupSnapshotStore {
 public:
  virtual ~StartupSnapshotStore() = default;
  // The snapshot kept, or none when it is missing, damaged or of another version.
  virtual std::optional<StartupReconciliationSnapshot> read() const = 0;
  // Replaces the snapshot kept. A failure leaves the previous one in place and
  // is not reported: it only costs reading the files again at the next start.
  virtual void write(const StartupReconciliationSnapshot& snapshot) const = 0;
};

// ---------------------------------------------------------------------------
// The start-up run.

// Compares the files under "notes" and "wiki" with the database and brings the
// rows into line, then replaces the snapshot when it changed. An error ends the
// run; the rows written before it stay, and no snapshot is written. First
// removes what killed writes left in the workspace root, ".system" and the
// wiki archive (remove_startup_leftover_temporaries).
shared::Result<StartupReconciliationReport> reconcile_workspace_startup(const workspace::WorkspaceLayout& layout,
                                                                        const StartupReconciliationPorts& ports,
                                                                        const StartupSnapshotStore& snapshots);

// The writer's leftover temporaries in the workspace root, ".system" and the
// wiki archive; the note and wiki trees are swept as they are walked. Writers
// of the settings and state files do not take the workspace mutation lock, so
// this runs before any command can.
void remove_startup_leftover_temporaries(const workspace::WorkspaceLayout& layout,
                                         const workspace::AtomicWriter& writer);

// The comparison of reconcile_workspace_startup without that first sweep, for
// a run beside the commands: its caller holds the workspace mutation lock.
shared::Result<StartupReconciliationReport> reconcile_workspace_startup_trees(const workspace::WorkspaceLayout& layout,
                                                                              const StartupReconciliationPorts& ports,
                                                                              const StartupSnapshotStore& snapshots);

// The note step: every Markdown file below "notes" against the note-backed rows.
shared::Result<StartupNoteSnapshotSection> reconcile_note_sources(const workspace::WorkspaceLayout& layout,
                                                                  const StartupReconciliationSnapshot& previous,
                                                                  const StartupReconciliationPorts& ports,
                                                                  StartupReconciliationReport& report);

// The wiki step: every page directly in "wiki" against the live concepts.
shared::Result<StartupConceptSnapshotSection> reconcile_concept_sources(const workspace::WorkspaceLayout& layout,
                                                                        const StartupReconciliationSnapshot& previous,
                                                                        const StartupReconciliationPorts& ports,
                                                                        StartupReconciliationReport& report);

// A listed Markdown file whose metadata could not be read, a dangling link for
// one. It is reported as invalid instead of stopping the start.
// A file whose metadata cannot be read, or a directory that cannot be listed
// (its path then ends with "/").
struct UnreadableMarkdownFile {
  std::string relative_path;
  shared::DomainError error;
};

// Appends every regular "*.md" file below the directory, descending into
// directories, each walked once (by device and inode). Symbolic links, names
// that are not UTF-8 and files that are not regular are skipped with one
// stderr line each, and so is a directory or entry that cannot be read (listed
// in unreadable); the writer's leftover temporaries are removed.
shared::Result<void> collect_markdown_files_recursive_inner(const std::filesystem::path& directory,
                                                            const std::filesystem::path& workspace_root,
                                                            std::vector<DiscoveredMarkdownFile>& files,
                                                            std::vector<UnreadableMarkdownFile>& unreadable);

// The stored rows at a note path, by path, in listing order; the paths and
// rows are those of the caller's own list, which outlives the map.
using DataSourceRecordsByPath = std::unordered_map<std::string_view, std::vector<const ingest::DataSourceRecord*>>;

// The first row at the path whose source id is another than the given one.
std::optional<ingest::DataSourceRecord> find_note_path_collision(std::string_view file_path,
                                                                 const shared::SourceId& source_id,
                                                                 const DataSourceRecordsByPath& rows_by_path);

}  // namespace qv::sync
