#include "sync/application/startup_reconciliation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/data_source_record_json.hpp"
#include "knowledge/infrastructure/concept_metadata_record_json.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"
#include "sync/infrastructure/native_workspace_watcher.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/file_text.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using knowledge::ConceptMetadataRecord;
using shared::DomainError;
using shared::Result;

template <class T>
constexpr bool kIsImportedFile = std::is_same_v<std::decay_t<T>, ingest::StoredImportedFile>;

// The whole file as UTF-8 text, or the message pattern filled with the path and the reason.
Result<std::string> read_markdown_text(const std::filesystem::path& path, const char* failure_pattern) {
  auto text = workspace::read_text_file(path);
  if (!text) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format(fmt::runtime(failure_pattern), path.string(), text.error().detail)));
  }
  return std::move(*text);
}

constexpr const char* kNoteReadFailure = "failed to read markdown {} during startup reconciliation: {}";
constexpr const char* kWikiReadFailure = "failed to read concept wiki {} during reconciliation: {}";

Result<workspace::MarkdownDocument> read_wiki_document(const workspace::WorkspaceLayout& layout,
                                                       const workspace::MarkdownDocumentCodec& codec,
                                                       std::string_view relative_path) {
  const std::string text = QV_TRY(read_markdown_text(layout.root() / relative_path, kWikiReadFailure));
  return codec.parse(text);
}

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

void StartupReconciliationReport::sort() {
  for (auto* list : {&added_notes, &updated_notes, &removed_notes, &invalid_notes, &added_concepts,
                     &updated_concepts, &removed_concepts, &invalid_concepts}) {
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

const shared::SourceId& ParsedNoteSource::source_id() const noexcept {
  return std::visit([](const auto& note) -> const shared::SourceId& { return note.id(); }, note_);
}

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

Result<std::optional<DataSourceRecord>> ParsedNoteSource::existing_data_source_record(
    const DataSourceRecordsById& records, const ingest::DataSourceRepository& data_sources) const {
  if (const auto known = records.find(source_id()); known != records.end()) {
    return std::optional<DataSourceRecord>(known->second);
  }
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  if (imported == nullptr) return std::optional<DataSourceRecord>();
  auto row = QV_TRY(data_sources.find_by_original_path_including_deleted(ingest::DataSourceType::ImportedFile,
                                                                         imported->original_path()));
  if (!row) return std::optional<DataSourceRecord>();
  if (row->source_id == imported->id() || row->deleted_at.has_value()) return row;
  return std::unexpected(DomainError::validation(
      fmt::format("imported file '{}' has original_path already owned by active source '{}'", imported->id().as_str(),
                  row->source_id.as_str())));
}

Result<NoteIdentityTakeover> ParsedNoteSource::with_existing_source_identity(
    const std::optional<DataSourceRecord>& existing) && {
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  if (imported == nullptr || !existing ||
      (existing->source_id == imported->id() && existing->created_at == imported->created_at())) {
    return NoteIdentityTakeover{std::move(*this), false};
  }
  auto rebuilt = QV_TRY(ingest::StoredImportedFile::try_new(
      existing->source_id, imported->title(), imported->body(), imported->pipeline_policy(), imported->original_path(),
      existing->created_at, imported->updated_at()));
  return NoteIdentityTakeover{ParsedNoteSource(std::move(rebuilt)), true};
}

Result<void> ParsedNoteSource::save_at(const ingest::ImportedFileRepository& imported_files,
                                       std::string_view relative_path) const {
  const auto* imported = std::get_if<ingest::StoredImportedFile>(&note_);
  if (imported == nullptr) return {};
  QV_TRY(imported_files.save_at(*imported, relative_path));
  return {};
}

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

Result<ParsedNoteSource> give_copied_note_a_new_id(const workspace::WorkspaceLayout& layout,
                                                   const StartupReconciliationPorts& ports,
                                                   std::string_view relative_path) {
  const std::filesystem::path path = layout.root() / relative_path;
  const std::string text = QV_TRY(read_markdown_text(path, kNoteReadFailure));
  workspace::MarkdownDocument document = QV_TRY(ports.codec.parse(text));
  document.frontmatter.insert_or_assign("id", workspace::FrontmatterValue::string(shared::SourceId::new_random().as_str()));
  const std::string renewed = QV_TRY(ports.codec.render(document));
  QV_TRY(workspace::StdAtomicFileWriter().write_bytes(path, renewed));
  return parse_note_source(layout, ports.codec, ports.journal_entries, ports.imported_files, ports.web_snapshots,
                           relative_path);
}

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
  std::string folder = "notes";
  if (candidate.file_path) {
    const std::size_t slash = candidate.file_path->rfind('/');
    if (slash != std::string::npos && slash != 0) folder = candidate.file_path->substr(0, slash);
  }
  const auto policy = QV_TRY(folder_policies.find_nearest_policy(folder));
  candidate.pipeline_policy = policy.value_or(ingest::PipelinePolicy::Normal);
  return candidate;
}

Result<knowledge::StoredConceptWiki> parse_concept_wiki(const workspace::WorkspaceLayout& layout,
                                                        const workspace::MarkdownDocumentCodec& codec,
                                                        std::string_view relative_path) {
  const workspace::MarkdownDocument document = QV_TRY(read_wiki_document(layout, codec, relative_path));
  const workspace::Frontmatter& frontmatter = document.frontmatter;
  const std::string id_text = QV_TRY(required_frontmatter_string(frontmatter, "id"));
  shared::ConceptId id = QV_TRY(shared::ConceptId::try_new(id_text));
  std::string name = QV_TRY(required_frontmatter_string(frontmatter, "name"));
  const auto level_text = QV_TRY(optional_frontmatter_string(frontmatter, "level"));
  const knowledge::ConceptLevel level =
      level_text ? knowledge::ConceptLevel::fallback_from_str(*level_text) : knowledge::ConceptLevel(knowledge::ConceptLevel::Idea);
  auto description = QV_TRY(optional_frontmatter_string(frontmatter, "description"));
  std::string surprise = QV_TRY(required_frontmatter_string(frontmatter, "surprise"));
  auto tags = QV_TRY(required_frontmatter_string_sequence(frontmatter, "tags"));
  const std::string& body = document.body;
  const auto created_at = QV_TRY(shared::Timestamp::parse_rfc3339(
      QV_TRY(required_frontmatter_string(frontmatter, "created_at"))));
  const auto updated_at = QV_TRY(shared::Timestamp::parse_rfc3339(
      QV_TRY(required_frontmatter_string(frontmatter, "updated_at"))));
  return knowledge::StoredConceptWiki::try_new_with_level(std::move(id), std::move(name), level,
                                                          std::move(description), std::move(surprise),
                                                          std::move(tags), body, created_at, updated_at);
}

Result<bool> concept_wiki_level_frontmatter_present(const workspace::WorkspaceLayout& layout,
                                                    const workspace::MarkdownDocumentCodec& codec,
                                                    std::string_view relative_path) {
  const workspace::MarkdownDocument document = QV_TRY(read_wiki_document(layout, codec, relative_path));
  return document.frontmatter.contains("level");
}

ConceptMetadataRecord merge_concept_metadata_record_with_level_presence(
    const std::optional<ConceptMetadataRecord>& stored, ConceptMetadataRecord candidate, bool level_present) {
  if (!stored) return candidate;
  if (!level_present) candidate.level = stored->level;
  candidate.deleted_at.reset();
  if (stored->surprise_overridden) {
    candidate.surprise = stored->surprise;
    candidate.surprise_overridden = true;
    candidate.updated_at = std::max(stored->updated_at, candidate.updated_at);
  }
  return candidate;
}

std::string note_record_label(const DataSourceRecord& record) {
  return record.file_path ? *record.file_path : record.source_id.as_str();
}

void classify_note_change(const std::optional<DataSourceRecord>& stored, const DataSourceRecord& candidate,
                          StartupReconciliationReport& report) {
  if (!stored) {
    report.added_notes.push_back(note_record_label(candidate));
  } else if (*stored != candidate) {
    report.updated_notes.push_back(note_record_label(candidate));
  }
}

void classify_concept_change(const std::optional<ConceptMetadataRecord>& stored,
                             const ConceptMetadataRecord& candidate, StartupReconciliationReport& report) {
  if (!stored) {
    report.added_concepts.push_back(candidate.concept_id.as_str());
  } else if (*stored != candidate) {
    report.updated_concepts.push_back(candidate.concept_id.as_str());
  }
}

// ---------------------------------------------------------------------------
// The snapshot file.

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
template <class T>
using Reading = std::expected<T, std::string>;

constexpr const char* kNoteRecordKeys[] = {
    "source_id",   "source_type",   "pipeline_policy_state", "pipeline_policy", "content_hash",    "last_processed_hash",
    "last_processed_at", "file_path", "original_path",       "url",             "title",           "char_count",
    "last_checked_at", "is_directory", "created_at",         "updated_at",      "deleted_at"};
constexpr const char* kConceptRecordKeys[] = {"concept_id", "name",       "level",      "description", "tags",
                                              "surprise",   "surprise_overridden", "created_at", "updated_at",
                                              "deleted_at"};

// A modification time past the 64-bit range is carried through the JSON writer
// as a marked string and put back as a bare number after rendering; the
// marker is a control character, which the writer always escapes.
constexpr char kWideNanosMarker = '\x01';
constexpr std::string_view kWideNanosRendered = "\"modified_at_unix_ns\": \"\\u0001";

std::string decimal_text(FingerprintNanos value) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

OrderedJson fingerprint_json(const StartupReconciliationFingerprint& fingerprint) {
  OrderedJson out = OrderedJson::object();
  if (fingerprint.modified_at_unix_ns <= std::numeric_limits<std::uint64_t>::max()) {
    out["modified_at_unix_ns"] = static_cast<std::uint64_t>(fingerprint.modified_at_unix_ns);
  } else {
    out["modified_at_unix_ns"] = kWideNanosMarker + decimal_text(fingerprint.modified_at_unix_ns);
  }
  out["byte_len"] = fingerprint.byte_len;
  return out;
}

template <class Entry, class RecordToJson>
OrderedJson entries_json(const std::vector<Entry>& entries, RecordToJson record_to_json) {
  OrderedJson out = OrderedJson::array();
  for (const Entry& entry : entries) {
    OrderedJson item = OrderedJson::object();
    item["file_path"] = entry.file_path;
    item["fingerprint"] = fingerprint_json(entry.fingerprint);
    item["record"] = record_to_json(entry.record);
    out.push_back(std::move(item));
  }
  return out;
}

OrderedJson paths_json(const std::vector<std::string>& paths) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& path : paths) out.push_back(path);
  return out;
}

void restore_wide_nanos(std::string& text) {
  for (std::size_t at = text.find(kWideNanosRendered); at != std::string::npos;
       at = text.find(kWideNanosRendered, at)) {
    const std::size_t value_start = at + kWideNanosRendered.size() - std::string_view("\"\\u0001").size();
    const std::size_t digits_start = at + kWideNanosRendered.size();
    const std::size_t closing = text.find('"', digits_start);
    if (closing == std::string::npos) return;
    text.replace(value_start, closing + 1 - value_start, text.substr(digits_start, closing - digits_start));
    at = value_start;
  }
}

Reading<const Json*> member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing key `{}`", key));
  return &*found;
}

Reading<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  const Json* value = QV_TRY(member(object, key));
  if (!value->is_number_unsigned()) return std::unexpected(fmt::format("`{}` is not a non-negative integer", key));
  return value->get<std::uint64_t>();
}

// The JSON reader holds integers past 64 bits only as floating-point numbers,
// so such a time reads approximately: that one file is read again, the rest of
// the snapshot stays usable.
Reading<FingerprintNanos> nanos_member(const Json& object, const char* key) {
  const Json* value = QV_TRY(member(object, key));
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  constexpr double kPast64Bits = 18446744073709551616.0;
  constexpr double kPast128Bits = kPast64Bits * kPast64Bits;
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (number >= kPast64Bits && number < kPast128Bits && number == static_cast<double>(static_cast<FingerprintNanos>(number))) {
      return static_cast<FingerprintNanos>(number);
    }
  }
  return std::unexpected(fmt::format("`{}` is not a non-negative integer", key));
}

Reading<const Json*> typed_member(const Json& object, const char* key, Json::value_t type) {
  const Json* value = QV_TRY(member(object, key));
  if (value->type() != type) return std::unexpected(fmt::format("`{}` has the wrong kind of value", key));
  return value;
}

template <std::size_t N>
Reading<const Json*> record_member(const Json& entry, const char* const (&keys)[N]) {
  const Json* record = QV_TRY(typed_member(entry, "record", Json::value_t::object));
  for (const char* key : keys) QV_TRY(member(*record, key));
  return record;
}

Reading<StartupReconciliationFingerprint> fingerprint_from_json(const Json& entry) {
  const Json* fingerprint = QV_TRY(typed_member(entry, "fingerprint", Json::value_t::object));
  // Statement expressions must not leave a braced initialiser half built, so each value is taken first.
  const FingerprintNanos modified_at = QV_TRY(nanos_member(*fingerprint, "modified_at_unix_ns"));
  const std::uint64_t byte_len = QV_TRY(unsigned_member(*fingerprint, "byte_len"));
  return StartupReconciliationFingerprint{modified_at, byte_len};
}

Reading<std::string> file_path_from_json(const Json& entry) {
  return QV_TRY(typed_member(entry, "file_path", Json::value_t::string))->get<std::string>();
}

Reading<std::vector<StartupReconciledNoteEntry>> note_entries_from_json(const Json& array) {
  std::vector<StartupReconciledNoteEntry> entries;
  for (const Json& entry : array) {
    if (!entry.is_object()) return std::unexpected(std::string("a note entry is not an object"));
    const Json* record = QV_TRY(record_member(entry, kNoteRecordKeys));
    std::string file_path = QV_TRY(file_path_from_json(entry));
    const StartupReconciliationFingerprint fingerprint = QV_TRY(fingerprint_from_json(entry));
    DataSourceRecord data_source = QV_TRY(ingest::data_source_record_from_json(*record));
    entries.push_back(StartupReconciledNoteEntry{std::move(file_path), fingerprint, std::move(data_source)});
  }
  return entries;
}

Reading<std::vector<StartupReconciledConceptEntry>> concept_entries_from_json(const Json& array) {
  std::vector<StartupReconciledConceptEntry> entries;
  for (const Json& entry : array) {
    if (!entry.is_object()) return std::unexpected(std::string("a concept entry is not an object"));
    const Json* record_json = QV_TRY(record_member(entry, kConceptRecordKeys));
    auto record = knowledge::concept_metadata_record_from_json(*record_json);
    if (!record) return std::unexpected(record.error().message());
    std::string file_path = QV_TRY(file_path_from_json(entry));
    const StartupReconciliationFingerprint fingerprint = QV_TRY(fingerprint_from_json(entry));
    entries.push_back(StartupReconciledConceptEntry{std::move(file_path), fingerprint, std::move(*record)});
  }
  return entries;
}

Reading<std::vector<std::string>> paths_from_json(const Json& array) {
  std::vector<std::string> paths;
  for (const Json& path : array) {
    if (!path.is_string()) return std::unexpected(std::string("an invalid path is not a string"));
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

Reading<StartupReconciliationSnapshot> snapshot_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("the snapshot is not an object"));
  const std::uint64_t version = QV_TRY(unsigned_member(value, "version"));
  if (version > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("version out of range"));
  StartupReconciliationSnapshot snapshot;
  snapshot.version = static_cast<std::uint32_t>(version);
  snapshot.note_entries =
      QV_TRY(note_entries_from_json(*QV_TRY(typed_member(value, "note_entries", Json::value_t::array))));
  snapshot.concept_entries =
      QV_TRY(concept_entries_from_json(*QV_TRY(typed_member(value, "concept_entries", Json::value_t::array))));
  snapshot.invalid_note_paths =
      QV_TRY(paths_from_json(*QV_TRY(typed_member(value, "invalid_note_paths", Json::value_t::array))));
  snapshot.invalid_concept_paths =
      QV_TRY(paths_from_json(*QV_TRY(typed_member(value, "invalid_concept_paths", Json::value_t::array))));
  if (snapshot.version != kStartupReconciliationSnapshotVersion) {
    return std::unexpected(fmt::format("unsupported snapshot version {}", snapshot.version));
  }
  return snapshot;
}

template <class Entry>
std::vector<Entry> sorted_by_path(std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.file_path < b.file_path; });
  return entries;
}

}  // namespace

Result<StartupReconciliationFingerprint> fingerprint_for_path(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read metadata for {}: {}", path.string(), shared::system_error_text(error))));
  }
  StartupReconciliationFingerprint fingerprint;
  if (info.st_mtim.tv_sec >= 0) {
    fingerprint.modified_at_unix_ns = static_cast<FingerprintNanos>(info.st_mtim.tv_sec) * 1'000'000'000u +
                                      static_cast<FingerprintNanos>(info.st_mtim.tv_nsec);
  }
  fingerprint.byte_len = static_cast<std::uint64_t>(info.st_size);
  return fingerprint;
}

Result<std::string> relative_path_string(const std::filesystem::path& path,
                                         const std::filesystem::path& workspace_root) {
  auto path_part = path.begin();
  for (auto root_part = workspace_root.begin(); root_part != workspace_root.end(); ++root_part) {
    // A trailing separator of the root is an empty last component.
    if (root_part->empty() && std::next(root_part) == workspace_root.end()) break;
    if (path_part == path.end() || *path_part != *root_part) {
      return std::unexpected(DomainError::validation(fmt::format(
          "path '{}' is outside workspace '{}': {}", path.string(), workspace_root.string(), "prefix not found")));
    }
    ++path_part;
  }
  std::filesystem::path remainder;
  for (; path_part != path.end(); ++path_part) remainder /= *path_part;
  return shared::to_valid_utf8_lossy(remainder.string());
}

Result<std::string> render_startup_reconciliation_snapshot(const StartupReconciliationSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["version"] = snapshot.version;
  out["note_entries"] = entries_json(snapshot.note_entries, &ingest::data_source_record_to_json);
  out["concept_entries"] = entries_json(snapshot.concept_entries, &knowledge::concept_metadata_record_to_json);
  out["invalid_note_paths"] = paths_json(snapshot.invalid_note_paths);
  out["invalid_concept_paths"] = paths_json(snapshot.invalid_concept_paths);
  std::string text;
  try {
    text = out.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to render startup reconciliation snapshot: {}", error.what())));
  }
  restore_wide_nanos(text);
  return text;
}

Result<StartupReconciliationSnapshot> parse_startup_reconciliation_snapshot(std::string_view text) {
  auto value = shared::parse_json_strict(text);
  if (!value) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse startup reconciliation snapshot: {}", value.error())));
  }
  auto snapshot = snapshot_from_json(*value);
  if (!snapshot) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read startup reconciliation snapshot: {}", snapshot.error())));
  }
  return std::move(*snapshot);
}

namespace {

// The snapshot the file holds, or none when it is missing, damaged or of another version.
std::optional<StartupReconciliationSnapshot> read_snapshot_file(const workspace::WorkspaceLayout& layout) {
  auto text = workspace::read_text_file(layout.startup_reconciliation_state_file());
  if (!text) return std::nullopt;
  auto snapshot = parse_startup_reconciliation_snapshot(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

StartupReconciliationSnapshot build_snapshot(const StartupNoteSnapshotSection& notes,
                                             const StartupConceptSnapshotSection& concepts) {
  StartupReconciliationSnapshot snapshot;
  snapshot.note_entries = sorted_by_path(notes.entries);
  snapshot.concept_entries = sorted_by_path(concepts.entries);
  snapshot.invalid_note_paths.assign(notes.invalid_paths.begin(), notes.invalid_paths.end());
  snapshot.invalid_concept_paths.assign(concepts.invalid_paths.begin(), concepts.invalid_paths.end());
  return snapshot;
}

void write_snapshot_file(const workspace::WorkspaceLayout& layout, const StartupReconciliationSnapshot& snapshot) {
  const auto text = render_startup_reconciliation_snapshot(snapshot);
  if (!text) return;
  // A failed write keeps the previous file whole; it only means more reading at the next start.
  (void)workspace::StdAtomicFileWriter().write_bytes(layout.startup_reconciliation_state_file(), *text);
}

}  // namespace

StartupReconciliationSnapshot read_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout) {
  return read_snapshot_file(layout).value_or(StartupReconciliationSnapshot{});
}

void write_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout,
                                           const StartupNoteSnapshotSection& notes,
                                           const StartupConceptSnapshotSection& concepts) {
  write_snapshot_file(layout, build_snapshot(notes, concepts));
}

// ---------------------------------------------------------------------------
// The start-up run.

namespace {

using DirectoryIdentity = std::pair<dev_t, ino_t>;

struct DirectoryIdentityHash {
  std::size_t operator()(const DirectoryIdentity& identity) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(identity.first) * 1'000'003u ^
                                      static_cast<std::uint64_t>(identity.second));
  }
};
// The directories on the way down to the one being listed.
using VisitedDirectories = std::unordered_set<DirectoryIdentity, DirectoryIdentityHash>;

// The identity of a directory itself (a link is none); none when the path is no directory.
std::optional<DirectoryIdentity> directory_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return DirectoryIdentity{info.st_dev, info.st_ino};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_markdown_name(const std::filesystem::path& path) {
  return has_markdown_extension(path);
}

Result<std::filesystem::directory_iterator> open_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read directory {}: {}", directory.string(), shared::system_error_text(error))));
  }
  return entries;
}

Result<void> advance(std::filesystem::directory_iterator& entries, const std::filesystem::path& directory) {
  std::error_code error;
  entries.increment(error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "failed to read directory entry under {}: {}", directory.string(), shared::system_error_text(error))));
  }
  return {};
}

// Appends the listed file, or records it as unreadable when its metadata cannot be read.
Result<void> discover(const std::filesystem::path& path, const std::filesystem::path& workspace_root,
                      std::vector<DiscoveredMarkdownFile>& files, std::vector<UnreadableMarkdownFile>& unreadable) {
  std::string relative = QV_TRY(relative_path_string(path, workspace_root));
  auto fingerprint = fingerprint_for_path(path);
  if (!fingerprint) {
    unreadable.push_back(UnreadableMarkdownFile{std::move(relative), std::move(fingerprint.error())});
  } else {
    files.push_back(DiscoveredMarkdownFile{std::move(relative), *fingerprint});
  }
  return {};
}

// One stderr line for what the walk leaves out, so that a start never stops
// for an entry it cannot take in and the user learns why a file is not listed.
void report_skipped(const std::filesystem::path& path, const std::filesystem::path& workspace_root,
                    std::string_view reason) {
  const std::string shown = relative_path_string(path, workspace_root).value_or(path.string());
  shared::report("startup reconciliation skipped {}: {}", shared::to_valid_utf8_lossy(shown), reason);
}

Result<void> collect_below(const std::filesystem::path& directory, const std::filesystem::path& workspace_root,
                           std::vector<DiscoveredMarkdownFile>& files, std::vector<UnreadableMarkdownFile>& unreadable,
                           VisitedDirectories& visited) {
  // A directory that cannot be read is skipped, and the rows of the notes it
  // holds stay as they are until it can be read again.
  const auto skip_directory = [&](const DomainError& error) {
    unreadable.push_back(UnreadableMarkdownFile{
        relative_path_string(directory, workspace_root).value_or(directory.string()) + "/", error});
  };
  auto entries = open_directory(directory);
  if (!entries) {
    skip_directory(entries.error());
    return {};
  }
  for (; *entries != std::filesystem::directory_iterator();) {
    const std::filesystem::path& path = (*entries)->path();
    // The listing already tells a plain file from the rest, which spares a
    // metadata query per note. Links are never followed.
    std::error_code type_error;
    const std::filesystem::file_type type = (*entries)->symlink_status(type_error).type();
    if (type_error) {
      report_skipped(path, workspace_root, "its type cannot be read: " + shared::system_error_text(type_error));
    } else if (type == std::filesystem::file_type::regular && workspace::is_writer_temporary_name(path)) {
      // What a write killed half-way left behind; no write runs yet.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    } else if (!shared::is_valid_utf8(path.filename().native())) {
      report_skipped(path, workspace_root, "its name is not valid UTF-8");
    } else if (type == std::filesystem::file_type::symlink) {
      report_skipped(path, workspace_root, "symbolic links are left alone");
    } else if (type == std::filesystem::file_type::directory) {
      // Every directory walked is remembered, so none is listed twice.
      const auto identity = directory_identity(path);
      if (identity && visited.insert(*identity).second) {
        QV_TRY(collect_below(path, workspace_root, files, unreadable, visited));
      }
    } else if (is_markdown_name(path)) {
      if (type == std::filesystem::file_type::regular) {
        QV_TRY(discover(path, workspace_root, files, unreadable));
      } else {
        report_skipped(path, workspace_root, "not a regular file");
      }
    }
    if (auto advanced = advance(*entries, directory); !advanced) {
      skip_directory(advanced.error());
      break;
    }
  }
  return {};
}

void sort_by_relative_path(std::vector<DiscoveredMarkdownFile>& files) {
  std::sort(files.begin(), files.end(), [](const DiscoveredMarkdownFile& a, const DiscoveredMarkdownFile& b) {
    return a.relative_path < b.relative_path;
  });
}

template <class Entry>
std::unordered_map<std::string_view, const Entry*> entries_by_path(const std::vector<Entry>& entries) {
  std::unordered_map<std::string_view, const Entry*> by_path;
  for (const Entry& entry : entries) by_path.emplace(entry.file_path, &entry);
  return by_path;
}

// The remembered entry of an unchanged file, unless the file was invalid last time.
template <class Entry>
const Entry* trusted_entry(const std::unordered_map<std::string_view, const Entry*>& previous,
                           const std::unordered_set<std::string_view>& previous_invalid,
                           const DiscoveredMarkdownFile& file) {
  if (previous_invalid.contains(file.relative_path)) return nullptr;
  const auto found = previous.find(file.relative_path);
  if (found == previous.end() || found->second->fingerprint != file.fingerprint) return nullptr;
  return found->second;
}

std::unordered_set<std::string_view> path_set(const std::vector<std::string>& paths) {
  return std::unordered_set<std::string_view>(paths.begin(), paths.end());
}

// The record remembered for an unchanged note, over the row as it is stored
// now. The file's content has not changed, so every field read from it stands;
// what only the database knows (when the source was last extracted or checked,
// and a web snapshot's own policy) is kept as the row holds it, as a merge from
// the file would keep it. Trusting the remembered copy of those fields would
// undo every extraction made since the snapshot was written.
DataSourceRecord remembered_note_candidate(const std::optional<DataSourceRecord>& existing,
                                           const DataSourceRecord& remembered) {
  DataSourceRecord candidate = remembered;
  if (!existing || existing->source_type != remembered.source_type) return candidate;
  candidate.created_at = existing->created_at;
  candidate.last_processed_hash = existing->last_processed_hash;
  candidate.last_processed_at = existing->last_processed_at;
  candidate.last_checked_at = existing->last_checked_at;
  if (remembered.source_type == ingest::DataSourceType::WebSnapshot) {
    candidate.pipeline_policy_state = existing->pipeline_policy_state;
  }
  return candidate;
}

// The folder policies, read once for the whole note step: nothing else runs
// while the step does, so they cannot change under it, and one query instead
// of one per inheriting note keeps an unchanged start cheap. Lookups follow the
// repository's own nearest-folder rule.
class FolderPoliciesReadOnce final : public ingest::NoteFolderPolicyRepository {
 public:
  explicit FolderPoliciesReadOnce(const ingest::NoteFolderPolicyRepository& repository) : repository_(repository) {}

  Result<void> save(const ingest::NoteFolderPolicyRecord& record) const override { return repository_.save(record); }
  Result<void> remove(std::string_view folder_path) const override { return repository_.remove(folder_path); }
  Result<std::optional<ingest::PipelinePolicy>> find_nearest_policy(std::string_view folder_path) const override {
    if (!records_) records_ = QV_TRY(repository_.list_all());
    return ingest::nearest_folder_policy(*records_, folder_path);
  }
  Result<std::vector<ingest::NoteFolderPolicyRecord>> list_all() const override { return repository_.list_all(); }

 private:
  const ingest::NoteFolderPolicyRepository& repository_;
  mutable std::optional<std::vector<ingest::NoteFolderPolicyRecord>> records_;
};

// The working tables and the results of the note step.
class NoteStep {
 public:
  NoteStep(const workspace::WorkspaceLayout& layout, const StartupReconciliationSnapshot& previous,
           const StartupReconciliationPorts& ports, StartupReconciliationReport& report)
      : layout_(layout),
        ports_(ports),
        report_(report),
        folder_policies_(ports.folder_policies),
        previous_(entries_by_path(previous.note_entries)),
        previous_invalid_(path_set(previous.invalid_note_paths)) {}

  Result<StartupNoteSnapshotSection> run() {
    std::vector<DiscoveredMarkdownFile> files;
    std::vector<UnreadableMarkdownFile> unreadable;
    if (metadata_readable(layout_.notes_dir())) {
      QV_TRY(collect_markdown_files_recursive_inner(layout_.notes_dir(), layout_.root(), files, unreadable));
    }
    sort_by_relative_path(files);
    for (const DiscoveredMarkdownFile& file : files) discovered_.insert(file.relative_path);
    stored_ = QV_TRY(ports_.data_sources.list_note_backed());
    for (const DataSourceRecord& row : stored_) {
      by_id_.emplace(row.source_id, row);
      if (row.file_path) by_path_[*row.file_path].push_back(row);
    }
    for (const UnreadableMarkdownFile& file : unreadable) {
      if (file.relative_path.ends_with('/')) keep_rows_below(file.relative_path);
      record_invalid(file.relative_path, file.error.display());
    }
    for (const DiscoveredMarkdownFile& file : files) {
      if (const auto* entry = trusted_entry(previous_, previous_invalid_, file)) {
        QV_TRY(trust(*entry));
      } else {
        QV_TRY(parse(file));
      }
    }
    QV_TRY(remove_unkept());
    return std::move(section_);
  }

 private:
  void keep_rows_at(const std::string& path) {
    if (const auto rows = by_path_.find(path); rows != by_path_.end()) {
      for (const DataSourceRecord& row : rows->second) kept_.insert(row.source_id);
    }
  }
  void keep_rows_below(const std::string& directory) {
    for (const DataSourceRecord& row : stored_) {
      if (row.file_path && row.file_path->starts_with(directory)) kept_.insert(row.source_id);
    }
  }
  void record_invalid(const std::string& path, const std::string& message) {
    keep_rows_at(path);
    report_.invalid_notes.push_back(fmt::format("{}: {}", path, message));
    section_.invalid_paths.insert(path);
  }
  // A file whose path another live row holds: both rows stay as they are.
  bool collides(const std::string& path, const shared::SourceId& source_id) {
    const auto collision = find_note_path_collision(path, source_id, by_path_);
    if (!collision) return false;
    kept_.insert(source_id);
    record_invalid(path, fmt::format("collides with existing source '{}'", collision->source_id.as_str()));
    return true;
  }
  std::optional<DataSourceRecord> stored_row(const shared::SourceId& id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? std::nullopt : std::optional<DataSourceRecord>(found->second);
  }
  // Whether another existing file holds the id: one taken in earlier in this
  // run, or the file the id's row names, which is still there.
  bool held_elsewhere(const shared::SourceId& id, const std::string& path) const {
    if (const auto claim = claimed_.find(id); claim != claimed_.end() && claim->second != path) return true;
    const auto row = by_id_.find(id);
    return row != by_id_.end() && row->second.file_path && *row->second.file_path != path &&
           discovered_.contains(*row->second.file_path);
  }
  void accept(std::string path, StartupReconciliationFingerprint fingerprint, DataSourceRecord record) {
    kept_.insert(record.source_id);
    claimed_.emplace(record.source_id, path);
    section_.entries.push_back(StartupReconciledNoteEntry{std::move(path), fingerprint, std::move(record)});
  }

  Result<void> trust(const StartupReconciledNoteEntry& entry) {
    const auto existing = stored_row(entry.record.source_id);
    if (collides(entry.file_path, entry.record.source_id)) return {};
    DataSourceRecord candidate = QV_TRY(
        resolve_effective_note_policy(remembered_note_candidate(existing, entry.record), folder_policies_));
    classify_note_change(existing, candidate, report_);
    if (!existing || *existing != candidate) QV_TRY(ports_.data_sources.save(candidate));
    accept(entry.file_path, entry.fingerprint, std::move(candidate));
    return {};
  }

  Result<void> parse(const DiscoveredMarkdownFile& file) {
    const std::string& path = file.relative_path;
    auto parsed = parse_note_source(layout_, ports_.codec, ports_.journal_entries, ports_.imported_files,
                                    ports_.web_snapshots, path);
    if (parsed && held_elsewhere(parsed->source_id(), path)) parsed = give_copied_note_a_new_id(layout_, ports_, path);
    if (!parsed) {
      record_invalid(path, parsed.error().display());
      return {};
    }
    auto existing = parsed->existing_data_source_record(by_id_, ports_.data_sources);
    if (!existing) {
      record_invalid(path, existing.error().display());
      return {};
    }
    const shared::SourceId id_before = parsed->source_id();
    NoteIdentityTakeover takeover = QV_TRY(std::move(*parsed).with_existing_source_identity(*existing));
    const ParsedNoteSource& note = takeover.note;
    DataSourceRecord record = QV_TRY(note.merge_data_source_record(*existing, path));
    record = QV_TRY(resolve_effective_note_policy(std::move(record), folder_policies_));
    if (record.file_path && collides(*record.file_path, note.source_id())) return {};
    classify_note_change(*existing, record, report_);
    if (note.source_id() != id_before || takeover.rewritten) QV_TRY(note.save_at(ports_.imported_files, path));
    // A row that already holds the record is not written again: every save is
    // a commit of its own, and a first start over an unchanged workspace would
    // otherwise wait for the disk once per note.
    if (*existing != record) QV_TRY(ports_.data_sources.save(record));
    accept(path, file.fingerprint, std::move(record));
    return {};
  }

  Result<void> remove_unkept() {
    for (const DataSourceRecord& row : stored_) {
      if (kept_.contains(row.source_id)) continue;
      QV_TRY(ports_.data_sources.mark_deleted_by_id(row.source_id, shared::Timestamp::now()));
      report_.removed_notes.push_back(note_record_label(row));
    }
    return {};
  }

  const workspace::WorkspaceLayout& layout_;
  const StartupReconciliationPorts& ports_;
  StartupReconciliationReport& report_;
  FolderPoliciesReadOnce folder_policies_;
  std::unordered_map<std::string_view, const StartupReconciledNoteEntry*> previous_;
  std::unordered_set<std::string_view> previous_invalid_;
  std::vector<DataSourceRecord> stored_;
  DataSourceRecordsById by_id_;
  DataSourceRecordsByPath by_path_;
  std::unordered_set<shared::SourceId> kept_;
  std::unordered_set<std::string> discovered_;
  std::unordered_map<shared::SourceId, std::string> claimed_;
  StartupNoteSnapshotSection section_;
};

// The concept a page path names by its file name ("wiki/{id}.md"), if valid.
std::optional<shared::ConceptId> concept_id_named_by(std::string_view path) {
  constexpr std::string_view prefix = "wiki/";
  constexpr std::string_view suffix = ".md";
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  auto id = shared::ConceptId::try_new(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
  return id ? std::optional<shared::ConceptId>(std::move(*id)) : std::nullopt;
}

class ConceptStep {
 public:
  ConceptStep(const workspace::WorkspaceLayout& layout, const StartupReconciliationSnapshot& previous,
              const StartupReconciliationPorts& ports, StartupReconciliationReport& report)
      : layout_(layout),
        ports_(ports),
        report_(report),
        previous_(entries_by_path(previous.concept_entries)),
        previous_invalid_(path_set(previous.invalid_concept_paths)) {}

  Result<StartupConceptSnapshotSection> run() {
    std::vector<DiscoveredMarkdownFile> pages = QV_TRY(list_pages());
    sort_by_relative_path(pages);
    stored_ = QV_TRY(ports_.concept_metadata.list_all());
    for (const ConceptMetadataRecord& row : stored_) by_id_.emplace(row.concept_id, row);
    for (const DiscoveredMarkdownFile& page : pages) {
      if (const auto* entry = trusted_entry(previous_, previous_invalid_, page)) {
        QV_TRY(trust(*entry));
      } else {
        QV_TRY(read(page));
      }
    }
    QV_TRY(remove_unkept());
    return std::move(section_);
  }

 private:
  // The regular "*.md" files directly in "wiki" (links followed); nothing below it.
  Result<std::vector<DiscoveredMarkdownFile>> list_pages() const {
    std::vector<DiscoveredMarkdownFile> pages;
    const std::filesystem::path wiki = layout_.wiki_dir();
    if (!metadata_readable(wiki)) return pages;
    auto entries = QV_TRY(open_directory(wiki));
    for (; entries != std::filesystem::directory_iterator(); QV_TRY(advance(entries, wiki))) {
      const std::filesystem::path& path = entries->path();
      std::error_code type_error;
      const auto type = entries->symlink_status(type_error).type();
      if (!type_error && type == std::filesystem::file_type::regular && workspace::is_writer_temporary_name(path)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        continue;
      }
      if (!is_markdown_name(path) || !shared::is_valid_utf8(path.filename().native())) continue;
      if (type_error || type != std::filesystem::file_type::regular) {
        report_skipped(path, layout_.root(),
                       type == std::filesystem::file_type::symlink ? "symbolic links are left alone"
                                                                   : "not a regular file");
        continue;
      }
      std::string relative = QV_TRY(relative_path_string(path, layout_.root()));
      const StartupReconciliationFingerprint fingerprint = QV_TRY(fingerprint_for_path(path));
      pages.push_back(DiscoveredMarkdownFile{std::move(relative), fingerprint});
    }
    return pages;
  }

  std::optional<ConceptMetadataRecord> stored_row(const shared::ConceptId& id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? std::nullopt : std::optional<ConceptMetadataRecord>(found->second);
  }
  void record_invalid(const std::string& path, const std::string& message) {
    report_.invalid_concepts.push_back(fmt::format("{}: {}", path, message));
    section_.invalid_paths.insert(path);
  }
  void accept(std::string path, StartupReconciliationFingerprint fingerprint, ConceptMetadataRecord record) {
    kept_.insert(record.concept_id);
    section_.entries.push_back(StartupReconciledConceptEntry{std::move(path), fingerprint, std::move(record)});
  }

  Result<void> trust(const StartupReconciledConceptEntry& entry) {
    const auto existing = stored_row(entry.record.concept_id);
    // A remembered Idea may only mean the page names no level; then the stored level stands.
    const bool level_present = !(entry.record.level == knowledge::ConceptLevel::Idea && existing &&
                                 existing->level != knowledge::ConceptLevel::Idea);
    ConceptMetadataRecord candidate =
        merge_concept_metadata_record_with_level_presence(existing, entry.record, level_present);
    classify_concept_change(existing, candidate, report_);
    if (!existing || *existing != candidate) QV_TRY(ports_.concept_metadata.save(candidate));
    accept(entry.file_path, entry.fingerprint, std::move(candidate));
    return {};
  }

  Result<void> read(const DiscoveredMarkdownFile& file) {
    const std::string& path = file.relative_path;
    auto page = ports_.concept_wiki.find_by_file_path(path);
    if (!page) {
      // The concept the broken page stands for keeps its row until the page is mended.
      if (const auto named = concept_id_named_by(path); named && by_id_.contains(*named)) kept_.insert(*named);
      record_invalid(path, page.error().display());
      return {};
    }
    if (!page->has_value()) {
      record_invalid(path, "concept wiki disappeared during startup reconciliation");
      return {};
    }
    const knowledge::StoredConceptWiki& wiki = **page;
    const auto existing = stored_row(wiki.id());
    const bool level_present = QV_TRY(concept_wiki_level_frontmatter_present(layout_, ports_.codec, path));
    ConceptMetadataRecord candidate =
        merge_concept_metadata_record_with_level_presence(existing, wiki.to_metadata_record(), level_present);
    classify_concept_change(existing, candidate, report_);
    // As for notes, a row that already holds the record is not written again.
    if (existing != candidate) QV_TRY(ports_.concept_metadata.save(candidate));
    accept(path, file.fingerprint, std::move(candidate));
    return {};
  }

  Result<void> remove_unkept() {
    for (const ConceptMetadataRecord& row : stored_) {
      if (kept_.contains(row.concept_id)) continue;
      QV_TRY(ports_.concept_metadata.mark_deleted_by_id(row.concept_id, shared::Timestamp::now()));
      report_.removed_concepts.push_back(row.concept_id.as_str());
    }
    return {};
  }

  const workspace::WorkspaceLayout& layout_;
  const StartupReconciliationPorts& ports_;
  StartupReconciliationReport& report_;
  std::unordered_map<std::string_view, const StartupReconciledConceptEntry*> previous_;
  std::unordered_set<std::string_view> previous_invalid_;
  std::vector<ConceptMetadataRecord> stored_;
  std::unordered_map<shared::ConceptId, ConceptMetadataRecord> by_id_;
  std::unordered_set<shared::ConceptId> kept_;
  StartupConceptSnapshotSection section_;
};

}  // namespace

Result<void> collect_markdown_files_recursive_inner(const std::filesystem::path& directory,
                                                    const std::filesystem::path& workspace_root,
                                                    std::vector<DiscoveredMarkdownFile>& files,
                                                    std::vector<UnreadableMarkdownFile>& unreadable) {
  VisitedDirectories visited;
  if (const auto identity = directory_identity(directory)) visited.insert(*identity);
  return collect_below(directory, workspace_root, files, unreadable, visited);
}

std::optional<DataSourceRecord> find_note_path_collision(std::string_view file_path, const shared::SourceId& source_id,
                                                         const DataSourceRecordsByPath& rows_by_path) {
  const auto rows = rows_by_path.find(std::string(file_path));
  if (rows == rows_by_path.end()) return std::nullopt;
  for (const DataSourceRecord& row : rows->second) {
    if (row.source_id != source_id) return row;
  }
  return std::nullopt;
}

Result<StartupNoteSnapshotSection> reconcile_note_sources(const workspace::WorkspaceLayout& layout,
                                                          const StartupReconciliationSnapshot& previous,
                                                          const StartupReconciliationPorts& ports,
                                                          StartupReconciliationReport& report) {
  return NoteStep(layout, previous, ports, report).run();
}

Result<StartupConceptSnapshotSection> reconcile_concept_sources(const workspace::WorkspaceLayout& layout,
                                                                const StartupReconciliationSnapshot& previous,
                                                                const StartupReconciliationPorts& ports,
                                                                StartupReconciliationReport& report) {
  return ConceptStep(layout, previous, ports, report).run();
}

Result<StartupReconciliationReport> reconcile_workspace_startup(const workspace::WorkspaceLayout& layout,
                                                                const StartupReconciliationPorts& ports) {
  // What killed writes left behind; the notes and the wiki are swept as they are walked.
  for (const auto& directory : {layout.root(), layout.system_dir(), layout.wiki_archive_dir()}) {
    workspace::StdAtomicFileWriter::remove_leftover_temporaries(directory);
  }
  const std::optional<StartupReconciliationSnapshot> stored = read_snapshot_file(layout);
  const StartupReconciliationSnapshot previous = stored.value_or(StartupReconciliationSnapshot{});
  StartupReconciliationReport report;
  const StartupNoteSnapshotSection notes = QV_TRY(reconcile_note_sources(layout, previous, ports, report));
  const StartupConceptSnapshotSection concepts = QV_TRY(reconcile_concept_sources(layout, previous, ports, report));
  // A file that already says what this run found is left as it is: rendering
  // and syncing it is most of the cost of an ordinary start.
  StartupReconciliationSnapshot next = build_snapshot(notes, concepts);
  if (!stored || *stored != next) write_snapshot_file(layout, next);
  report.sort();
  return report;
}

}  // namespace qv::sync
