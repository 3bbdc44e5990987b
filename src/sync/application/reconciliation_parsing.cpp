/*
 * Turns one Markdown file of a note or concept page into the typed value reconciliation compares
 * with the database, and settles what its row should hold. For a note, parsing reads the
 * frontmatter type and asks the matching repository; the result can then be checked as a copy,
 * matched to an existing row, given that row's identity, merged into a record and have its folder
 * policy resolved. A concept page is parsed straight from its frontmatter, then merged with the
 * stored metadata. The classify functions sort the outcome into the report. Nothing here holds
 * state between calls, and failures travel back as results carrying the reason.
 */
#include "sync/application/reconciliation_parsing.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "ingest/domain/data_source_merge.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "workspace/domain/frontmatter_fields.hpp"

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using knowledge::ConceptMetadataRecord;
using shared::DomainError;
using shared::Result;

// Decays the type first, so the const references a visitor deduces still match the plain class.
template <class T>
constexpr bool kIsImportedFile = std::is_same_v<std::decay_t<T>, ingest::StoredImportedFile>;

// The whole file as UTF-8 text, or the message pattern filled with the path and the reason.
Result<std::string> read_markdown_text(const std::filesystem::path& path, const char* failure_pattern) {
  auto text = shared::read_text_file(path);
  if (!text) {
    // The pattern arrives as an ordinary pointer, so fmt cannot check it at compile time. A
    // pattern with more than two placeholders would build and then throw here, at the moment a
    // read has already failed.
    return std::unexpected(
        DomainError::infrastructure(fmt::format(fmt::runtime(failure_pattern), path.string(), text.error().detail)));
  }
  return std::move(*text);
}

// Both patterns take the path first and the reason second, the order in which read_markdown_text
// passes them.
constexpr const char* kNoteReadFailure = "failed to read markdown {} during startup reconciliation: {}";
constexpr const char* kWikiReadFailure = "failed to read concept wiki {} during reconciliation: {}";

// Only a failed read names the path in its error; the codec is handed the text alone, so a parse
// error comes back just as the codec words it.
Result<workspace::MarkdownDocument> read_wiki_document(const workspace::WorkspaceLayout& layout,
                                                       const workspace::MarkdownDocumentCodec& codec,
                                                       std::string_view relative_path) {
  const std::string text = QV_TRY(read_markdown_text(layout.root() / relative_path, kWikiReadFailure));
  return codec.parse(text);
}

// Folds a repository's three outcomes into two: an error passes through, and an empty result
// becomes an error too. The caller has already read the file by then, so finding no note at the
// path means it went away in between. The kind only words the message.
template <class Note>
Result<ParsedNoteSource> found_note(Result<std::optional<Note>> found, const char* kind,
                                    std::string_view relative_path) {
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->has_value()) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("{} disappeared during startup reconciliation: {}", kind, relative_path)));
  }
  return ParsedNoteSource(std::move(**found));
}

}  // namespace

// Orders each list by itself, so the report no longer depends on the order in which files were
// handled. A list added to the report has to be named here as well to be sorted.
void StartupReconciliationReport::sort() {
  for (auto* list : {&added_notes, &updated_notes, &removed_notes, &invalid_notes, &unreadable_note_paths,
                     &added_concepts, &updated_concepts, &removed_concepts, &invalid_concepts}) {
    std::stable_sort(list->begin(), list->end());
  }
}

Result<std::string> required_frontmatter_string(const workspace::Frontmatter& frontmatter, std::string_view key) {
  return required_string(frontmatter, key);
}

Result<std::optional<std::string>> optional_frontmatter_string(const workspace::Frontmatter& frontmatter,
                                                               std::string_view key) {
  return optional_string(frontmatter, key);
}

Result<std::vector<std::string>> required_frontmatter_string_sequence(const workspace::Frontmatter& frontmatter,
                                                                      std::string_view key) {
  return required_string_sequence(frontmatter, key);
}

// Returns a reference into the held note, so it is valid only while this object lives and is not
// moved from.
const shared::SourceId& ParsedNoteSource::source_id() const noexcept {
  return std::visit([](const auto& note) -> const shared::SourceId& { return note.id(); }, note_);
}

// The case numbers are positions in the variant's list of alternatives. Reordering or extending
// that list needs this switch changed with it, since the compiler would not notice and the default
// would answer for a new kind.
ingest::DataSourceType ParsedNoteSource::source_type() const noexcept {
  switch (note_.index()) {
    case 0:
      return ingest::DataSourceType::JournalEntry;
    case 1:
      return ingest::DataSourceType::ImportedFile;
    default:
      return ingest::DataSourceType::WebSnapshot;
  }
}

// Looks for the row by the note's id first, and for imported files falls back to the original
// path. The fallback covers a file that came back under a new id: with file id B and a deleted row
// A of the same original path, row A is returned, and with_existing_source_identity can then take
// its id over. An empty optional means the note is new.
Result<std::optional<DataSourceRecord>> ParsedNoteSource::existing_data_source_record(
    const DataSourceRecordsById& records, const ingest::DataSourceRepository& data_sources) const {
  if (const auto known = records.find(source_id()); known != records.end()) {
    return std::optional<DataSourceRecord>(*known->second);
  }
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  if (imported == nullptr) return std::optional<DataSourceRecord>();
  auto row = QV_TRY(data_sources.find_by_original_path_including_deleted(ingest::DataSourceType::ImportedFile,
                                                                         imported->original_path()));
  if (!row) return std::optional<DataSourceRecord>();
  // A row under the note's own id, or a deleted one, may be reused. A live row under another id
  // still owns the original path, so the note is refused instead of taking that source over.
  if (row->source_id == imported->id() || row->deleted_at.has_value()) return row;
  return std::unexpected(
      DomainError::validation(fmt::format("imported file '{}' has original_path already owned by active source '{}'",
                                          imported->id().as_str(), row->source_id.as_str())));
}

// Consumes the note, hence the rvalue qualifier. The flag in the result is true only when the note
// was rebuilt with the row's id and creation time, in which case the file still carries the old
// values until save_at writes the note back.
Result<NoteIdentityTakeover> ParsedNoteSource::with_existing_source_identity(
    const std::optional<DataSourceRecord>& existing) && {
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  // Id and creation time must both agree for the note to stay as it is; a difference in either one
  // causes the rebuild.
  if (imported == nullptr || !existing ||
      (existing->source_id == imported->id() && existing->created_at == imported->created_at())) {
    return NoteIdentityTakeover{std::move(*this), false};
  }
  // Identity and creation time come from the row, while title, body, policy and update time stay
  // those of the file, so an outside edit is not lost in the takeover.
  auto rebuilt = QV_TRY(ingest::StoredImportedFile::try_new(existing->source_id, imported->title(), imported->body(),
                                                            imported->pipeline_policy(), imported->original_path(),
                                                            existing->created_at, imported->updated_at()));
  return NoteIdentityTakeover{ParsedNoteSource(std::move(rebuilt)), true};
}

// Does nothing and succeeds for journal entries and web snapshots, which
// with_existing_source_identity never rebuilds.
Result<void> ParsedNoteSource::save_at(const ingest::ImportedFileRepository& imported_files,
                                       std::string_view relative_path) const {
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  if (imported == nullptr) return {};
  QV_TRY(imported_files.save_at(*imported, relative_path));
  return {};
}

// The branches are chosen at compile time for each alternative. The last one takes whatever is
// neither a journal entry nor an imported file, so a new kind of note would land there.
Result<DataSourceRecord> ParsedNoteSource::merge_data_source_record(std::optional<DataSourceRecord> existing,
                                                                    std::string_view relative_path) const {
  return std::visit(
      [&](const auto& note) -> Result<DataSourceRecord> {
        using Note = std::decay_t<decltype(note)>;
        if constexpr (std::is_same_v<Note, ingest::StoredJournalEntry>) {
          return ingest::merge_journal_entry_data_source_record(std::move(existing), note, relative_path);
        } else if constexpr (kIsImportedFile<Note>) {
          return ingest::merge_imported_file_data_source_record(std::move(existing), note, relative_path);
        } else {
          return ingest::merge_web_snapshot_data_source_record(std::move(existing), note, relative_path);
        }
      },
      note_);
}

// The document parsed here serves only to read the type; the note itself comes from the repository
// for that type, looked up by path. An unreadable file, broken frontmatter or a missing type
// therefore fails before a repository is asked.
Result<ParsedNoteSource> parse_note_source(const workspace::WorkspaceLayout& layout,
                                           const workspace::MarkdownDocumentCodec& codec,
                                           const ingest::JournalEntryRepository& journal_entries,
                                           const ingest::ImportedFileRepository& imported_files,
                                           const ingest::WebSnapshotRepository& web_snapshots,
                                           std::string_view relative_path) {
  const std::string text = QV_TRY(read_markdown_text(layout.root() / relative_path, kNoteReadFailure));
  const workspace::MarkdownDocument document = QV_TRY(codec.parse(text));
  const std::string type = QV_TRY(required_frontmatter_string(document.frontmatter, "type"));
  if (type == "web_snapshot") {
    return found_note(web_snapshots.find_by_file_path(relative_path), "web snapshot", relative_path);
  }
  if (type == "journal_entry") {
    return found_note(journal_entries.find_by_file_path(relative_path), "journal entry", relative_path);
  }
  if (type == "imported_file") {
    return found_note(imported_files.find_by_file_path(relative_path), "imported file", relative_path);
  }
  return std::unexpected(
      DomainError::validation(fmt::format("unsupported note frontmatter type '{}' in {}", type, relative_path)));
}

// True only when another live row owns the same original path or address and its file still exists
// at a different path. If that file is gone, the note counts as moved or replaced rather than
// copied. A journal entry has no such outside key and is never reported as a copy here.
Result<bool> copies_another_note_source(const workspace::WorkspaceLayout& layout, const ParsedNoteSource& note,
                                        const ingest::DataSourceRepository& data_sources,
                                        std::string_view relative_path) {
  std::optional<DataSourceRecord> row;
  if (const auto* imported = std::get_if<ingest::StoredImportedFile>(&note.note())) {
    row = QV_TRY(data_sources.find_by_original_path_including_deleted(ingest::DataSourceType::ImportedFile,
                                                                      imported->original_path()));
  } else if (const auto* snapshot = std::get_if<ingest::StoredWebSnapshot>(&note.note())) {
    row = QV_TRY(data_sources.find_by_url(ingest::DataSourceType::WebSnapshot, snapshot->url()));
  } else {
    return false;
  }
  if (!row || row->source_id == note.source_id() || !row->is_live() || !row->file_path) return false;
  if (*row->file_path == relative_path) return false;
  return shared::regular_file_exists(layout.root() / *row->file_path);
}

// Works on the document in memory until the write, so a missing type or a failed render leaves the
// file untouched. The note is then parsed again from disk, so the caller gets what the rewritten
// file yields, new id included.
Result<ParsedNoteSource> give_copied_note_a_new_id(const workspace::WorkspaceLayout& layout,
                                                   const StartupReconciliationPorts& ports,
                                                   std::string_view relative_path) {
  const std::filesystem::path path = layout.root() / relative_path;
  const std::string text = QV_TRY(read_markdown_text(path, kNoteReadFailure));
  workspace::MarkdownDocument document = QV_TRY(ports.codec.parse(text));
  document.frontmatter.insert_or_assign("id",
                                        workspace::FrontmatterValue::string(shared::SourceId::new_random().as_str()));
  const std::string type = QV_TRY(required_frontmatter_string(document.frontmatter, "type"));
  if (type == "imported_file" || type == "web_snapshot") {
    // The outside file or the address is the original's alone; the other keys
    // (title, pipeline_policy, the times) are a journal entry's too.
    document.frontmatter.insert_or_assign("type", workspace::FrontmatterValue::string("journal_entry"));
    for (const char* key : {"original_path", "url", "fetched_at"}) document.frontmatter.erase(key);
  }
  const std::string renewed = QV_TRY(ports.codec.render(document));
  QV_TRY(ports.writer.write_bytes(path, renewed));
  return parse_note_source(layout, ports.codec, ports.journal_entries, ports.imported_files, ports.web_snapshots,
                           relative_path);
}

// Fills in the policy that applies while leaving the policy state alone, so an inheriting note
// still inherits when its folder's policy changes later.
Result<DataSourceRecord> resolve_effective_note_policy(DataSourceRecord candidate,
                                                       const ingest::NoteFolderPolicyRepository& folder_policies) {
  switch (candidate.pipeline_policy_state) {
    case ingest::PipelinePolicyState::Normal:
      candidate.pipeline_policy = ingest::PipelinePolicy::Normal;
      return candidate;
    case ingest::PipelinePolicyState::MemoOnly:
      candidate.pipeline_policy = ingest::PipelinePolicy::MemoOnly;
      return candidate;
    case ingest::PipelinePolicyState::Inherit:
      break;
  }
  // The folder is the path up to its last slash: "notes/work/a.md" gives "notes/work". A record
  // without a path, a path without a slash, or one whose only slash comes first falls back to
  // "notes".
  std::string folder = "notes";
  if (candidate.file_path) {
    const std::size_t slash = candidate.file_path->rfind('/');
    if (slash != std::string::npos && slash != 0) folder = candidate.file_path->substr(0, slash);
  }
  // With no policy found for the folder, the note is treated as normal.
  const auto policy = QV_TRY(folder_policies.find_nearest_policy(folder));
  candidate.pipeline_policy = policy.value_or(ingest::PipelinePolicy::Normal);
  return candidate;
}

// Stops at the first required key that is missing or malformed; only level and description may be
// absent.
Result<knowledge::StoredConceptWiki> parse_concept_wiki(const workspace::WorkspaceLayout& layout,
                                                        const workspace::MarkdownDocumentCodec& codec,
                                                        std::string_view relative_path) {
  const workspace::MarkdownDocument document = QV_TRY(read_wiki_document(layout, codec, relative_path));
  const workspace::Frontmatter& frontmatter = document.frontmatter;
  const std::string id_text = QV_TRY(required_frontmatter_string(frontmatter, "id"));
  shared::ConceptId id = QV_TRY(shared::ConceptId::try_new(id_text));
  std::string name = QV_TRY(required_frontmatter_string(frontmatter, "name"));
  const auto level_text = QV_TRY(optional_frontmatter_string(frontmatter, "level"));
  // A page without a level gets Idea, which afterwards looks the same as a written Idea. The merge
  // therefore needs concept_wiki_level_frontmatter_present to tell the two apart.
  const knowledge::ConceptLevel level = level_text ? knowledge::ConceptLevel::fallback_from_str(*level_text)
                                                   : knowledge::ConceptLevel(knowledge::ConceptLevel::Idea);
  auto description = QV_TRY(optional_frontmatter_string(frontmatter, "description"));
  std::string surprise = QV_TRY(required_frontmatter_string(frontmatter, "surprise"));
  auto tags = QV_TRY(required_frontmatter_string_sequence(frontmatter, "tags"));
  const std::string& body = document.body;
  const auto created_at =
      QV_TRY(shared::Timestamp::parse_rfc3339(QV_TRY(required_frontmatter_string(frontmatter, "created_at"))));
  const auto updated_at =
      QV_TRY(shared::Timestamp::parse_rfc3339(QV_TRY(required_frontmatter_string(frontmatter, "updated_at"))));
  return knowledge::StoredConceptWiki::try_new_with_level(std::move(id), std::move(name), level, std::move(description),
                                                          std::move(surprise), std::move(tags), body, created_at,
                                                          updated_at);
}

// Tests only that the key exists, reading the file afresh; its value is not looked at.
Result<bool> concept_wiki_level_frontmatter_present(const workspace::WorkspaceLayout& layout,
                                                    const workspace::MarkdownDocumentCodec& codec,
                                                    std::string_view relative_path) {
  const workspace::MarkdownDocument document = QV_TRY(read_wiki_document(layout, codec, relative_path));
  return document.frontmatter.contains("level");
}

// Without a stored row the candidate is taken as it is. Otherwise the page wins, except for a
// level it does not state and a surprise that was overridden in the database.
ConceptMetadataRecord merge_concept_metadata_record_with_level_presence(
    const std::optional<ConceptMetadataRecord>& stored, ConceptMetadataRecord candidate, bool level_present) {
  if (!stored) return candidate;
  if (!level_present) candidate.level = stored->level;
  // The page exists on disk, so a concept marked deleted becomes live again.
  candidate.deleted_at.reset();
  if (stored->surprise_overridden) {
    candidate.surprise = stored->surprise;
    candidate.surprise_overridden = true;
    // The later time is kept, since the record mixes both sides: stored at 12:00 and page at 11:00
    // gives 12:00.
    candidate.updated_at = std::max(stored->updated_at, candidate.updated_at);
  }
  return candidate;
}

std::string note_record_label(const DataSourceRecord& record) {
  return record.file_path ? *record.file_path : record.source_id.as_str();
}

// Expects the merged record as candidate, because any field that differs from the stored row
// counts as an update. Equal records are put in no list.
void classify_note_change(const DataSourceRecord* stored, const DataSourceRecord& candidate,
                          StartupReconciliationReport& report) {
  if (stored == nullptr) {
    report.added_notes.push_back(note_record_label(candidate));
  } else if (*stored != candidate) {
    report.updated_notes.push_back(note_record_label(candidate));
  }
}

// Follows the same rule as for notes, but lists concepts by id, not by path.
void classify_concept_change(const std::optional<ConceptMetadataRecord>& stored, const ConceptMetadataRecord& candidate,
                             StartupReconciliationReport& report) {
  if (!stored) {
    report.added_concepts.push_back(candidate.concept_id.as_str());
  } else if (*stored != candidate) {
    report.updated_concepts.push_back(candidate.concept_id.as_str());
  }
}

}  // namespace qv::sync
