/*
 * Holds the storage-independent rules behind the repositories: merging an edit into a row that may
 * have changed since it was read, and choosing the folder policy that applies to a path. save_edit
 * reads the current row, merges through rebase_data_source_edit and passes the result to save.
 * Both free functions work only on their arguments.
 */
#include "ingest/domain/port.hpp"

#include <string>

#include "shared/domain/unicode.hpp"

namespace qv::ingest {

DataSourceRecord rebase_data_source_edit(const std::optional<DataSourceRecord>& read, const DataSourceRecord& edited,
                                         const std::optional<DataSourceRecord>& current) {
  if (!current) return edited;
  if (!read) {
    DataSourceRecord out = edited;
    // Hash and time move as a pair, so the kept time belongs to the kept hash. An edit with its
    // own hash keeps its own time too.
    if (!out.last_processed_hash && current->last_processed_hash) {
      out.last_processed_hash = current->last_processed_hash;
      out.last_processed_at = current->last_processed_at;
    }
    return out;
  }
  // A three-way merge starting from the current row. If title was "A" when read, the edit says "B"
  // and the row now says "C", the result is "B"; had the edit left "A", "C" would stay.
  DataSourceRecord out = *current;
  const auto take_changed = [&](auto member) {
    if (edited.*member != (*read).*member) out.*member = edited.*member;
  };
  // A field missing from this list keeps the current row's value, so an edit to it would be lost;
  // a new record field needs its line here.
  take_changed(&DataSourceRecord::source_type);
  take_changed(&DataSourceRecord::pipeline_policy_state);
  take_changed(&DataSourceRecord::pipeline_policy);
  take_changed(&DataSourceRecord::content_hash);
  take_changed(&DataSourceRecord::last_processed_hash);
  take_changed(&DataSourceRecord::last_processed_at);
  take_changed(&DataSourceRecord::file_path);
  take_changed(&DataSourceRecord::original_path);
  take_changed(&DataSourceRecord::url);
  take_changed(&DataSourceRecord::title);
  take_changed(&DataSourceRecord::char_count);
  take_changed(&DataSourceRecord::last_checked_at);
  take_changed(&DataSourceRecord::is_directory);
  take_changed(&DataSourceRecord::created_at);
  take_changed(&DataSourceRecord::updated_at);
  take_changed(&DataSourceRecord::deleted_at);
  return out;
}

shared::Result<void> DataSourceRepository::save_edit(const std::optional<DataSourceRecord>& read,
                                                     const DataSourceRecord& edited) const {
  const auto current = QV_TRY(find_by_id(edited.source_id));
  return save(rebase_data_source_edit(read, edited, current));
}

std::optional<PipelinePolicy> nearest_folder_policy(const std::vector<NoteFolderPolicyRecord>& records,
                                                    std::string_view folder_path) {
  std::string_view path = shared::trim_white_space(folder_path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> candidates;
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    // Empty segments add no candidate: "notes//a/" gives "notes" and "notes/a", and an empty path
    // gives none.
    if (end > start) {
      if (!prefix.empty()) prefix += '/';
      prefix.append(path.substr(start, end - start));
      candidates.push_back(prefix);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Candidates were built shortest first, so walking backwards tries "notes/a/b", then "notes/a",
  // then "notes". Whole strings are compared, so a record for "notes/a" does not cover "notes/ab".
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    for (const auto& record : records) {
      if (record.folder_path == *candidate) return record.policy;
    }
  }
  return std::nullopt;
}

}  // namespace qv::ingest
