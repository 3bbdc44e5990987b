#pragma once

// What both reconciliations of the Markdown files under "notes" and "wiki" with
// the database share: the ports, the report, and the parsing, merging and
// classification of notes and pages. The files are the truth: a new or changed
// file becomes a new or updated row, a row whose file is gone is deleted
// softly, and a file that cannot be read is reported and changes nothing.
// Neither reconciliation keeps state between calls nor wraps its writes in one
// transaction, so every repository call commits on its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "ingest/domain/imported_file.hpp"
#include "ingest/domain/imported_file_repository.hpp"
#include "ingest/domain/journal_entry.hpp"
#include "ingest/domain/journal_entry_repository.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/markdown_document.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::sync {

// ---------------------------------------------------------------------------
// Ports and report shared by both reconciliations.

// Everything a reconciliation reads and writes through. The start-up sequence
// builds them on the workspace layout and the registered database.
struct StartupReconciliationPorts {
  const workspace::MarkdownDocumentCodec& codec;
  const ingest::JournalEntryRepository& journal_entries;
  const ingest::ImportedFileRepository& imported_files;
  const ingest::WebSnapshotRepository& web_snapshots;
  const knowledge::ConceptWikiRepository& concept_wiki;
  const ingest::DataSourceRepository& data_sources;
  const ingest::NoteFolderPolicyRepository& folder_policies;
  const knowledge::ConceptMetadataRepository& concept_metadata;
  // Writes a note back whole (a copy given an id of its own); at start-up it
  // also sweeps the temporaries killed writes left.
  const workspace::AtomicWriter& writer;
};

// The ports of a reconciliation with the stores behind them, owned together;
// the program builds them (src/lib) on a workspace and a database handle.
class ReconciliationStores {
 public:
  virtual ~ReconciliationStores() = default;
  virtual const StartupReconciliationPorts& ports() const noexcept = 0;
};
using ReconciliationStoresFactory = std::function<std::unique_ptr<const ReconciliationStores>(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database)>;

// What a reconciliation changed. A note is labelled by its record's file path
// (its source id when it has none), a concept by its id; the invalid lists hold
// "{path}: {error}" messages. A file whose row did not change is not listed.
struct StartupReconciliationReport {
  std::vector<std::string> added_notes;
  std::vector<std::string> updated_notes;
  std::vector<std::string> removed_notes;
  std::vector<std::string> invalid_notes;
  // The paths of the files among the invalid notes that are no longer read as
  // notes at all (a note written over outside): the page reads them again and
  // learns why.
  std::vector<std::string> unreadable_note_paths;
  std::vector<std::string> added_concepts;
  std::vector<std::string> updated_concepts;
  std::vector<std::string> removed_concepts;
  std::vector<std::string> invalid_concepts;

  // Sorts each list on its own by byte order, keeping duplicates.
  void sort();

  friend bool operator==(const StartupReconciliationReport&, const StartupReconciliationReport&) = default;
};

// ---------------------------------------------------------------------------
// Parsing and classification.

// A key that must hold a string (an empty one is accepted).
shared::Result<std::string> required_frontmatter_string(const workspace::Frontmatter& frontmatter,
                                                        std::string_view key);
// Missing or null gives nothing; a string gives the string.
shared::Result<std::optional<std::string>> optional_frontmatter_string(const workspace::Frontmatter& frontmatter,
                                                                       std::string_view key);
// A key that must hold a sequence of strings, given in file order.
shared::Result<std::vector<std::string>> required_frontmatter_string_sequence(const workspace::Frontmatter& frontmatter,
                                                                              std::string_view key);

// The data-source rows a caller loaded, by source id; the rows stay in the
// caller's own list, which outlives the map.
using DataSourceRecordsById = std::unordered_map<shared::SourceId, const ingest::DataSourceRecord*>;

class ParsedNoteSource;

// A parsed note after it may have taken over the identity of an earlier record.
struct NoteIdentityTakeover;

// One note file read through the repository of the kind its frontmatter names.
class ParsedNoteSource {
 public:
  using Note = std::variant<ingest::StoredJournalEntry, ingest::StoredImportedFile, ingest::StoredWebSnapshot>;

  explicit ParsedNoteSource(Note note) : note_(std::move(note)) {}

  const Note& note() const noexcept { return note_; }
  const shared::SourceId& source_id() const noexcept;
  ingest::DataSourceType source_type() const noexcept;

  // The record the note belongs to: the loaded record of its id; for an
  // imported file without one, the record (live or deleted softly) of the same
  // original path. A live record of another id owning that path is refused.
  shared::Result<std::optional<ingest::DataSourceRecord>> existing_data_source_record(
      const DataSourceRecordsById& records, const ingest::DataSourceRepository& data_sources) const;

  // An imported file whose existing record has another id or creation time is
  // rebuilt with that id and time and flagged rewritten; anything else comes
  // back as it was.
  shared::Result<NoteIdentityTakeover> with_existing_source_identity(
      const std::optional<ingest::DataSourceRecord>& existing) &&;

  // Writes an imported file back at the path; the other kinds write nothing.
  shared::Result<void> save_at(const ingest::ImportedFileRepository& imported_files,
                               std::string_view relative_path) const;

  // The data-source record standing for the note at the path, merged by its kind.
  shared::Result<ingest::DataSourceRecord> merge_data_source_record(std::optional<ingest::DataSourceRecord> existing,
                                                                    std::string_view relative_path) const;

  friend bool operator==(const ParsedNoteSource&, const ParsedNoteSource&) = default;

 private:
  Note note_;
};

struct NoteIdentityTakeover {
  ParsedNoteSource note;
  bool rewritten = false;
};

// Reads the note file at the workspace-relative path, learns its kind from the
// frontmatter "type" and reads it again through the repository of that kind.
shared::Result<ParsedNoteSource> parse_note_source(const workspace::WorkspaceLayout& layout,
                                                   const workspace::MarkdownDocumentCodec& codec,
                                                   const ingest::JournalEntryRepository& journal_entries,
                                                   const ingest::ImportedFileRepository& imported_files,
                                                   const ingest::WebSnapshotRepository& web_snapshots,
                                                   std::string_view relative_path);

// The note at the path read again after its frontmatter id was replaced by a
// new one: the file is a copy (a file manager's duplicate) of a note whose id
// another existing file holds, and taking that id would move the other note's
// row onto the copy. A copy of an imported note or of a web snapshot becomes a
// journal entry with the same title, text and times, as the program's own
// Duplicate makes it: the outside file or the address stays the original's
// (a re-import or a new capture updates the original), and a copy of the same
// kind would claim it too.
// Whether the note is an imported note or a web snapshot whose outside file or
// address another live source holds, with a note at another path that still
// exists: a copy, made before this program saw the original's id in it, or
// given an id of its own by an older version and then refused.
shared::Result<bool> copies_another_note_source(const workspace::WorkspaceLayout& layout, const ParsedNoteSource& note,
                                                const ingest::DataSourceRepository& data_sources,
                                                std::string_view relative_path);

shared::Result<ParsedNoteSource> give_copied_note_a_new_id(const workspace::WorkspaceLayout& layout,
                                                           const StartupReconciliationPorts& ports,
                                                           std::string_view relative_path);

// The record with its effective pipeline policy: its own state, or for Inherit
// the nearest folder policy of its folder (Normal when none applies).
shared::Result<ingest::DataSourceRecord> resolve_effective_note_policy(
    ingest::DataSourceRecord candidate, const ingest::NoteFolderPolicyRepository& folder_policies);

// Reads a concept wiki page at the workspace-relative path.
shared::Result<knowledge::StoredConceptWiki> parse_concept_wiki(const workspace::WorkspaceLayout& layout,
                                                                const workspace::MarkdownDocumentCodec& codec,
                                                                std::string_view relative_path);

// Whether the page's frontmatter holds the key "level" at all (null included).
shared::Result<bool> concept_wiki_level_frontmatter_present(const workspace::WorkspaceLayout& layout,
                                                            const workspace::MarkdownDocumentCodec& codec,
                                                            std::string_view relative_path);

// The row to store for a page: the candidate, keeping the stored level when the
// page names none and the stored surprise when the user set it, always live.
knowledge::ConceptMetadataRecord merge_concept_metadata_record_with_level_presence(
    const std::optional<knowledge::ConceptMetadataRecord>& stored, knowledge::ConceptMetadataRecord candidate,
    bool level_present);

// Files the candidate as added (nothing stored), updated (any field differs) or
// leaves it out (equal).
void classify_note_change(const ingest::DataSourceRecord* stored, const ingest::DataSourceRecord& candidate,
                          StartupReconciliationReport& report);
void classify_concept_change(const std::optional<knowledge::ConceptMetadataRecord>& stored,
                             const knowledge::ConceptMetadataRecord& candidate, StartupReconciliationReport& report);

// The report label of a note record: its file path, else its source id.
std::string note_record_label(const ingest::DataSourceRecord& record);

}  // namespace qv::sync
