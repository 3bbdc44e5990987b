#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_session_log.hpp"
#include "shared/domain/result.hpp"

namespace qv::ingest {

// What a path chosen in the one import dialog is.
struct ImportTargetKind {
  enum class Kind { File, Directory, SessionLogFile, SessionLogDirectory };
  Kind kind = Kind::File;
  // The canonical log for SessionLogFile, the directory for SessionLogDirectory.
  std::filesystem::path path;

  // "file", "directory", "session_log_file", "session_log_directory".
  std::string_view as_str() const noexcept;
  friend bool operator==(const ImportTargetKind&, const ImportTargetKind&) = default;
};

struct ImportSelectedTargetOutcome {
  std::vector<shared::SourceId> imported_source_ids;
  ImportTargetKind detected_kind;
  // The files a directory import left out, in path order; empty otherwise.
  std::vector<SkippedImportFile> skipped_files;
};

// The extension is exactly "jsonl" (case-sensitive).
bool is_jsonl_path(const std::filesystem::path& path);
// ".codex/sessions" or ".claude/projects", by exact names.
bool is_explicit_session_log_directory(const std::filesystem::path& path);
// The path or one of its ancestors is such a directory.
bool is_explicit_or_nested_session_log_directory(const std::filesystem::path& path);

// Tells a chosen path apart; every failure is a validation error.
shared::Result<ImportTargetKind> detect_import_target(std::string_view path);

// Detects the chosen path and hands it to the matching import.
shared::Result<ImportSelectedTargetOutcome> import_selected_target_at_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const SessionLogImportPorts& ports,
    shared::Timestamp now, PipelinePolicy policy);

}  // namespace qv::ingest
