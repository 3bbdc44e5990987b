/*
 * Keeps at most one unfinished merge and one unfinished theme synthesis on disk, each as a JSON
 * object in its own file. The two kinds work alike: recording goes through write_record, reading
 * back through read_record and the member helpers, and clearing through remove_record. A missing
 * file is a normal answer, while a file that cannot be read or lacks a required member is an
 * error. No record is held in memory between calls, so a new process finds what the last one left.
 */
#include "maintenance/infrastructure/file_maintenance_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::maintenance {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

Result<void> write_record(const workspace::AtomicWriter& writer, const fs::path& path, const nlohmann::json& record) {
  // Compact JSON without line breaks. The replace handler writes U+FFFD for invalid UTF-8, where
  // the library's default handler would throw out of a function that reports failures as a Result.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = writer.write_bytes(path, text); !written) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to write maintenance record {}: {}", path.string(), written.error().message())));
  }
  return {};
}

// The record's JSON; nothing when there is none. A record that cannot be read
// is an error: guessing could undo a finished change or keep a half-made one.
Result<std::optional<nlohmann::json>> read_record(const fs::path& path) {
  auto bytes = shared::read_file_bytes(path, shared::SymlinkPolicy::Refuse);
  if (!bytes) {
    // Only a missing file means that there is no record. Any other read error, such as a denied
    // permission, goes to the caller, who could otherwise take an interrupted change for a
    // finished one.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<nlohmann::json>();
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "failed to read maintenance record {}: {}", path.string(), shared::system_error_text(bytes.error()))));
  }
  auto parsed = shared::parse_json_strict(*bytes);
  // Valid JSON that is no object, such as [], counts as damaged too, because the members are
  // looked up by name.
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("maintenance record {} is damaged: {}", path.string(), parsed ? "not an object" : parsed.error())));
  }
  return std::optional<nlohmann::json>(std::move(*parsed));
}

Result<std::string> text_member(const nlohmann::json& record, const char* key, const fs::path& path) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("maintenance record {} is damaged: no '{}'", path.string(), key)));
  }
  return found->get<std::string>();
}

// A member that records of earlier versions do not have.
Result<std::optional<std::string>> optional_text_member(const nlohmann::json& record, const char* key,
                                                        const fs::path& path) {
  // Only an absent key gives nothing. A key that is present but holds null or a number goes on to
  // text_member and fails there as damaged.
  if (!record.contains(key)) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(text_member(record, key, path)));
}

Result<shared::ConceptId> id_member(const nlohmann::json& record, const char* key, const fs::path& path) {
  const std::string text = QV_TRY(text_member(record, key, path));
  // The text went through a file, so it has to pass the id check again before it can name a
  // concept; a refused id makes the whole record damaged.
  auto id = shared::ConceptId::try_new(text);
  if (!id) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("maintenance record {} is damaged: {}", path.string(), id.error().message())));
  }
  return std::move(*id);
}

// Removes the record and makes the removal durable.
Result<void> remove_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A record that is already gone counts as removed, so clearing twice, or with no record
    // written, succeeds.
    if (errno == ENOENT) return {};
    // Copied at once, because the calls that build the message may change errno.
    const int code = errno;
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to remove maintenance record {}: {}", path.string(), shared::system_error_text(code))));
  }
  // Removing a file changes its folder, so the folder is what has to be flushed. The unlink has
  // already taken effect here, which is why a folder that cannot be opened does not turn the
  // result into a failure.
  const int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    // The file is in place; a flush of its folder that fails only risks it after a crash.
    (void)::fsync(directory);
    ::close(directory);
  }
  return {};
}

}  // namespace

Result<void> FileMaintenanceRecords::record_merge(const InterruptedMerge& merge) const {
  nlohmann::json record{{"canonicalId", merge.canonical_id.as_str()},
                        {"mergedId", merge.merged_id.as_str()},
                        {"canonicalTextBefore", merge.canonical_text_before},
                        {"canonicalHashBefore", merge.canonical_hash_before}};
  // Without a hash the key is left out, not written as null: reading back takes an absent key as
  // no hash but a null as damage.
  if (merge.canonical_hash_after) record["canonicalHashAfter"] = *merge.canonical_hash_after;
  return write_record(writer_, merge_path(), record);
}

Result<std::optional<InterruptedMerge>> FileMaintenanceRecords::interrupted_merge() const {
  const fs::path path = merge_path();
  auto record = QV_TRY(read_record(path));
  if (!record) return std::optional<InterruptedMerge>();
  // The members are checked in this order and the first bad one ends the call, so the caller gets
  // a complete record or an error, never a half-filled merge.
  return std::optional<InterruptedMerge>(
      InterruptedMerge{QV_TRY(id_member(*record, "canonicalId", path)), QV_TRY(id_member(*record, "mergedId", path)),
                       QV_TRY(text_member(*record, "canonicalTextBefore", path)),
                       QV_TRY(text_member(*record, "canonicalHashBefore", path)),
                       QV_TRY(optional_text_member(*record, "canonicalHashAfter", path))});
}

Result<void> FileMaintenanceRecords::clear_merge() const {
  return remove_record(merge_path());
}

Result<void> FileMaintenanceRecords::record_theme_synthesis(const InterruptedThemeSynthesis& theme) const {
  nlohmann::json record{{"themeId", theme.theme_id.as_str()}};
  // A record made before the hash is known holds the themeId alone; recording again with the hash
  // writes to the same path and takes its place.
  if (theme.page_hash) record["pageHash"] = *theme.page_hash;
  return write_record(writer_, theme_path(), record);
}

Result<std::optional<InterruptedThemeSynthesis>> FileMaintenanceRecords::interrupted_theme_synthesis() const {
  const fs::path path = theme_path();
  auto record = QV_TRY(read_record(path));
  if (!record) return std::optional<InterruptedThemeSynthesis>();
  return std::optional<InterruptedThemeSynthesis>(InterruptedThemeSynthesis{
      QV_TRY(id_member(*record, "themeId", path)), QV_TRY(optional_text_member(*record, "pageHash", path))});
}

Result<void> FileMaintenanceRecords::clear_theme_synthesis() const {
  return remove_record(theme_path());
}

}  // namespace qv::maintenance
