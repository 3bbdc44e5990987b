/*
 * Sorts a chosen path into one of four kinds and hands it to the import for that kind.
 * detect_import_target only inspects the file system: it tells links, regular files and
 * directories apart, then uses the extension or the surrounding directory names to separate
 * session logs from ordinary content. import_selected_target_at_with_pipeline_policy calls it
 * first and switches on the result, so no import starts for a path that cannot be classified. The
 * session log imports work from the path stored in the kind, while the two plain imports receive
 * the caller's text again.
 */
#include "ingest/application/import_selected_target.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

// For message text only; file access keeps the original path, since replaced bytes would name a
// different file.
std::string lossy(const fs::path& path) {
  return shared::to_valid_utf8_lossy(path.string());
}

}  // namespace

std::string_view ImportTargetKind::as_str() const noexcept {
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::Directory:
      return "directory";
    case Kind::SessionLogFile:
      return "session_log_file";
    case Kind::SessionLogDirectory:
      return "session_log_directory";
  }
  return "file";
}

// A file named just ".jsonl" has no extension for std::filesystem, so it does not count.
bool is_jsonl_path(const fs::path& path) {
  return path.extension().string() == ".jsonl";
}

bool is_explicit_session_log_directory(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string parent = path.parent_path().filename().string();
  if (!shared::is_valid_utf8(name) || !shared::is_valid_utf8(parent)) return false;
  return (name == "sessions" && parent == ".codex") || (name == "projects" && parent == ".claude");
}

// Climbs from the path towards the root, so /h/.codex/sessions/2024/05 matches at its second
// ancestor. A trailing separator gives an empty file name at the first step and is gone at the
// next, so /h/.codex/sessions/ matches too.
bool is_explicit_or_nested_session_log_directory(const fs::path& path) {
  for (fs::path current = path; !current.empty(); current = current.parent_path()) {
    if (is_explicit_session_log_directory(current)) return true;
    // The parent of a root is the root itself, so without this stop an absolute path with no match
    // would loop forever.
    if (current == current.parent_path()) break;
  }
  return false;
}

Result<ImportTargetKind> detect_import_target(std::string_view path) {
  const fs::path expanded = QV_TRY(expand_home_path(path));
  const std::string shown = lossy(expanded);
  const auto unsupported = [&] {
    return invalid(fmt::format("import path '{}' is not a supported file or directory", shown));
  };
  std::error_code error;
  // Looks at the entry itself without following it, because links to directories are classified by
  // a different path than real directories.
  const fs::file_status own = fs::symlink_status(expanded, error);
  if (error) {
    return invalid(fmt::format("import path '{}' could not be inspected: {}", shown, shared::system_error_text(error)));
  }
  if (fs::is_symlink(own)) {
    const fs::file_status target = fs::status(expanded, error);
    if (error) {
      return invalid(
          fmt::format("import path '{}' could not be inspected: {}", shown, shared::system_error_text(error)));
    }
    const fs::path canonical = fs::canonical(expanded, error);
    if (error) {
      return invalid(
          fmt::format("import path '{}' could not be resolved: {}", shown, shared::system_error_text(error)));
    }
    if (fs::is_regular_file(target)) {
      // The target's extension counts, so a link log.txt pointing to run.jsonl is a session log
      // and carries the canonical path of run.jsonl.
      if (is_jsonl_path(canonical)) return ImportTargetKind{ImportTargetKind::Kind::SessionLogFile, canonical};
      return ImportTargetKind{ImportTargetKind::Kind::File, {}};
    }
    if (fs::is_directory(target)) {
      // The link's own place decides, not where it points.
      if (is_explicit_or_nested_session_log_directory(expanded)) {
        return ImportTargetKind{ImportTargetKind::Kind::SessionLogDirectory, expanded};
      }
      return ImportTargetKind{ImportTargetKind::Kind::Directory, {}};
    }
    return unsupported();
  }
  if (fs::is_regular_file(own)) {
    const fs::path canonical = fs::canonical(expanded, error);
    if (error) {
      return invalid(
          fmt::format("import file '{}' could not be resolved: {}", shown, shared::system_error_text(error)));
    }
    if (is_jsonl_path(canonical)) return ImportTargetKind{ImportTargetKind::Kind::SessionLogFile, canonical};
    return ImportTargetKind{ImportTargetKind::Kind::File, {}};
  }
  if (fs::is_directory(own)) {
    const fs::path canonical = fs::canonical(expanded, error);
    if (error) {
      return invalid(
          fmt::format("import directory '{}' could not be resolved: {}", shown, shared::system_error_text(error)));
    }
    // A real directory is judged by its resolved place, so one reached through a linked parent is
    // matched by the names the parent points to.
    if (is_explicit_or_nested_session_log_directory(canonical)) {
      return ImportTargetKind{ImportTargetKind::Kind::SessionLogDirectory, canonical};
    }
    return ImportTargetKind{ImportTargetKind::Kind::Directory, {}};
  }
  // Left over are entries such as sockets, pipes and devices.
  return unsupported();
}

// A failure returns no outcome, even when a session log directory import had already saved some
// logs. now reaches only the session log imports; the two plain ones take no timestamp.
Result<ImportSelectedTargetOutcome> import_selected_target_at_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const SessionLogImportPorts& ports,
    shared::Timestamp now, PipelinePolicy policy) {
  ImportTargetKind kind = QV_TRY(detect_import_target(path));
  ImportSelectedTargetOutcome outcome{{}, kind, {}};
  switch (kind.kind) {
    case ImportTargetKind::Kind::File:
      outcome.imported_source_ids.push_back(QV_TRY(
          import_file_to_folder_with_pipeline_policy(path, target_folder, ports.files, ports.data_sources, policy)));
      break;
    case ImportTargetKind::Kind::Directory: {
      DirectoryImportOutcome imported = QV_TRY(import_directory_to_folder_with_pipeline_policy(
          path, target_folder, ports.files, ports.data_sources, policy));
      outcome.imported_source_ids = std::move(imported.imported_source_ids);
      outcome.skipped_files = std::move(imported.skipped_files);
      break;
    }
    case ImportTargetKind::Kind::SessionLogFile: {
      // Stays empty without a target folder, which lets the placement pick the existing note's
      // path or the default.
      std::optional<std::string> target_path;
      if (target_folder) {
        const std::string folder = QV_TRY(normalize_import_target_folder_path(*target_folder));
        const std::string name = kind.path.filename().string();
        if (!shared::is_valid_utf8(name)) {
          return invalid(fmt::format("session log file '{}' does not have a valid name", lossy(kind.path)));
        }
        // Cuts the six characters of ".jsonl": with the folder notes/logs, run.jsonl asks for
        // notes/logs/run.md.
        const std::string note_name =
            name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) + ".md" : markdown_note_name(name);
        target_path = folder + "/" + note_name;
      }
      outcome.imported_source_ids.push_back(
          QV_TRY(import_session_log_file_at_path_inner(kind.path, target_path, ports, now, policy)));
      break;
    }
    case ImportTargetKind::Kind::SessionLogDirectory: {
      // The directory serves as its own base, so its name becomes a folder: without a target
      // folder, sessions/2024/a.jsonl asks for notes/sessions/2024/a.md.
      const std::string directory = kind.path.string();
      outcome.imported_source_ids = QV_TRY(import_session_log_directory_from_base_at_with_pipeline_policy(
          directory, directory, target_folder, ports, now, policy));
      break;
    }
  }
  return outcome;
}

}  // namespace qv::ingest
