#include "sync/infrastructure/startup_snapshot_file.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"
#include "sync/infrastructure/concept_metadata_record_json.hpp"
#include "sync/infrastructure/data_source_record_json.hpp"

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using shared::DomainError;
using shared::Result;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
constexpr const char* kNoteRecordKeys[] = {"source_id",
                                           "source_type",
                                           "pipeline_policy_state",
                                           "pipeline_policy",
                                           "content_hash",
                                           "last_processed_hash",
                                           "last_processed_at",
                                           "file_path",
                                           "original_path",
                                           "url",
                                           "title",
                                           "char_count",
                                           "last_checked_at",
                                           "is_directory",
                                           "created_at",
                                           "updated_at",
                                           "deleted_at"};
constexpr const char* kConceptRecordKeys[] = {
    "concept_id",          "name",       "level",      "description", "tags", "surprise",
    "surprise_overridden", "created_at", "updated_at", "deleted_at"};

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

Result<const Json*> member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return shared::broken(fmt::format("missing key `{}`", key));
  return &*found;
}

Result<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  const Json* value = QV_TRY(member(object, key));
  if (!value->is_number_unsigned()) {
    return shared::broken(fmt::format("`{}` is not a non-negative integer", key));
  }
  return value->get<std::uint64_t>();
}

// The JSON reader holds integers past 64 bits only as floating-point numbers,
// so such a time reads approximately: that one file is read again, the rest of
// the snapshot stays usable.
Result<FingerprintNanos> nanos_member(const Json& object, const char* key) {
  const Json* value = QV_TRY(member(object, key));
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  constexpr double kPast64Bits = 18446744073709551616.0;
  constexpr double kPast128Bits = kPast64Bits * kPast64Bits;
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (number >= kPast64Bits && number < kPast128Bits &&
        number == static_cast<double>(static_cast<FingerprintNanos>(number))) {
      return static_cast<FingerprintNanos>(number);
    }
  }
  return shared::broken(fmt::format("`{}` is not a non-negative integer", key));
}

Result<const Json*> typed_member(const Json& object, const char* key, Json::value_t type) {
  const Json* value = QV_TRY(member(object, key));
  if (value->type() != type) return shared::broken(fmt::format("`{}` has the wrong kind of value", key));
  return value;
}

template <std::size_t N>
Result<const Json*> record_member(const Json& entry, const char* const (&keys)[N]) {
  const Json* record = QV_TRY(typed_member(entry, "record", Json::value_t::object));
  for (const char* key : keys) QV_TRY(member(*record, key));
  return record;
}

Result<StartupReconciliationFingerprint> fingerprint_from_json(const Json& entry) {
  const Json* fingerprint = QV_TRY(typed_member(entry, "fingerprint", Json::value_t::object));
  // Statement expressions must not leave a braced initialiser half built, so each value is taken first.
  const FingerprintNanos modified_at = QV_TRY(nanos_member(*fingerprint, "modified_at_unix_ns"));
  const std::uint64_t byte_len = QV_TRY(unsigned_member(*fingerprint, "byte_len"));
  return StartupReconciliationFingerprint{modified_at, byte_len};
}

Result<std::string> file_path_from_json(const Json& entry) {
  return QV_TRY(typed_member(entry, "file_path", Json::value_t::string))->get<std::string>();
}

Result<std::vector<StartupReconciledNoteEntry>> note_entries_from_json(const Json& array) {
  std::vector<StartupReconciledNoteEntry> entries;
  for (const Json& entry : array) {
    if (!entry.is_object()) return shared::broken("a note entry is not an object");
    const Json* record = QV_TRY(record_member(entry, kNoteRecordKeys));
    std::string file_path = QV_TRY(file_path_from_json(entry));
    const StartupReconciliationFingerprint fingerprint = QV_TRY(fingerprint_from_json(entry));
    auto data_source = data_source_record_from_json(*record);
    if (!data_source) return shared::broken(std::move(data_source).error());
    entries.push_back(StartupReconciledNoteEntry{std::move(file_path), fingerprint, std::move(*data_source)});
  }
  return entries;
}

Result<std::vector<StartupReconciledConceptEntry>> concept_entries_from_json(const Json& array) {
  std::vector<StartupReconciledConceptEntry> entries;
  for (const Json& entry : array) {
    if (!entry.is_object()) return shared::broken("a concept entry is not an object");
    const Json* record_json = QV_TRY(record_member(entry, kConceptRecordKeys));
    auto record = concept_metadata_record_from_json(*record_json);
    if (!record) return shared::broken(record.error().message());
    std::string file_path = QV_TRY(file_path_from_json(entry));
    const StartupReconciliationFingerprint fingerprint = QV_TRY(fingerprint_from_json(entry));
    entries.push_back(StartupReconciledConceptEntry{std::move(file_path), fingerprint, std::move(*record)});
  }
  return entries;
}

Result<std::vector<std::string>> paths_from_json(const Json& array) {
  std::vector<std::string> paths;
  for (const Json& path : array) {
    if (!path.is_string()) return shared::broken("an invalid path is not a string");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

Result<StartupReconciliationSnapshot> snapshot_from_json(const Json& value) {
  if (!value.is_object()) return shared::broken("the snapshot is not an object");
  const std::uint64_t version = QV_TRY(unsigned_member(value, "version"));
  if (version > std::numeric_limits<std::uint32_t>::max()) return shared::broken("version out of range");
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
    return shared::broken(fmt::format("unsupported snapshot version {}", snapshot.version));
  }
  return snapshot;
}

}  // namespace

Result<std::string> render_startup_reconciliation_snapshot(const StartupReconciliationSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["version"] = snapshot.version;
  out["note_entries"] = entries_json(snapshot.note_entries, &data_source_record_to_json);
  out["concept_entries"] = entries_json(snapshot.concept_entries, &concept_metadata_record_to_json);
  out["invalid_note_paths"] = paths_json(snapshot.invalid_note_paths);
  out["invalid_concept_paths"] = paths_json(snapshot.invalid_concept_paths);
  std::string text;
  try {
    text = out.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to render startup reconciliation snapshot: {}", error.what())));
  }
  restore_wide_nanos(text);
  return text;
}

Result<StartupReconciliationSnapshot> parse_startup_reconciliation_snapshot(std::string_view text) {
  auto value = shared::parse_json_strict(text);
  if (!value) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse startup reconciliation snapshot: {}", value.error())));
  }
  auto snapshot = snapshot_from_json(*value);
  if (!snapshot) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read startup reconciliation snapshot: {}", snapshot.error().message())));
  }
  return std::move(*snapshot);
}

namespace {

// The snapshot the file holds, or none when it is missing, damaged or of another version.
std::optional<StartupReconciliationSnapshot> read_snapshot_file(const workspace::WorkspaceLayout& layout) {
  // A state file is never read through a symbolic link, and holds UTF-8 text.
  auto text = shared::read_file_bytes(layout.startup_reconciliation_state_file(), shared::SymlinkPolicy::Refuse);
  if (!text || !shared::is_valid_utf8(*text)) return std::nullopt;
  auto snapshot = parse_startup_reconciliation_snapshot(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace

std::optional<StartupReconciliationSnapshot> FileStartupSnapshotStore::read() const {
  return read_snapshot_file(layout_);
}

void FileStartupSnapshotStore::write(const StartupReconciliationSnapshot& snapshot) const {
  const auto text = render_startup_reconciliation_snapshot(snapshot);
  if (!text) return;
  // A failed write keeps the previous file whole; it only means more reading at the next start.
  (void)writer_.write_bytes(layout_.startup_reconciliation_state_file(), *text);
}

StartupReconciliationSnapshot read_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout) {
  return read_snapshot_file(layout).value_or(StartupReconciliationSnapshot{});
}

void write_startup_reconciliation_snapshot(const workspace::WorkspaceLayout& layout,
                                           const workspace::AtomicWriter& writer,
                                           const StartupNoteSnapshotSection& notes,
                                           const StartupConceptSnapshotSection& concepts) {
  FileStartupSnapshotStore(layout, writer).write(build_startup_reconciliation_snapshot(notes, concepts));
}

}  // namespace qv::sync
