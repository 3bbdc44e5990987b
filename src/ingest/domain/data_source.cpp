/*
 * Turns source kinds into their stored names and back, builds the short form of a source row, and
 * answers two questions about what may be done to a row. One table of names serves both
 * conversions, indexed by the enum value. Both row checks start from is_live and change nothing.
 */
#include "ingest/domain/data_source.hpp"

#include <fmt/format.h>

#include <array>

namespace qv::ingest {

namespace {

// The order must match DataSourceType::Value, since a position here is cast to a value and back:
// index 2 is WatchedFile in both.
constexpr std::array<std::string_view, 5> kTypeNames = {"JournalEntry", "ImportedFile", "WatchedFile", "WebSnapshot",
                                                        "ConversationLog"};

}  // namespace

shared::Result<DataSourceType> DataSourceType::try_from_str(std::string_view text) {
  for (std::size_t index = 0; index < kTypeNames.size(); ++index) {
    if (kTypeNames[index] == text) return DataSourceType(static_cast<Value>(index));
  }
  return std::unexpected(shared::DomainError::infrastructure(fmt::format("unknown data source type '{}'", text)));
}

std::string_view DataSourceType::as_str() const noexcept {
  return kTypeNames[value_];
}

std::string_view debug_name(DataSourceUpdateTrigger trigger) noexcept {
  switch (trigger) {
    case DataSourceUpdateTrigger::Explicit:
      return "Explicit";
    case DataSourceUpdateTrigger::Idle:
      return "Idle";
    case DataSourceUpdateTrigger::Dream:
      return "Dream";
  }
  return "Explicit";
}

DataSourceSummary make_data_source_summary(shared::SourceId source_id, DataSourceType source_type,
                                           std::optional<std::string> title, std::optional<std::string> file_path,
                                           std::optional<std::string> original_path) {
  DataSourceSummary summary{std::move(source_id), source_type, std::move(title), {}, std::nullopt};
  if (file_path) {
    const auto slash = file_path->rfind('/');
    // Cut before file_path is moved from below. "notes/a/x.md" gives "notes/a"; "x.md" and "/x.md"
    // give no folder.
    if (slash != std::string::npos && slash != 0) summary.folder_path = file_path->substr(0, slash);
    summary.file_path = std::move(*file_path);
  } else if (original_path) {
    // The folder stays absent here even if this path has one, since it is derived from a note path
    // alone.
    summary.file_path = std::move(*original_path);
  }
  return summary;
}

shared::Result<void> refuse_save_of_deleted_note(const DataSourceRecord& record) {
  if (record.is_live()) return {};
  return std::unexpected(shared::DomainError::validation(
      fmt::format("note '{}' was deleted; save its text as a new note", record.source_id.as_str())));
}

bool is_taken_over_by_in_place_import(const DataSourceRecord& record) noexcept {
  return record.is_live() &&
         (record.source_type == DataSourceType::JournalEntry || record.source_type == DataSourceType::ImportedFile);
}

}  // namespace qv::ingest
