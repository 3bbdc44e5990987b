/*
 * Compares the stored rows of watched files with the disk and writes the differences back.
 * Directories go first: rows of files gone from a listing are marked deleted and new files get a
 * row. The remaining file rows are then read again and saved as one batch. Two sets carry state
 * between the passes, so overlapping directories do not create a path twice and deleted rows are
 * not read again.
 */
#include "dream/application/reconcile_watched_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::dream {

namespace {

using ingest::DataSourceRecord;
using ingest::DataSourceType;
using ingest::PipelinePolicy;
using ingest::PipelinePolicyState;
using shared::DomainError;
using shared::Result;

// The pointer leads into the record, so it is valid only while the record lives and keeps its
// path.
Result<const std::string*> original_path_of(const DataSourceRecord& record) {
  if (!record.original_path) {
    return std::unexpected(
        DomainError::validation(fmt::format("watched file '{}' is missing original_path", record.source_id.as_str())));
  }
  return &*record.original_path;
}

// "/notes/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Counts Unicode scalar values, not bytes, so "é" as one code point is 1 although it takes two
// bytes in UTF-8. A negative count is taken as overflow.
Result<std::int64_t> char_count_of(std::string_view text) {
  const std::int64_t count = shared::count_scalar_values(text);
  if (count < 0) return std::unexpected(DomainError::validation("watched file char_count overflowed i64"));
  return count;
}

// Holds the state of one reconciliation. It keeps references to its ports, and run moves the
// outcome out, so an object serves a single run.
class Reconciliation {
 public:
  Reconciliation(shared::Timestamp now, const ingest::DataSourceRepository& data_sources,
                 const ingest::WatchedSourceFiles& files, const WatchedFileDiagnostics& diagnostics)
      : now_(now),
        data_sources_(data_sources),
        files_(files),
        diagnostics_(diagnostics),
        ancestry_(files.path_ancestry()) {}

  Result<DreamWatchedFileReconciliation> run() {
    auto records = QV_TRY(data_sources_.list_by_type(DataSourceType::WatchedFile));
    for (const auto& record : records) {
      // Filled before any directory is visited; otherwise a file with a row of its own would look
      // new to the directory that contains it.
      if (!record.is_directory && record.original_path) live_paths_.insert(*record.original_path);
    }
    for (const auto& record : records) {
      // Writes as it goes, unlike the file pass below, whose edits are held back until all files
      // have been read.
      if (record.is_directory) QV_TRY(reconcile_directory(record, records));
    }
    // The check of every file is one write: the rows of a night's files land
    // together, each an edit of the row as listed, so that an unchanged file
    // writes its check time alone.
    std::vector<ingest::DataSourceEdit> checks;
    checks.reserve(records.size());
    for (auto& record : records) {
      if (record.is_directory || deleted_ids_.contains(record.source_id.as_str())) continue;
      // The refreshed row is a separate copy, so the listed record can be moved in as the other
      // half of the edit.
      if (auto row = QV_TRY(refresh_file(record))) checks.push_back({std::move(record), std::move(*row)});
    }
    QV_TRY(data_sources_.save_edits(checks));
    for (auto* list : {&outcome_.checked_source_ids, &outcome_.updated_source_ids, &outcome_.created_source_ids,
                       &outcome_.skipped_paths}) {
      std::sort(list->begin(), list->end());
    }
    return std::move(outcome_);
  }

 private:
  void skip(const std::string& path, const DomainError& error) {
    diagnostics_(fmt::format("[dream] watched path skipped '{}': {}", path, error.message()));
    outcome_.skipped_paths.push_back(path);
  }

  // Handles removals first, then additions, and stamps the directory's own row last, so an error
  // on the way leaves its old check time.
  Result<void> reconcile_directory(const DataSourceRecord& directory, const std::vector<DataSourceRecord>& records) {
    const std::string& directory_path = *QV_TRY(original_path_of(directory));
    auto listed = files_.list_files(directory_path);
    if (!listed) {
      // A directory that cannot be listed keeps its rows: nothing is marked deleted.
      skip(directory_path, listed.error());
      return {};
    }
    outcome_.checked_source_ids.push_back(directory.source_id.as_str());
    // Sorted so that new files are handled in path order, whatever order the listing had.
    std::sort(listed->begin(), listed->end());
    const std::unordered_set<std::string> listed_set(listed->begin(), listed->end());

    for (const auto& record : records) {
      if (record.is_directory || !record.original_path) continue;
      const std::string& path = *record.original_path;
      if (listed_set.contains(path) || deleted_ids_.contains(record.source_id.as_str())) continue;
      // Only rows below this directory may be judged by its listing; a file watched elsewhere is
      // absent from it without being gone.
      if (!ancestry_->is_descendant(path, directory_path)) continue;
      QV_TRY(data_sources_.mark_deleted_by_id(record.source_id, now_));
      deleted_ids_.insert(record.source_id.as_str());
      // Frees the path, so that a later directory that does list it can bring the row back.
      live_paths_.erase(path);
    }

    for (const auto& path : *listed) {
      // The insert both tests and claims the path: it fails when a live row exists or another
      // directory has already added the file.
      if (!live_paths_.insert(path).second) continue;
      auto text = files_.read_text_file(path);
      if (!text) {
        // Gives the claim back, since no row was made; the path must not count as live.
        live_paths_.erase(path);
        skip(path, text.error());
        continue;
      }
      // Deleted rows are searched too, so a file that returns gets its former source id and
      // creation time back instead of a second identity.
      const auto existing =
          QV_TRY(data_sources_.find_by_original_path_including_deleted(DataSourceType::WatchedFile, path));
      DataSourceRecord created;
      created.source_id = existing ? existing->source_id : shared::SourceId::new_random();
      created.source_type = DataSourceType::WatchedFile;
      // The directory's own row is Memo only so that it is never extracted; a
      // file found in it later is learned like the files found at registration.
      created.pipeline_policy = PipelinePolicy::Normal;
      created.pipeline_policy_state = PipelinePolicyState::Normal;
      created.content_hash = QV_TRY(shared::sha256_hex(*text));
      created.original_path = path;
      created.title = file_name_of(path);
      created.char_count = QV_TRY(char_count_of(*text));
      created.last_checked_at = now_;
      created.is_directory = false;
      created.created_at = existing ? existing->created_at : now_;
      created.updated_at = now_;
      QV_TRY(data_sources_.save(created));
      outcome_.created_source_ids.push_back(created.source_id.as_str());
    }

    // Only the check time changes; updated_at stays, as the directory row itself was not edited.
    DataSourceRecord checked = directory;
    checked.last_checked_at = now_;
    return data_sources_.save(checked);
  }

  // The row with its new check, or none for a file that is skipped.
  Result<std::optional<DataSourceRecord>> refresh_file(const DataSourceRecord& record) {
    const std::string& path = *QV_TRY(original_path_of(record));
    auto text = files_.read_text_file(path);
    if (!text) {
      // A vanished or unreadable watched file stays as stored until the user acts.
      skip(path, text.error());
      return std::nullopt;
    }
    outcome_.checked_source_ids.push_back(record.source_id.as_str());
    // Starts from the stored row, so the title, policy and other fields survive the check.
    DataSourceRecord refreshed = record;
    refreshed.content_hash = QV_TRY(shared::sha256_hex(*text));
    refreshed.char_count = QV_TRY(char_count_of(*text));
    refreshed.last_checked_at = now_;
    // The hash decides whether a file changed. Equal content moves only last_checked_at, even if
    // the file was rewritten on disk.
    if (refreshed.content_hash != record.content_hash) {
      refreshed.updated_at = now_;
      outcome_.updated_source_ids.push_back(record.source_id.as_str());
    }
    return refreshed;
  }

  shared::Timestamp now_;
  const ingest::DataSourceRepository& data_sources_;
  const ingest::WatchedSourceFiles& files_;
  const WatchedFileDiagnostics& diagnostics_;
  std::unique_ptr<ingest::WatchedPathAncestry> ancestry_;
  // Paths that have a live file row, including those created during this run.
  std::unordered_set<std::string> live_paths_;
  // Source ids marked deleted in this run. The listed records are not updated, so this set is what
  // keeps later directories and the file pass away from them.
  std::unordered_set<std::string> deleted_ids_;
  DreamWatchedFileReconciliation outcome_;
};

}  // namespace

Result<DreamWatchedFileReconciliation> reconcile_watched_files(shared::Timestamp now,
                                                               const ingest::DataSourceRepository& data_sources,
                                                               const ingest::WatchedSourceFiles& files,
                                                               const WatchedFileDiagnostics& diagnostics) {
  return Reconciliation(now, data_sources, files, diagnostics).run();
}

}  // namespace qv::dream
