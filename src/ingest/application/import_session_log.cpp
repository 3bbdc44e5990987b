/*
 * Turns ".jsonl" session logs into notes, either one log or a whole directory tree. Each log takes
 * the same steps: read_session_log checks its name and text, the renderer makes the body, and
 * save_rendered_session_log finds or creates the source and places the note. A directory import
 * first resolves its paths, collects and sorts the logs, then renders them in batches and saves
 * each batch in order. Logs saved before a failure are not rolled back; a later import looks them
 * up by original path and updates them.
 */
#include "ingest/application/import_session_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

using shared::broken;

std::string lossy(const fs::path& path) {
  return shared::to_valid_utf8_lossy(path.string());
}

// Case-sensitive, unlike the import extensions: "x.JSONL" is a plain text file.
bool is_exact_jsonl(const fs::path& path) {
  return path.extension().string() == ".jsonl";
}

// Whether every component of ancestor starts descendant (equal paths included).
bool is_at_or_below(const fs::path& descendant, const fs::path& ancestor) {
  // Compares whole components instead of text, so /a/bc is not below /a/b although the strings
  // share a prefix.
  auto d = descendant.begin();
  for (auto a = ancestor.begin(); a != ancestor.end(); ++a, ++d) {
    if (a->empty() && std::next(a) == ancestor.end()) break;  // a trailing separator
    if (d == descendant.end() || *d != *a) return false;
  }
  return true;
}

Result<std::string> read_session_log_text(const fs::path& path) {
  auto bytes = shared::read_file_bytes(path);
  if (!bytes) {
    return invalid(fmt::format("session log file '{}' could not be read: {}", lossy(path),
                               shared::system_error_text(bytes.error())));
  }
  // Invalid bytes are refused here, not replaced as in messages, so the renderer only receives
  // valid UTF-8.
  if (!shared::is_valid_utf8(*bytes)) {
    return invalid(fmt::format("session log file '{}' could not be read as UTF-8 text", lossy(path)));
  }
  return std::move(*bytes);
}

// At most this many logs, or about this much of their text, are rendered in one run.
constexpr std::size_t kLogsPerRendererRun = 256;
// 64 shifted left by 20 is 67,108,864 bytes. The size is tested after a log is added, so a batch
// can exceed this by part of its last log.
constexpr std::size_t kBytesPerRendererRun = 64u << 20;

// A log read and named, waiting for its body.
struct ReadSessionLog {
  // The canonical path, which also becomes the source's original path when the note is saved.
  fs::path path;
  // The note path wanted; none leaves the choice to the placement rules.
  std::optional<std::string> target_path;
  std::string title;
  std::string raw_text;
};

Result<ReadSessionLog> read_session_log(const fs::path& canonical, std::optional<std::string> target_path) {
  std::string title = canonical.filename().string();
  // The name is checked before the file is read, so a log that cannot get a title costs no read.
  // The title keeps its extension, as in "run.jsonl".
  if (title.empty() || !shared::is_valid_utf8(title)) {
    return invalid(fmt::format("session log path '{}' does not have a valid file name", lossy(canonical)));
  }
  std::string raw_text = QV_TRY(read_session_log_text(canonical));
  return ReadSessionLog{canonical, std::move(target_path), std::move(title), std::move(raw_text)};
}

Result<shared::SourceId> save_rendered_session_log(ReadSessionLog read, std::string body,
                                                   const SessionLogImportPorts& ports, shared::Timestamp now,
                                                   PipelinePolicy policy) {
  const std::string original_path = lossy(read.path);
  // Deleted sources are searched too, so importing a removed log again takes up its old id and
  // creation time instead of starting a second source for the same file.
  auto existing =
      QV_TRY(ports.data_sources.find_by_original_path_including_deleted(DataSourceType::ImportedFile, original_path));
  const shared::SourceId id = existing ? existing->source_id : shared::SourceId::new_random();
  const shared::Timestamp created_at = existing ? existing->created_at : now;
  const StoredImportedFile note =
      QV_TRY(StoredImportedFile::try_new(id, std::move(read.title), body, policy, original_path, created_at, now));
  // existing is given away here, so id and created_at had to be taken from it beforehand. Only the
  // title was moved out of read, and its target path is still intact.
  QV_TRY(place_imported_note_and_save_record(note, std::move(existing), read.target_path, ports.files,
                                             ports.data_sources, "imported session log"));
  return id;
}

// Where a log below the directory goes: its path relative to base, under the
// target folder (or "notes") and base's own name, ".jsonl" becoming ".md".
Result<std::string> session_log_target(const fs::path& log, const fs::path& base_path, const std::string& base_name,
                                       const std::optional<std::string>& folder) {
  // Works on the text of the paths alone, so both must already be resolved the same way. With base
  // /h/.codex/sessions, the log /h/.codex/sessions/2024/a.jsonl gives 2024/a.jsonl and, without a
  // folder, the target notes/sessions/2024/a.md.
  const fs::path relative = log.lexically_relative(base_path);
  // An empty result means the paths have no common form, and a leading ".." means the log lies
  // outside base.
  if (relative.empty() || *relative.begin() == "..") {
    return broken(
        fmt::format("failed to derive session log path relative to '{}': {}", lossy(base_path), "prefix not found"));
  }
  std::vector<std::string> components;
  for (const auto& component : relative) {
    const std::string text = component.string();
    // A log equal to base would give "." and is refused here, so no such component reaches a note
    // path.
    if (text.empty() || text == "." || text == ".." || component.has_root_directory()) {
      return invalid(fmt::format("session log path '{}' contains unsupported path components", lossy(log)));
    }
    if (!shared::is_valid_utf8(text)) {
      return invalid(fmt::format("session log path '{}' is not valid utf-8", lossy(log)));
    }
    components.push_back(text);
  }
  // relative was not empty, so there is a last component. Only this one is renamed; a directory
  // called x.jsonl keeps its name.
  std::string& last = components.back();
  last = last.ends_with(".jsonl") ? last.substr(0, last.size() - 6) + ".md" : markdown_note_name(last);
  std::string target = folder ? *folder : std::string("notes");
  target += '/';
  target += base_name;
  for (const auto& component : components) {
    target += '/';
    target += component;
  }
  return target;
}

}  // namespace

Result<fs::path> canonical_directory_path_from_path(std::string_view path) {
  const fs::path expanded = QV_TRY(expand_home_path(shared::to_valid_utf8_lossy(path)));
  std::error_code error;
  // This check has to precede fs::canonical, which would replace the link by its target and hide
  // it. Only the last component is tested; links among the parents are simply resolved.
  const fs::file_status status = fs::symlink_status(expanded, error);
  if (error) {
    return broken(fmt::format("failed to inspect session log directory '{}': {}", lossy(expanded),
                              shared::system_error_text(error)));
  }
  if (fs::is_symlink(status)) {
    return invalid(fmt::format("session log directory '{}' must not be a symbolic link", lossy(expanded)));
  }
  if (!fs::is_directory(status)) {
    return invalid(fmt::format("session log path '{}' is not a directory", lossy(expanded)));
  }
  fs::path canonical = fs::canonical(expanded, error);
  if (error) {
    return broken(fmt::format("failed to resolve session log directory '{}': {}", lossy(expanded),
                              shared::system_error_text(error)));
  }
  return canonical;
}

// Appends to files depth first, in whatever order the system lists entries, so a caller that needs
// an order must sort. On failure, files may already hold part of the tree.
Result<void> collect_jsonl_files(const fs::path& directory, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return broken(fmt::format("failed to inspect session log directory '{}': {}", lossy(directory),
                              shared::system_error_text(error)));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    // Links are not followed: a linked log or directory matches neither branch below and is
    // skipped, which also keeps the recursion from running in circles.
    const fs::file_status status = entries->symlink_status(error);
    if (error) {
      return broken(fmt::format("failed to inspect session log directory entry '{}': {}", lossy(entry),
                                shared::system_error_text(error)));
    }
    if (fs::is_directory(status)) {
      QV_TRY(collect_jsonl_files(entry, files));
    } else if (fs::is_regular_file(status) && is_exact_jsonl(entry)) {
      files.push_back(entry);
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop with error
  // set; without this check a partly listed directory would pass as complete.
  if (error) {
    return broken(fmt::format("failed to inspect session log directory entry '{}': {}", lossy(directory),
                              shared::system_error_text(error)));
  }
  return {};
}

Result<shared::SourceId> import_session_log_file(std::string_view path, const SessionLogImportPorts& ports) {
  const shared::Timestamp now = shared::system_clock().now();
  const fs::path expanded = QV_TRY(expand_home_path(path));
  std::error_code error;
  // Resolving first means a link is accepted and its target's type and extension are the ones
  // tested.
  const fs::path canonical = fs::canonical(expanded, error);
  if (error) {
    return broken(fmt::format("failed to resolve session log file '{}': {}", path, shared::system_error_text(error)));
  }
  if (!fs::is_regular_file(canonical, error)) {
    return invalid(fmt::format("session log path '{}' is not a file", lossy(canonical)));
  }
  const std::string extension = canonical.extension().string();
  if (extension != ".jsonl" || !shared::is_valid_utf8(extension)) {
    return invalid(fmt::format("session log file '{}' must end with '.jsonl'", lossy(canonical)));
  }
  return import_session_log_file_at_path_inner(canonical, std::nullopt, ports, now, PipelinePolicy::Normal);
}

// The directory is passed as both base and directory, so notes are grouped under its own name. No
// target folder is given, which means they go below "notes".
Result<std::vector<shared::SourceId>> import_session_log_directory(std::string_view path,
                                                                   const SessionLogImportPorts& ports) {
  const shared::Timestamp now = shared::system_clock().now();
  const fs::path canonical = QV_TRY(canonical_directory_path_from_path(path));
  const std::string text = canonical.string();
  return import_session_log_directory_from_base_at_with_pipeline_policy(text, text, std::nullopt, ports, now,
                                                                        PipelinePolicy::Normal);
}

// base shapes the note paths while directory limits what is scanned. With base /h/.codex/sessions
// and directory /h/.codex/sessions/2024, a.jsonl still asks for notes/sessions/2024/a.md, the same
// path as when all of base is imported.
Result<std::vector<shared::SourceId>> import_session_log_directory_from_base_at_with_pipeline_policy(
    std::string_view base, std::string_view directory, const std::optional<std::string>& target_folder,
    const SessionLogImportPorts& ports, shared::Timestamp now, PipelinePolicy policy) {
  const fs::path base_path = QV_TRY(canonical_directory_path_from_path(base));
  const fs::path directory_path = QV_TRY(canonical_directory_path_from_path(directory));
  std::optional<std::string> folder;
  // Normalized before the scan, so a bad folder fails before any log is read or saved.
  if (target_folder) folder = QV_TRY(normalize_import_target_folder_path(*target_folder));
  if (!is_at_or_below(directory_path, base_path)) {
    return invalid(
        fmt::format("session log directory '{}' is not under '{}'", lossy(directory_path), lossy(base_path)));
  }
  const std::string directory_name = directory_path.filename().string();
  if (!shared::is_valid_utf8(directory_name)) {
    return invalid(fmt::format("session log directory '{}' does not have a valid name", lossy(directory_path)));
  }
  const std::string base_name = base_path.filename().string();

  std::vector<fs::path> logs;
  QV_TRY(collect_jsonl_files(directory_path, logs));
  if (logs.empty()) {
    return invalid(
        fmt::format("session log directory '{}' does not contain any '.jsonl' files", lossy(directory_path)));
  }
  // Listing order is not defined by the system, so sorting fixes the order of the returned ids and
  // decides which logs are already saved when a later one fails.
  std::sort(logs.begin(), logs.end(), path_component_less);

  // The logs are rendered in runs of many (one interpreter for all of them
  // with the carried script) and saved in order after each run.
  std::vector<shared::SourceId> ids;
  ids.reserve(logs.size());
  std::vector<ReadSessionLog> batch;
  std::size_t batch_bytes = 0;
  // Renders the whole batch before saving any of it. Bodies are matched to logs by index, so
  // render_all must return one body for each log in the order given. When a save fails, earlier
  // logs of the batch stay saved and the rest are not attempted.
  const auto save_batch = [&]() -> Result<void> {
    std::vector<SessionLogRenderer::Log> to_render;
    to_render.reserve(batch.size());
    for (const auto& read : batch) to_render.push_back({read.path, read.raw_text});
    auto bodies = ports.renderer.render_all(to_render);
    for (std::size_t index = 0; index < batch.size(); ++index) {
      ids.push_back(
          QV_TRY(save_rendered_session_log(std::move(batch[index]), std::move(bodies[index]), ports, now, policy)));
    }
    batch.clear();
    batch_bytes = 0;
    return {};
  };
  for (const auto& log : logs) {
    auto target = session_log_target(log, base_path, base_name, folder);
    // A target failure is turned into a read failure, so both go through the same branch, which
    // first saves the waiting logs. If that save fails as well, its error is returned instead of
    // this one.
    auto read = target ? read_session_log(log, std::move(*target))
                       : Result<ReadSessionLog>(std::unexpected(std::move(target).error()));
    if (!read) {
      // The logs before this one stay imported.
      QV_TRY(save_batch());
      return std::unexpected(std::move(read).error());
    }
    batch_bytes += read->raw_text.size();
    batch.push_back(std::move(*read));
    // With 300 small logs, the first 256 are rendered and saved here and the other 44 after the
    // loop.
    if (batch.size() >= kLogsPerRendererRun || batch_bytes >= kBytesPerRendererRun) QV_TRY(save_batch());
  }
  // With exactly 256 small logs the batch is already empty here, so render_all must accept an
  // empty list.
  QV_TRY(save_batch());
  return ids;
}

// canonical must be the resolved path: it becomes the key for finding an existing source, and
// another spelling of it would miss that source and create a second one.
Result<shared::SourceId> import_session_log_file_at_path_inner(const fs::path& canonical,
                                                               const std::optional<std::string>& target_path,
                                                               const SessionLogImportPorts& ports,
                                                               shared::Timestamp now, PipelinePolicy policy) {
  auto read = QV_TRY(read_session_log(canonical, target_path));
  // Rendering has to come before the next line, which moves the text away.
  std::string body = ports.renderer.render(read.path, read.raw_text);
  return save_rendered_session_log(std::move(read), std::move(body), ports, now, policy);
}

}  // namespace qv::ingest
