/*
 * Builds the row for a note from the stored note and the record found for it, if there was one. A
 * shared helper checks the type, starts from the old record or a blank one, and fills in what
 * follows from body and path. The public merges then add the title, the update time and the policy
 * fields their kind of note decides. The result is returned to the caller and stored nowhere here.
 */
#include "ingest/domain/data_source_merge.hpp"

#include <fmt/format.h>

#include <limits>

#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::ingest {

namespace {

using shared::DomainError;
using shared::Result;

// What every note-backed merge shares: the body's count and hash, the type
// check, and the fields that are kept from the existing record.
Result<DataSourceRecord> merge_common(std::optional<DataSourceRecord>& existing, DataSourceType type,
                                      std::string_view kind, std::string_view body, const shared::SourceId& note_id,
                                      std::string_view file_path, shared::Timestamp created_at) {
  // count_scalar_values already returns an i64; the check stays for bodies that
  // would not fit it on a platform with a wider size type.
  const std::int64_t count = shared::count_scalar_values(body);
  if (count < 0 || static_cast<std::uint64_t>(count) > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DomainError::validation(fmt::format("{} char_count overflowed i64", kind)));
  }
  // Checked before the record is moved out, so the message can still read its id.
  if (existing && existing->source_type != type) {
    return std::unexpected(
        DomainError::validation(fmt::format("data source '{}' is not {} {}", existing->source_id.as_str(),
                                            type == DataSourceType::ImportedFile ? "an" : "a", type.as_str())));
  }
  DataSourceRecord record;
  if (existing) {
    // Taking the whole old record carries over fields that no merge assigns, such as
    // last_processed_hash and last_checked_at. Its id and created_at win over those of the note.
    record = std::move(*existing);
  } else {
    record.source_id = note_id;
    record.created_at = created_at;
  }
  record.source_type = type;
  // Hashes the body alone, so a new title or path does not make a processed source pending. With
  // last_processed_hash A, a body hashing to A stays processed, and one hashing to B becomes
  // pending under the Normal policy.
  record.content_hash = shared::sha256_hex(body);
  record.file_path = std::string(file_path);
  record.char_count = count;
  record.is_directory = false;
  // Brings a soft-deleted row back to life; a caller that must not do so has to check beforehand,
  // as refuse_save_of_deleted_note does.
  record.deleted_at.reset();
  return record;
}

}  // namespace

Result<DataSourceRecord> merge_imported_file_data_source_record(std::optional<DataSourceRecord> existing,
                                                                const StoredImportedFile& file,
                                                                std::string_view file_path) {
  auto record = QV_TRY(merge_common(existing, DataSourceType::ImportedFile, "imported file", file.body(), file.id(),
                                    file_path, file.created_at()));
  record.pipeline_policy_state = PipelinePolicyState::from_policy(file.pipeline_policy());
  record.pipeline_policy = file.pipeline_policy();
  record.original_path = file.original_path();
  // A url on the old record would otherwise survive, since the helper carries it over.
  record.url.reset();
  record.title = file.title();
  record.updated_at = file.updated_at();
  return record;
}

Result<DataSourceRecord> merge_journal_entry_data_source_record(std::optional<DataSourceRecord> existing,
                                                                const StoredJournalEntry& entry,
                                                                std::string_view file_path) {
  auto record = QV_TRY(merge_common(existing, DataSourceType::JournalEntry, "journal entry", entry.body(), entry.id(),
                                    file_path, entry.created_at()));
  // Copied separately because an entry may declare inherit while its effective policy is already
  // resolved.
  record.pipeline_policy_state = entry.pipeline_policy_state();
  record.pipeline_policy = entry.pipeline_policy();
  record.title = entry.title();
  record.updated_at = entry.updated_at();
  return record;
}

Result<DataSourceRecord> merge_web_snapshot_data_source_record(std::optional<DataSourceRecord> existing,
                                                               const StoredWebSnapshot& snapshot,
                                                               std::string_view file_path) {
  const bool is_new = !existing.has_value();
  auto record = QV_TRY(merge_common(existing, DataSourceType::WebSnapshot, "web snapshot", snapshot.body(),
                                    snapshot.id(), file_path, snapshot.created_at()));
  // A found record keeps the policy the helper carried over; the snapshot's own policy counts just
  // for a new row.
  if (is_new) {
    record.pipeline_policy_state = PipelinePolicyState::from_policy(snapshot.pipeline_policy());
    record.pipeline_policy = snapshot.pipeline_policy();
  }
  record.url = snapshot.url();
  record.title = snapshot.title();
  record.updated_at = snapshot.updated_at();
  return record;
}

Result<DataSourceRecord> merge_web_snapshot_note_data_source_record(std::optional<DataSourceRecord> existing,
                                                                    const StoredWebSnapshot& snapshot,
                                                                    std::string_view file_path,
                                                                    PipelinePolicyState policy_state,
                                                                    PipelinePolicy policy) {
  auto record = QV_TRY(merge_web_snapshot_data_source_record(std::move(existing), snapshot, file_path));
  // Must follow the merge, which has set or kept a policy of its own; these values replace it for
  // new and existing rows alike.
  record.pipeline_policy_state = policy_state;
  record.pipeline_policy = policy;
  return record;
}

}  // namespace qv::ingest
