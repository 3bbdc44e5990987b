#include "sync/application/startup_reconciliation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "ingest/domain/data_source_merge.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "sync/domain/watched_paths.hpp"

namespace qv::sync {

namespace {

using ingest::DataSourceRecord;
using knowledge::ConceptMetadataRecord;
using shared::DomainError;
using shared::Result;

}  // namespace

// ---------------------------------------------------------------------------
// The snapshot.

namespace {

template <class Entry>
std::vector<Entry> sorted_by_path(std::vector<Entry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.file_path < b.file_path; });
  return entries;
}

// The modification time and size a stat call reports; a time before the
// epoch counts as zero.
StartupReconciliationFingerprint fingerprint_of(const struct stat& info) {
  StartupReconciliationFingerprint fingerprint;
  if (info.st_mtim.tv_sec >= 0) {
    fingerprint.modified_at_unix_ns = static_cast<FingerprintNanos>(info.st_mtim.tv_sec) * 1'000'000'000u +
                                      static_cast<FingerprintNanos>(info.st_mtim.tv_nsec);
  }
  fingerprint.byte_len = static_cast<std::uint64_t>(info.st_size);
  return fingerprint;
}

}  // namespace

Result<StartupReconciliationFingerprint> fingerprint_for_path(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to read metadata for {}: {}", path.string(), shared::system_error_text(error))));
  }
  return fingerprint_of(info);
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

StartupReconciliationSnapshot build_startup_reconciliation_snapshot(const StartupNoteSnapshotSection& notes,
                                                                    const StartupConceptSnapshotSection& concepts) {
  StartupReconciliationSnapshot snapshot;
  snapshot.note_entries = sorted_by_path(notes.entries);
  snapshot.concept_entries = sorted_by_path(concepts.entries);
  snapshot.invalid_note_paths.assign(notes.invalid_paths.begin(), notes.invalid_paths.end());
  snapshot.invalid_concept_paths.assign(concepts.invalid_paths.begin(), concepts.invalid_paths.end());
  return snapshot;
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
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return DirectoryIdentity{info.st_dev, info.st_ino};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info{};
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

// A file's fingerprint from the metadata of a name in an open directory,
// which spares the lookup of the whole path once per note.
Result<StartupReconciliationFingerprint> fingerprint_at(int directory_fd, const std::string& name,
                                                        const std::filesystem::path& directory) {
  struct stat info{};
  if (::fstatat(directory_fd, name.c_str(), &info, 0) != 0) {
    const int error = errno;
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "failed to read metadata for {}: {}", (directory / name).string(), shared::system_error_text(error))));
  }
  return fingerprint_of(info);
}

// Whether a file name has the extension ".md" as a path would read it: a
// name that is only ".md" is a hidden file without one.
bool is_markdown_file_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md");
}

// One stderr line for what the walk leaves out, so that a start never stops
// for an entry it cannot take in and the user learns why a file is not listed.
void report_skipped(const std::filesystem::path& path, const std::filesystem::path& workspace_root,
                    std::string_view reason) {
  const std::string shown = relative_path_string(path, workspace_root).value_or(path.string());
  shared::report("startup reconciliation skipped {}: {}", shared::to_valid_utf8_lossy(shown), reason);
}

// `relative` is the directory's workspace-relative path text; an entry's is
// that and its name, which is valid UTF-8 by then.
Result<void> collect_below(const std::filesystem::path& directory, const std::string& relative,
                           const std::filesystem::path& workspace_root, std::vector<DiscoveredMarkdownFile>& files,
                           std::vector<UnreadableMarkdownFile>& unreadable, VisitedDirectories& visited) {
  // A directory that cannot be read is skipped, and the rows of the notes it
  // holds stay as they are until it can be read again.
  const auto skip_directory = [&](const DomainError& error) {
    unreadable.push_back(UnreadableMarkdownFile{relative + "/", error});
  };
  // The listing tells a plain file from the rest, which spares a metadata
  // query per entry; the entries are looked at once it is closed, so a deep
  // tree holds one directory open at a time. Links are never followed.
  struct Listed {
    std::string name;
    std::filesystem::file_type type;
    std::error_code error;
  };
  std::vector<Listed> listed;
  const auto read = shared::list_directory(directory, [&](const shared::ListedEntry& entry) {
    listed.push_back({std::string(entry.name), entry.type, entry.error});
  });
  if (!read && listed.empty()) {
    skip_directory(DomainError::infrastructure(
        fmt::format("failed to read directory {}: {}", directory.string(), shared::system_error_text(read.error()))));
    return {};
  }
  // The notes' metadata is read relative to the directory, opened once.
  struct DirectoryFd {
    int fd;
    ~DirectoryFd() {
      if (fd >= 0) ::close(fd);
    }
  } const directory_fd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (const auto& [name, type, type_error] : listed) {
    if (type_error) {
      report_skipped(directory / name, workspace_root,
                     "its type cannot be read: " + shared::system_error_text(type_error));
    } else if (type == std::filesystem::file_type::regular && workspace::is_writer_temporary_file_name(name)) {
      // What a write killed half-way left behind; no write runs yet.
      std::error_code ignored;
      std::filesystem::remove(directory / name, ignored);
    } else if (!shared::is_valid_utf8(name)) {
      report_skipped(directory / name, workspace_root, "its name is not valid UTF-8");
    } else if (type == std::filesystem::file_type::symlink) {
      report_skipped(directory / name, workspace_root, "symbolic links are left alone");
    } else if (type == std::filesystem::file_type::directory) {
      // Every directory walked is remembered, so none is listed twice.
      const std::filesystem::path path = directory / name;
      const auto identity = directory_identity(path);
      if (identity && visited.insert(*identity).second) {
        QV_TRY(collect_below(path, relative + "/" + name, workspace_root, files, unreadable, visited));
      }
    } else if (is_markdown_file_name(name)) {
      if (type != std::filesystem::file_type::regular) {
        report_skipped(directory / name, workspace_root, "not a regular file");
        continue;
      }
      auto fingerprint = directory_fd.fd >= 0 ? fingerprint_at(directory_fd.fd, name, directory)
                                              : fingerprint_for_path(directory / name);
      if (!fingerprint) {
        unreadable.push_back(UnreadableMarkdownFile{relative + "/" + name, std::move(fingerprint.error())});
      } else {
        files.push_back(DiscoveredMarkdownFile{relative + "/" + name, *fingerprint});
      }
    }
  }
  // A listing cut short by a read error keeps what it took; the rest of the
  // directory is skipped as one that cannot be read.
  if (!read) {
    skip_directory(DomainError::infrastructure(fmt::format(
        "failed to read directory entry under {}: {}", directory.string(), shared::system_error_text(read.error()))));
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
DataSourceRecord remembered_note_candidate(const DataSourceRecord* existing, const DataSourceRecord& remembered) {
  DataSourceRecord candidate = remembered;
  if (existing == nullptr || existing->source_type != remembered.source_type) return candidate;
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
    // The files and the rows stay put for the whole step; the sets and maps
    // below point into them rather than hold copies.
    discovered_.reserve(files.size());
    for (const DiscoveredMarkdownFile& file : files) discovered_.insert(file.relative_path);
    stored_ = QV_TRY(ports_.data_sources.list_note_backed());
    by_id_.reserve(stored_.size());
    by_path_.reserve(stored_.size());
    kept_.reserve(stored_.size());
    claimed_.reserve(files.size());
    section_.entries.reserve(files.size());
    for (const DataSourceRecord& row : stored_) {
      by_id_.emplace(row.source_id, &row);
      if (row.file_path) by_path_[*row.file_path].push_back(&row);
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
      for (const DataSourceRecord* row : rows->second) kept_.insert(row->source_id);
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
  const DataSourceRecord* stored_row(const shared::SourceId& id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
  }
  // Whether another existing file holds the id: one taken in earlier in this
  // run, or the file the id's row names, which is still there.
  bool held_elsewhere(const shared::SourceId& id, const std::string& path) const {
    if (const auto claim = claimed_.find(id); claim != claimed_.end() && claim->second != path) return true;
    const auto row = by_id_.find(id);
    return row != by_id_.end() && row->second->file_path && *row->second->file_path != path &&
           discovered_.contains(*row->second->file_path);
  }
  void accept(std::string path, StartupReconciliationFingerprint fingerprint, DataSourceRecord record) {
    kept_.insert(record.source_id);
    claimed_.emplace(record.source_id, path);
    section_.entries.push_back(StartupReconciledNoteEntry{std::move(path), fingerprint, std::move(record)});
  }

  Result<void> trust(const StartupReconciledNoteEntry& entry) {
    const DataSourceRecord* existing = stored_row(entry.record.source_id);
    if (collides(entry.file_path, entry.record.source_id)) return {};
    DataSourceRecord candidate =
        QV_TRY(resolve_effective_note_policy(remembered_note_candidate(existing, entry.record), folder_policies_));
    classify_note_change(existing, candidate, report_);
    if (existing == nullptr || *existing != candidate) QV_TRY(ports_.data_sources.save(candidate));
    accept(entry.file_path, entry.fingerprint, std::move(candidate));
    return {};
  }

  Result<void> parse(const DiscoveredMarkdownFile& file) {
    const std::string& path = file.relative_path;
    auto parsed = parse_note_source(layout_, ports_.codec, ports_.journal_entries, ports_.imported_files,
                                    ports_.web_snapshots, path);
    if (parsed && (held_elsewhere(parsed->source_id(), path) ||
                   QV_TRY(copies_another_note_source(layout_, *parsed, ports_.data_sources, path)))) {
      parsed = give_copied_note_a_new_id(layout_, ports_, path);
    }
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
    classify_note_change(existing->has_value() ? &**existing : nullptr, record, report_);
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
      QV_TRY(ports_.data_sources.mark_deleted_by_id(row.source_id, shared::system_clock().now()));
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
  std::unordered_set<std::string_view> discovered_;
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
        report_skipped(
            path, layout_.root(),
            type == std::filesystem::file_type::symlink ? "symbolic links are left alone" : "not a regular file");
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
      QV_TRY(ports_.concept_metadata.mark_deleted_by_id(row.concept_id, shared::system_clock().now()));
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
  const std::string relative = QV_TRY(relative_path_string(directory, workspace_root));
  return collect_below(directory, relative, workspace_root, files, unreadable, visited);
}

std::optional<DataSourceRecord> find_note_path_collision(std::string_view file_path, const shared::SourceId& source_id,
                                                         const DataSourceRecordsByPath& rows_by_path) {
  const auto rows = rows_by_path.find(file_path);
  if (rows == rows_by_path.end()) return std::nullopt;
  for (const DataSourceRecord* row : rows->second) {
    if (row->source_id != source_id) return *row;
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

void remove_startup_leftover_temporaries(const workspace::WorkspaceLayout& layout,
                                         const workspace::AtomicWriter& writer) {
  for (const auto& directory : {layout.root(), layout.system_dir(), layout.wiki_archive_dir()}) {
    writer.remove_leftover_temporaries(directory);
  }
}

Result<StartupReconciliationReport> reconcile_workspace_startup(const workspace::WorkspaceLayout& layout,
                                                                const StartupReconciliationPorts& ports,
                                                                const StartupSnapshotStore& snapshots) {
  remove_startup_leftover_temporaries(layout, ports.writer);
  return reconcile_workspace_startup_trees(layout, ports, snapshots);
}

Result<StartupReconciliationReport> reconcile_workspace_startup_trees(const workspace::WorkspaceLayout& layout,
                                                                      const StartupReconciliationPorts& ports,
                                                                      const StartupSnapshotStore& snapshots) {
  const std::optional<StartupReconciliationSnapshot> stored = snapshots.read();
  const StartupReconciliationSnapshot previous = stored.value_or(StartupReconciliationSnapshot{});
  StartupReconciliationReport report;
  const StartupNoteSnapshotSection notes = QV_TRY(reconcile_note_sources(layout, previous, ports, report));
  const StartupConceptSnapshotSection concepts = QV_TRY(reconcile_concept_sources(layout, previous, ports, report));
  // A file that already says what this run found is left as it is: rendering
  // and syncing it is most of the cost of an ordinary start.
  StartupReconciliationSnapshot next = build_startup_reconciliation_snapshot(notes, concepts);
  if (!stored || *stored != next) snapshots.write(next);
  report.sort();
  return report;
}

}  // namespace qv::sync
