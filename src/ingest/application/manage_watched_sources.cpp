/*
 * Keeps the rows of watched files and directories, all stored as the WatchedFile type and told
 * apart by is_directory. Registration canonicalizes a path, checks size and UTF-8, and saves a row
 * that holds the SHA-256 of the text; listing reads the disk again and compares hashes to derive a
 * status, which is not written back. Which file belongs to which directory is not stored: listing
 * and unwatching work it out from the paths through CanonicalPaths. The directory walk is shared
 * by registration and the status check, so both see the same candidate files.
 */
#include "ingest/application/manage_watched_sources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

using shared::broken;

// These two names need a test of their own because they lack a leading dot; the walk has already
// dropped names such as ".git" by then.
bool is_version_control_folder(std::string_view name) {
  return name == "CVS" || name == "_darcs";
}

// The last path component, so "/srv/notes" gives "notes". A path without one, such as "/", falls
// back to its full text.
std::string title_of(const fs::path& path, const std::string& path_text) {
  const std::string name = path.filename().string();
  return name.empty() ? path_text : shared::to_valid_utf8_lossy(name);
}

// Whether a file the walk found can be taken: small enough and UTF-8 text.
// The text, or the reason it is skipped.
struct Acceptance {
  // Set for an empty file too, so callers must test the optional and not whether the text is
  // empty.
  std::optional<std::string> text;
  std::string skip_reason;
};

// An oversized or non-UTF-8 file is a normal answer with a reason, so a directory can go on
// without it; only a failed read is an error.
Result<Acceptance> accept_watched_file(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Asked before reading, so that a huge file is not loaded into memory. A failed size query is
  // not reported here; the read below gives the error.
  if (!error && size > kWatchedFileSizeLimit) return Acceptance{std::nullopt, "larger than 10 MiB"};
  auto bytes = shared::read_file_bytes(path);
  if (!bytes) {
    return broken(fmt::format("failed to read watched file '{}': {}", shared::to_valid_utf8_lossy(path.string()),
                              shared::system_error_text(bytes.error())));
  }
  // Checked again on the bytes in hand, since the size query may have failed or the file may have
  // grown since.
  if (bytes->size() > kWatchedFileSizeLimit) return Acceptance{std::nullopt, "larger than 10 MiB"};
  if (!shared::is_valid_utf8(*bytes)) return Acceptance{std::nullopt, "not UTF-8 text"};
  return Acceptance{std::move(*bytes), {}};
}

// Also the starting point for file rows: build_file_record calls this and then overrides the
// fields that differ.
DataSourceRecord directory_record(const std::optional<DataSourceRecord>& existing, const fs::path& path,
                                  const std::string& path_text, std::string content_hash, shared::Timestamp now) {
  DataSourceRecord record;
  // The id is reused even when the existing row is deleted, so watching the same path again brings
  // back the same source.
  record.source_id = existing ? existing->source_id : shared::SourceId::new_random();
  record.source_type = DataSourceType::WatchedFile;
  record.pipeline_policy_state = PipelinePolicyState::MemoOnly;
  record.pipeline_policy = PipelinePolicy::MemoOnly;
  record.content_hash = std::move(content_hash);
  // Only a live row passes on its processing marks. A deleted one that comes back starts with
  // none, as if it had not been processed.
  if (existing && existing->is_live()) {
    record.last_processed_hash = existing->last_processed_hash;
    record.last_processed_at = existing->last_processed_at;
  }
  record.original_path = path_text;
  record.title = title_of(path, path_text);
  record.char_count = 0;
  record.last_checked_at = now;
  record.is_directory = true;
  record.created_at = existing ? existing->created_at : now;
  record.updated_at = now;
  return record;
}

}  // namespace

// Compares whole components as written, without touching the disk: "/a/b" is below "/a" and "/a/",
// but "/a" is not below itself and "/ab" is not below "/a".
bool CanonicalPaths::is_strict_component_prefix(const fs::path& candidate, const fs::path& ancestor) {
  auto c = candidate.begin();
  for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++c) {
    if (a->empty() && std::next(a) == ancestor.end()) break;  // a trailing separator
    if (c == candidate.end() || *c != *a) return false;
  }
  // Something must remain after the ancestor, and an empty last component from a trailing
  // separator does not count: "/a/" is not below "/a".
  return c != candidate.end() && !(c->empty() && std::next(c) == candidate.end());
}

// Failures are cached as well, so a missing path is looked up once. Answers last as long as the
// object and do not follow later disk changes, which is why callers make a new one for each
// operation.
const std::optional<fs::path>& CanonicalPaths::of(const fs::path& path) {
  auto found = cache_.find(path.native());
  if (found != cache_.end()) return found->second;
  auto resolved = resolve(path);
  // The map's nodes stay where they are, so earlier answers stay valid.
  return cache_.emplace(path.native(), std::move(resolved)).first->second;
}

std::optional<fs::path> CanonicalPaths::resolve(const fs::path& path) {
  // An entry that exists and is no link resolves to its name in its resolved
  // folder: the folder is resolved once for all of its entries, and each entry
  // costs one lstat instead of a readlink of every component of its path.
  const fs::path name = path.filename();
  // Only a plain absolute name can take the short way. For ".", ".." or an empty name, joining it
  // to the resolved folder would not give a canonical path.
  if (path.is_absolute() && !name.empty() && name != "." && name != ".." && path.has_relative_path()) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (!S_ISLNK(status.st_mode)) {
      // Recurses through of(), so each folder on the way up is cached: "/w/a/x.md" asks for
      // "/w/a", then "/w", then "/", which has no filename and ends the climb at fs::canonical
      // below.
      const auto& folder = of(path.parent_path());
      if (!folder) return std::nullopt;
      return *folder / name;
    }
  }
  // Reached by links, relative paths and the names excluded above; a path that does not resolve
  // gives nullopt.
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// Strict: a path is not its own descendant. Both references stay usable together because the
// second lookup cannot move the first answer.
bool CanonicalPaths::is_descendant(const fs::path& candidate, const fs::path& ancestor) {
  const auto& c = of(candidate);
  const auto& a = of(ancestor);
  if (c && a) {
    // Resolved paths have no empty, "." or ".." components, so a component
    // prefix is a text prefix that ends at a separator.
    const std::string& inner = c->native();
    const std::string& outer = a->native();
    // With outer "/a/b", inner "/a/b/c" has '/' at index 4 and passes, while "/a/bc" has 'c' there
    // and fails. The size test keeps that index in range, and ends_with covers the root "/".
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (outer.ends_with('/') || inner[outer.size()] == '/');
  }
  // When either path does not resolve, for instance because the file is gone, the written
  // components decide, so a vanished file can still be matched to its directory.
  return is_strict_component_prefix(candidate, ancestor);
}

Result<std::string> read_text_file(const fs::path& path) {
  return text_of_watched_file(path, shared::read_file_bytes(path));
}

// Takes the bytes by value so that the text can be moved out. Read failures and invalid UTF-8
// share a message prefix and differ in the reason at the end.
Result<std::string> text_of_watched_file(const fs::path& path, std::expected<std::string, std::error_code> bytes) {
  if (!bytes) {
    return broken(fmt::format("failed to read watched file '{}': {}", shared::to_valid_utf8_lossy(path.string()),
                              shared::system_error_text(bytes.error())));
  }
  if (!shared::is_valid_utf8(*bytes)) {
    return broken(fmt::format("failed to read watched file '{}': {}", shared::to_valid_utf8_lossy(path.string()),
                              shared::kInvalidUtf8Text));
  }
  return std::move(*bytes);
}

// Rows are looked up by this exact text, so a path that is not UTF-8 is refused; replacing its bad
// bytes would name a different path. The lossy form appears only in the message.
Result<std::string> path_buf_to_string(const fs::path& path) {
  std::string text = path.string();
  if (!shared::is_valid_utf8(text)) {
    return broken(fmt::format("watched path is not valid utf-8: \"{}\"", shared::to_valid_utf8_lossy(text)));
  }
  return text;
}

Result<std::string> required_original_path(const DataSourceRecord& record) {
  if (!record.original_path) {
    return invalid(fmt::format("watched source '{}' is missing original_path", record.source_id.as_str()));
  }
  return *record.original_path;
}

// Fills the row as for a directory, then switches it to the Normal pipeline and marks it as a
// file. The hash is taken from the text given, so the caller must pass the whole content.
Result<DataSourceRecord> build_file_record(const std::optional<DataSourceRecord>& existing,
                                           const std::string& path_text, std::string_view text, shared::Timestamp now) {
  DataSourceRecord record =
      directory_record(existing, fs::path(path_text), path_text, QV_TRY(shared::sha256_hex(text)), now);
  record.pipeline_policy_state = PipelinePolicyState::Normal;
  record.pipeline_policy = PipelinePolicy::Normal;
  // Counts Unicode scalar values, not bytes: "é" as one code point adds 1 although it takes two
  // bytes. A negative count is refused as an overflow.
  record.char_count = shared::count_scalar_values(text);
  if (record.char_count < 0) return invalid("watched file char_count overflowed i64");
  record.is_directory = false;
  return record;
}

// Appends to files and does not clear it. On an error the vector may already hold part of the
// walk, so callers should use it only on success.
Result<void> collect_watched_directory_files(const fs::path& directory, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return broken(fmt::format("failed to read watched directory '{}': {}",
                              shared::to_valid_utf8_lossy(directory.string()), shared::system_error_text(error)));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    const std::string name = entry.filename().string();
    // Covers files and folders alike, and comes before the status query so that hidden entries
    // cost no further lookup.
    if (name.starts_with('.')) continue;
    // Describes the entry itself and not a link's target. A link is thus neither directory nor
    // regular file below, which also keeps link cycles out of the recursion.
    const fs::file_status status = entries->symlink_status(error);
    if (error) {
      return broken(fmt::format("failed to read watched directory entry under '{}': {}",
                                shared::to_valid_utf8_lossy(entry.string()), shared::system_error_text(error)));
    }
    if (fs::is_directory(status)) {
      if (is_version_control_folder(name)) continue;
      // One unreadable subfolder fails the whole walk instead of yielding a partial list that
      // looks complete.
      QV_TRY(collect_watched_directory_files(entry, files));
    } else if (fs::is_regular_file(status) && is_supported_import_file_extension(entry)) {
      files.push_back(entry);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; this
  // check tells that apart from a normal finish.
  if (error) {
    return broken(fmt::format("failed to read watched directory entry under '{}': {}",
                              shared::to_valid_utf8_lossy(directory.string()), shared::system_error_text(error)));
  }
  return {};
}

WatchedSourceStatus derive_file_status(const fs::path& path, std::string_view stored_hash) {
  // A file past the cap cannot hold the text that was registered.
  std::error_code error;
  if (const auto size = fs::file_size(path, error); !error && size > kWatchedFileSizeLimit) {
    return WatchedSourceStatus::Changed;
  }
  // A file that is missing, unreadable or no longer UTF-8 is Inaccessible, not Changed, because
  // there is no text to hash.
  auto text = read_text_file(path);
  if (!text) return WatchedSourceStatus::Inaccessible;
  auto hash = shared::sha256_hex(*text);
  if (!hash) return WatchedSourceStatus::Inaccessible;
  return *hash == stored_hash ? WatchedSourceStatus::Watching : WatchedSourceStatus::Changed;
}

namespace {

// Looks both ways: the walk finds new and altered files, and the pass over the rows finds those
// that vanished. It returns at the first difference, so one file decides the status of the
// directory.
Result<WatchedSourceStatus> derive_directory_status_with(const fs::path& directory,
                                                         const std::map<std::string, const DataSourceRecord*>& rows,
                                                         CanonicalPaths& canonical) {
  std::vector<fs::path> files;
  QV_TRY(collect_watched_directory_files(directory, files));
  for (const auto& file : files) {
    const std::string text = QV_TRY(path_buf_to_string(file));
    const auto row = rows.find(text);
    // No row under this path means the file was not registered. If registration would take it, the
    // directory has changed.
    if (row == rows.end()) {
      // A file the registration would skip is not a change.
      auto accepted = accept_watched_file(file);
      if (!accepted) return WatchedSourceStatus::Inaccessible;
      if (accepted->text) return WatchedSourceStatus::Changed;
      continue;
    }
    const WatchedSourceStatus status = derive_file_status(file, row->second->content_hash);
    if (status != WatchedSourceStatus::Watching) return status;
  }
  // The rows cover all watched directories, so those outside this one are passed over. A deleted
  // file never shows up in the walk, only here.
  for (const auto& [path, row] : rows) {
    if (!canonical.is_descendant(path, directory)) continue;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::exists(status)) return WatchedSourceStatus::Changed;
  }
  return WatchedSourceStatus::Watching;
}

}  // namespace

Result<shared::SourceId> register_watched_file(std::string_view path, const DataSourceRepository& data_sources) {
  QV_TRY(shared::require_absolute_path(path, "watched path"));
  const shared::Timestamp now = shared::system_clock().now();
  std::error_code error;
  // Links are resolved before the lookup, so a file reached through a link and by its real path
  // shares one row.
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
  if (error) {
    return broken(fmt::format("failed to resolve watched file '{}': {}", path, shared::system_error_text(error)));
  }
  if (!fs::is_regular_file(canonical, error)) {
    return invalid(fmt::format("watched path '{}' is not a file", shared::to_valid_utf8_lossy(canonical.string())));
  }
  const std::string text_path = QV_TRY(path_buf_to_string(canonical));
  // The same cap as for the files of a watched directory, checked before anything is read.
  if (const auto size = fs::file_size(canonical, error); !error && size > kWatchedFileSizeLimit) {
    return invalid(fmt::format("watched file '{}' is larger than 10 MiB", shared::to_valid_utf8_lossy(text_path)));
  }
  const std::string text = QV_TRY(read_text_file(canonical));
  // The file may have grown between the size query and the read, so the text itself is measured
  // too.
  if (text.size() > kWatchedFileSizeLimit) {
    return invalid(fmt::format("watched file '{}' is larger than 10 MiB", shared::to_valid_utf8_lossy(text_path)));
  }
  // Deleted rows are included so that build_file_record can reuse their id and creation time.
  const auto existing =
      QV_TRY(data_sources.find_by_original_path_including_deleted(DataSourceType::WatchedFile, text_path));
  const DataSourceRecord record = QV_TRY(build_file_record(existing, text_path, text, now));
  QV_TRY(data_sources.save(record));
  return record.source_id;
}

Result<WatchedDirectoryRegistration> register_watched_directory(std::string_view path,
                                                                const DataSourceRepository& data_sources) {
  QV_TRY(shared::require_absolute_path(path, "watched path"));
  const shared::Timestamp now = shared::system_clock().now();
  std::error_code error;
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
  if (error) {
    return broken(fmt::format("failed to resolve watched directory '{}': {}", path, shared::system_error_text(error)));
  }
  if (!fs::is_directory(canonical, error)) {
    return invalid(
        fmt::format("watched path '{}' is not a directory", shared::to_valid_utf8_lossy(canonical.string())));
  }
  const std::string text_path = QV_TRY(path_buf_to_string(canonical));
  const auto existing =
      QV_TRY(data_sources.find_by_original_path_including_deleted(DataSourceType::WatchedFile, text_path));
  // A directory has no text, so its path is hashed to fill the field; the status check does not
  // use this value.
  const DataSourceRecord directory =
      directory_record(existing, canonical, text_path, QV_TRY(shared::sha256_hex(text_path)), now);
  // Rows are saved one at a time and nothing here undoes them: if the walk or a later file fails,
  // the rows before it have already been saved.
  QV_TRY(data_sources.save(directory));
  WatchedDirectoryRegistration registration;
  registration.saved_ids.push_back(directory.source_id);

  std::vector<fs::path> files;
  QV_TRY(collect_watched_directory_files(canonical, files));
  // The walk follows the file system's listing order, which can vary; sorting makes the order of
  // saves and returned ids repeatable.
  std::sort(files.begin(), files.end(), path_component_less);
  for (const auto& file : files) {
    const std::string file_path = QV_TRY(path_buf_to_string(file));
    const Acceptance accepted = QV_TRY(accept_watched_file(file));
    if (!accepted.text) {
      shared::report("watched directory skipped '{}': {}", file_path, accepted.skip_reason);
      continue;
    }
    const auto existing_file =
        QV_TRY(data_sources.find_by_original_path_including_deleted(DataSourceType::WatchedFile, file_path));
    const DataSourceRecord record = QV_TRY(build_file_record(existing_file, file_path, *accepted.text, now));
    QV_TRY(data_sources.save(record));
    registration.saved_ids.push_back(record.source_id);
    registration.file_ids.push_back(record.source_id);
  }
  return registration;
}

Result<std::vector<WatchedSourceListEntry>> list_watched_sources(const DataSourceRepository& data_sources) {
  const auto rows = QV_TRY(data_sources.list_by_type(DataSourceType::WatchedFile));
  std::vector<std::string> directories;
  // Points into rows, which must therefore stay alive and unmodified while the statuses are
  // derived.
  std::map<std::string, const DataSourceRecord*> file_rows;
  for (const auto& row : rows) {
    if (!row.original_path) continue;
    if (row.is_directory) {
      directories.push_back(*row.original_path);
    } else {
      file_rows.emplace(*row.original_path, &row);
    }
  }
  CanonicalPaths canonical;
  std::vector<WatchedSourceListEntry> entries;
  for (const auto& row : rows) {
    if (!row.is_directory && row.original_path) {
      // A file below a watched directory gets no line of its own; its state shows in the
      // directory's status. Nested watched directories are still listed separately.
      const bool child = std::any_of(directories.begin(), directories.end(), [&](const std::string& directory) {
        return canonical.is_descendant(*row.original_path, directory);
      });
      if (child) continue;
    }
    // A row without a path fails the whole listing; the first pass merely left it out of the
    // lookup tables.
    const std::string original = QV_TRY(required_original_path(row));
    WatchedSourceListEntry entry;
    entry.source_id = row.source_id.as_str();
    entry.original_path = original;
    entry.title = row.title ? *row.title : title_of(fs::path(original), original);
    entry.last_checked_at = row.last_checked_at;
    entry.kind = row.is_directory ? WatchedSourceKind::Directory : WatchedSourceKind::File;
    if (row.is_directory) {
      auto status = derive_directory_status_with(original, file_rows, canonical);
      // A directory that cannot be walked becomes an Inaccessible line, so the other sources are
      // still listed.
      entry.status = status ? *status : WatchedSourceStatus::Inaccessible;
    } else {
      entry.status = derive_file_status(original, row.content_hash);
    }
    entries.push_back(std::move(entry));
  }
  // Directories come first, then titles by byte value, then paths: directory "zoo" precedes file
  // "a.md", and "B.md" precedes "a.md".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WatchedSourceListEntry& a, const WatchedSourceListEntry& b) {
                     const bool a_directory = a.kind == WatchedSourceKind::Directory;
                     const bool b_directory = b.kind == WatchedSourceKind::Directory;
                     if (a_directory != b_directory) return a_directory;
                     if (a.title != b.title) return a.title < b.title;
                     return a.original_path < b.original_path;
                   });
  return entries;
}

Result<void> unwatch(std::string_view source_id, const DataSourceRepository& data_sources) {
  const shared::Timestamp now = shared::system_clock().now();
  const auto row = QV_TRY(data_sources.find_by_id(shared::SourceId::from_string(std::string(source_id))));
  if (!row) return invalid(fmt::format("watched source '{}' does not exist", source_id));
  if (row->source_type != DataSourceType::WatchedFile) {
    return invalid(fmt::format("data source '{}' is not a watched source", source_id));
  }
  // Already unwatched counts as success, so repeating the call does no harm.
  if (!row->is_live()) return {};
  const std::string original = QV_TRY(required_original_path(*row));
  const auto live = QV_TRY(data_sources.list_by_type(DataSourceType::WatchedFile));
  CanonicalPaths canonical;
  std::vector<shared::SourceId> ids{row->source_id};
  // A file under a watched directory cannot be dropped alone; the directory has to be unwatched
  // instead.
  if (!row->is_directory) {
    for (const auto& other : live) {
      if (other.is_directory && other.original_path && canonical.is_descendant(original, *other.original_path)) {
        return invalid(fmt::format("watched source '{}' is managed by a watched directory", source_id));
      }
    }
  } else {
    // Takes every listed row below the directory, including nested watched directories. The
    // directory's own id is already in the list and is left out here.
    for (const auto& other : live) {
      if (other.source_id != row->source_id && other.original_path &&
          canonical.is_descendant(*other.original_path, original)) {
        ids.push_back(other.source_id);
      }
    }
  }
  // Ids are gathered before any row is marked, and all of them get the same deletion time.
  for (const auto& id : ids) QV_TRY(data_sources.mark_deleted_by_id(id, now));
  return {};
}

}  // namespace qv::ingest
