#pragma once

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ingest/domain/note_file_metadata.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_text.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/markdown_document.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

// What the three note repositories (imported files, journal entries, web
// snapshots) share: how a note path is resolved, checked, read and deleted, and
// what a write reports.
namespace qv::workspace::note_files {

// The note path resolved inside the workspace's notes directory; it must end with ".md".
shared::Result<std::filesystem::path> resolve(const std::filesystem::path& workspace_root, std::string_view file_path);

// The note file's own directory entry, once the path passed resolve: a write
// there replaces a symbolic link rather than its target, and a delete removes
// the link alone.
shared::Result<std::filesystem::path> entry(const std::filesystem::path& workspace_root, std::string_view file_path);

// resolve and entry together, each path resolved once.
shared::Result<shared::ResolvedEntry> resolve_entry(const std::filesystem::path& workspace_root,
                                                    std::string_view file_path);

// "notes/{id}.md", where a record is saved when no path is given.
std::string default_path(const shared::SourceId& id);

// Whether a regular file is at the note path.
shared::Result<bool> file_exists(const std::filesystem::path& workspace_root, std::string_view file_path);

// Removes the note file (a link, not what it points to); a missing file counts as removed. kind names the note
// in the failure message ("imported file", "web snapshot").
shared::Result<void> delete_at(const std::filesystem::path& workspace_root, std::string_view file_path,
                               std::string_view kind);

// The note's "type" key must name the expected kind.
shared::Result<void> expect_type(const Frontmatter& frontmatter, std::string_view expected_type);

// Renders the note and replaces the file at the entry path (see entry) with it.
shared::Result<void> write(const MarkdownFrontmatterCodec& codec, const AtomicWriter& writer,
                           const std::filesystem::path& resolved, const MarkdownDocument& document);

// Path as passed, and the SHA-256 and character count of the body.
shared::Result<ingest::NoteFileMetadata> markdown_file_metadata(std::string file_path, std::string_view body);

// Reads and parses the note at a resolved path; a read failure is handed back
// as it is so that each caller words it.
std::expected<MarkdownDocument, std::variant<shared::FileReadFailure, shared::DomainError>> read_document(
    const MarkdownFrontmatterCodec& codec, const std::filesystem::path& resolved);

// find_by_file_path of every note kind: nothing when no file is at the path,
// "failed to read {kind} {path}: {error}" for any other read failure, else the
// record that to_record builds from the document.
template <class Record, class ToRecord>
shared::Result<std::optional<Record>> find(const std::filesystem::path& workspace_root,
                                           const MarkdownFrontmatterCodec& codec, std::string_view file_path,
                                           std::string_view kind, ToRecord&& to_record) {
  const std::filesystem::path resolved = QV_TRY(resolve(workspace_root, file_path));
  auto document = read_document(codec, resolved);
  if (!document) {
    if (auto* parse_error = std::get_if<shared::DomainError>(&document.error())) return std::unexpected(*parse_error);
    const auto& read_failure = std::get<shared::FileReadFailure>(document.error());
    if (read_failure.not_found) return std::optional<Record>();
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to read {} {}: {}", kind, resolved.string(), read_failure.detail)));
  }
  Record record = QV_TRY(to_record(*document));
  return std::optional<Record>(std::move(record));
}

// Reads the file that a guard found at a resolved path; every read failure is
// "failed to read existing {kind} {path}: {error}".
template <class Record, class ToRecord>
shared::Result<Record> read_existing(const MarkdownFrontmatterCodec& codec, const std::filesystem::path& resolved,
                                     std::string_view kind, ToRecord&& to_record) {
  auto document = read_document(codec, resolved);
  if (!document) {
    if (auto* parse_error = std::get_if<shared::DomainError>(&document.error())) return std::unexpected(*parse_error);
    return std::unexpected(
        shared::DomainError::infrastructure(fmt::format("failed to read existing {} {}: {}", kind, resolved.string(),
                                                        std::get<shared::FileReadFailure>(document.error()).detail)));
  }
  return to_record(*document);
}

}  // namespace qv::workspace::note_files
