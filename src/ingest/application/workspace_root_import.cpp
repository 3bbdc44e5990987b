#include "ingest/application/workspace_root_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <vector>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/canonical_body.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/domain_error.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failed(std::string message) {
  return std::unexpected(shared::sanitize_infrastructure_message(message));
}

bool is_workspace_folder(const fs::path& relative) {
  for (const auto& component : relative) {
    const std::string text = component.string();
    if (text.empty() || text == "." || component.has_root_directory()) continue;
    return shared::equals_ignoring_case(text, ".git") || shared::equals_ignoring_case(text, "wiki") ||
           shared::equals_ignoring_case(text, ".system") || shared::equals_ignoring_case(text, "notes");
  }
  return false;
}

using shared::DomainError;
using shared::invalid;

// As deep below "notes" as the notes tree lists folders: a deeper file is not
// shown anywhere, and a folder nested without end must not exhaust the stack.
constexpr std::size_t kPlainNotesDepthLimit = 100;

// Walks a folder depth first, links never followed: each folder the caller
// enters (no deeper than the notes tree lists, so that a folder nested without
// end cannot exhaust the stack) and each regular file go to the caller.
std::expected<void, std::string> walk_workspace_folder(const fs::path& directory, std::size_t depth,
                                                       const std::function<bool(const fs::path&)>& enters,
                                                       const std::function<void(const fs::path&)>& take_file) {
  // The types come with the listing, so the walk makes no call per file; the
  // folders are entered once the listing is closed, so a deep tree holds one
  // directory open at a time. An entry gone meanwhile is passed over.
  std::vector<fs::path> folders;
  const auto listed = shared::list_directory(directory, [&](const shared::ListedEntry& entry) {
    if (entry.type == fs::file_type::directory) {
      folders.push_back(directory / entry.name);
    } else if (entry.type == fs::file_type::regular) {
      take_file(directory / entry.name);
    }
  });
  if (!listed) {
    return failed(fmt::format("failed to read workspace directory {}: {}", directory.string(),
                              shared::system_error_text(listed.error())));
  }
  for (const auto& folder : folders) {
    if (depth + 1 >= kPlainNotesDepthLimit || !enters(folder)) continue;
    if (auto done = walk_workspace_folder(folder, depth + 1, enters, take_file); !done) return done;
  }
  return {};
}

// Depth first below "notes": the Markdown files that are no note of this
// program. A file that cannot be read is left to the notes tree, which names it.
std::expected<void, std::string> collect_plain_notes_markdown(const fs::path& directory,
                                                              std::vector<fs::path>& candidates) {
  return walk_workspace_folder(
      directory, 0,
      [](const fs::path& folder) { return !shared::equals_ignoring_case(folder.filename().string(), ".git"); },
      [&](const fs::path& entry) {
        const std::string name = entry.filename().string();
        if (!shared::is_valid_utf8(name) || !shared::equals_ignoring_case(entry.extension().string(), ".md")) return;
        auto bytes = shared::read_file_bytes(entry, shared::SymlinkPolicy::Refuse);
        if (!bytes || !shared::is_valid_utf8(*bytes) || carries_note_front_matter(*bytes)) return;
        candidates.push_back(entry);
      });
}

std::string_view unquoted(std::string_view value) {
  value = shared::trim_white_space(value);
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

bool carries_note_front_matter(std::string_view input) {
  const std::string text = shared::normalize_line_breaks(input);
  if (!text.starts_with("---\n")) return false;
  for (std::size_t start = 4; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line == "---") return false;
    if (line.starts_with("type:")) {
      const std::string_view type = unquoted(line.substr(5));
      if (type == "journal_entry" || type == "imported_file" || type == "web_snapshot") return true;
    }
    start = end + 1;
  }
  return false;
}

shared::Result<shared::SourceId> import_notes_markdown_in_place(const fs::path& canonical,
                                                                const std::string& relative_path,
                                                                const ImportedFileRepository& files,
                                                                const DataSourceRepository& data_sources,
                                                                shared::Timestamp now) {
  std::string title = QV_TRY(imported_file_title(canonical));
  auto read = shared::read_file_bytes(canonical, shared::SymlinkPolicy::Refuse);
  if (!read) {
    return invalid(fmt::format("import file '{}' could not be read: {}", canonical.string(),
                               shared::system_error_text(read.error())));
  }
  const std::string bytes = std::move(*read);
  if (!shared::is_valid_utf8(bytes)) {
    return invalid(fmt::format("import file '{}' could not be read as UTF-8 text", canonical.string()));
  }
  // A note written there since the file was offered is never wrapped in
  // another note's front matter.
  if (carries_note_front_matter(bytes)) {
    return invalid(fmt::format("import file '{}' changed while it was imported", canonical.string()));
  }
  std::string original_path = shared::to_valid_utf8_lossy(canonical.string());
  auto existing =
      QV_TRY(data_sources.find_by_original_path_including_deleted(DataSourceType::ImportedFile, original_path));
  // The live row that names the path: the note whose file another program
  // wrote over. Its row is taken over, id and all, when no other row was
  // imported from this file and its kind allows; the note stays at its place
  // in the tree, its links and its open tab.
  const auto holder = QV_TRY(data_sources.find_by_file_path(relative_path));
  PipelinePolicy policy = PipelinePolicy::Normal;
  if (holder) {
    if ((existing && holder->source_id != existing->source_id) || !is_taken_over_by_in_place_import(*holder)) {
      return invalid(
          fmt::format("note '{}' already belongs to source '{}'", relative_path, holder->source_id.as_str()));
    }
    // The note keeps what the user knows it by and what it was set to do:
    // its title and its effective policy (a journal entry's inherited one
    // becomes its own), and an imported file the file it came from, so that
    // importing that file again still finds it.
    if (holder->title && !shared::trim_white_space(*holder->title).empty()) title = *holder->title;
    policy = holder->pipeline_policy;
    if (holder->source_type == DataSourceType::ImportedFile && holder->original_path) {
      original_path = *holder->original_path;
    }
    existing = holder;
    existing->source_type = DataSourceType::ImportedFile;
  }
  const shared::SourceId id = existing ? existing->source_id : shared::SourceId::new_random();
  const shared::Timestamp created_at = existing ? existing->created_at : now;
  const StoredImportedFile note =
      QV_TRY(StoredImportedFile::try_new(id, std::move(title), bytes, policy, original_path, created_at, now));
  auto record = QV_TRY(merge_imported_file_data_source_record(existing, note, relative_path));
  // What a failed record save leaves to undo once the lock is released (the
  // restore takes the lock itself).
  std::optional<DomainError> record_failure;
  QV_TRY(shared::with_workspace_mutation_lock([&]() -> shared::Result<void> {
    // The user's file is replaced only as it was read: an edit made since, or
    // a note written there meanwhile, is never lost under the front matter.
    const auto current = QV_TRY(files.read_bytes_at(relative_path));
    if (!current || *current != bytes) {
      return invalid(fmt::format("import file '{}' changed while it was imported", canonical.string()));
    }
    const NoteFileMetadata written = QV_TRY(files.save_at_unlocked(note, relative_path));
    record.file_path = written.file_path;
    // A row taken over is saved as an edit of the row read, so a change
    // another writer made to it since (an extraction's marks) is kept.
    shared::Result<void> saved = holder ? data_sources.save_edit(holder, record) : data_sources.save(record);
    if (!saved) record_failure = std::move(saved).error();
    return {};
  }));
  if (record_failure) {
    if (auto restored = files.restore_bytes_at(relative_path, bytes); !restored) {
      shared::report("imported file restore after failed save failed: {}", restored.error().display());
    }
    return std::unexpected(std::move(*record_failure));
  }
  return id;
}

shared::Result<shared::SourceId> import_note_file_in_place(const fs::path& workspace_root,
                                                           const shared::SourceId& source_id,
                                                           const ImportedFileRepository& files,
                                                           const DataSourceRepository& data_sources,
                                                           shared::Timestamp now) {
  const auto record = QV_TRY(data_sources.find_by_id(source_id));
  if (!record || !record->is_live() || !record->source_type.is_note_backed() || !record->file_path) {
    return invalid(fmt::format("note '{}' was not found", source_id.as_str()));
  }
  const std::string& file_path = *record->file_path;
  QV_TRY(shared::reject_symbolic_links_below(workspace_root, file_path));
  const fs::path resolved = QV_TRY(shared::resolve_notes_path(workspace_root, workspace_root / "notes", file_path,
                                                              shared::MarkdownFileRequirement::Required));
  return import_notes_markdown_in_place(resolved, file_path, files, data_sources, now);
}

std::expected<void, std::string> collect_workspace_root_markdown_candidates_from_dir(const fs::path& workspace_root,
                                                                                     const fs::path& directory,
                                                                                     std::vector<fs::path>& candidates,
                                                                                     std::size_t depth) {
  return walk_workspace_folder(
      directory, depth,
      [&](const fs::path& folder) { return !is_workspace_folder(folder.lexically_relative(workspace_root)); },
      [&](const fs::path& entry) {
        const std::string name = entry.filename().string();
        if (!shared::is_valid_utf8(name)) return;
        if (entry.parent_path() == workspace_root && shared::equals_ignoring_case(name, "schema.md")) return;
        if (shared::equals_ignoring_case(entry.extension().string(), ".md")) candidates.push_back(entry);
      });
}

std::expected<std::vector<fs::path>, std::string> collect_workspace_root_markdown_candidates(
    const fs::path& workspace_root) {
  std::vector<fs::path> candidates;
  if (auto done = collect_workspace_root_markdown_candidates_from_dir(workspace_root, workspace_root, candidates);
      !done) {
    return std::unexpected(done.error());
  }
  const fs::path notes = workspace_root / "notes";
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(notes, error))) {
    if (auto done = collect_plain_notes_markdown(notes, candidates); !done) return std::unexpected(done.error());
  }
  std::sort(candidates.begin(), candidates.end(), path_component_less);
  return candidates;
}

}  // namespace qv::ingest
