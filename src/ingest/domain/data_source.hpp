#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/pipeline_policy.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// The kind of a source; stored as the variant name.
class DataSourceType {
 public:
  enum Value : std::uint8_t { JournalEntry, ImportedFile, WatchedFile, WebSnapshot, ConversationLog };

  constexpr DataSourceType(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Exactly one of the five variant names; else Infrastructure "unknown data source type '{}'".
  static shared::Result<DataSourceType> try_from_str(std::string_view text);

  std::string_view as_str() const noexcept;
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases
  // Journal entries, imported files and web snapshots live in a note under "notes".
  constexpr bool is_note_backed() const noexcept {
    return value_ == JournalEntry || value_ == ImportedFile || value_ == WebSnapshot;
  }

 private:
  Value value_;
};

// Why a single source is being extracted; the dream's trigger alone skips the cooldown.
enum class DataSourceUpdateTrigger : std::uint8_t { Explicit, Idle, Dream };
std::string_view debug_name(DataSourceUpdateTrigger trigger) noexcept;

// One row of `data_sources`. A source is live while deleted_at is absent.
struct DataSourceRecord {
  shared::SourceId source_id = shared::SourceId::from_string("");
  DataSourceType source_type = DataSourceType::JournalEntry;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  std::string content_hash;
  std::optional<std::string> last_processed_hash;
  std::optional<shared::Timestamp> last_processed_at;
  std::optional<std::string> file_path;
  std::optional<std::string> original_path;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::int64_t char_count = 0;
  std::optional<shared::Timestamp> last_checked_at;
  bool is_directory = false;
  shared::Timestamp created_at;
  shared::Timestamp updated_at;
  std::optional<shared::Timestamp> deleted_at;

  bool is_live() const noexcept { return !deleted_at.has_value(); }
  // Live, Normal, and never extracted or changed since its last extraction.
  bool is_pending() const noexcept {
    return is_live() && pipeline_policy == PipelinePolicy::Normal &&
           (!last_processed_hash || *last_processed_hash != content_hash);
  }

  friend bool operator==(const DataSourceRecord&, const DataSourceRecord&) = default;
};

// A save by id is an edit of a live note: once "delete_note" removed it, a save
// would bring file and row back, so it is refused and the page saves the text
// as a new note instead.
shared::Result<void> refuse_save_of_deleted_note(const DataSourceRecord& record);

// Whether the in-place import of the plain Markdown file at a note's path may
// take the note's row over, the id kept: a live journal entry or imported file
// whose file another program wrote over becomes an imported file of that text.
// A web snapshot may not (its row stands for the page it captured, which the
// text no longer is, and a capture of that page again must find it), nor may
// a source that lives in no note.
bool is_taken_over_by_in_place_import(const DataSourceRecord& record) noexcept;

// The short form of a live source.
struct DataSourceSummary {
  shared::SourceId source_id = shared::SourceId::from_string("");
  DataSourceType source_type = DataSourceType::JournalEntry;
  std::optional<std::string> title;
  // The note path, else the original path, else empty.
  std::string file_path;
  // The note path up to its last "/", when that is not its first character.
  std::optional<std::string> folder_path;

  friend bool operator==(const DataSourceSummary&, const DataSourceSummary&) = default;
};

// The summary of a row: the paths as described on DataSourceSummary.
DataSourceSummary make_data_source_summary(shared::SourceId source_id, DataSourceType source_type,
                                           std::optional<std::string> title, std::optional<std::string> file_path,
                                           std::optional<std::string> original_path);

enum class NoteBackedTypeFilter : std::uint8_t { All, JournalEntry, ImportedFile, WebSnapshot };

struct NoteBackedDataSourceQuery {
  NoteBackedTypeFilter filter_type = NoteBackedTypeFilter::All;
  // Only notes inside this folder or below it.
  std::optional<std::string> folder_path;
  // With a folder: only the notes directly inside it, none of its subfolders'.
  bool folder_only = false;
  // Only notes whose title, note path or source id contains this text, ignoring case.
  std::optional<std::string> query;
  std::optional<std::size_t> limit;
};

struct NoteBackedDataSourceListItem {
  shared::SourceId source_id = shared::SourceId::from_string("");
  DataSourceType source_type = DataSourceType::JournalEntry;
  PipelinePolicyState pipeline_policy_state = PipelinePolicyState::Inherit;
  PipelinePolicy pipeline_policy = PipelinePolicy::Normal;
  std::string file_path;
  std::optional<std::string> title;
  std::int64_t char_count = 0;
  shared::Timestamp updated_at;

  friend bool operator==(const NoteBackedDataSourceListItem&, const NoteBackedDataSourceListItem&) = default;
};

// The pipeline policy of one folder under "notes", keyed by its exact path text.
struct NoteFolderPolicyRecord {
  std::string folder_path;
  PipelinePolicy policy = PipelinePolicy::Normal;
  shared::Timestamp updated_at;

  friend bool operator==(const NoteFolderPolicyRecord&, const NoteFolderPolicyRecord&) = default;
};

}  // namespace qv::ingest
