/*
 * Holds the steps shared by the note repositories: turning a note path into a location inside the
 * notes directory, then checking, reading, writing or deleting there. Callers pick between two
 * locations, the resolved file for reading and the directory entry for changing what is under the
 * name. Writes also register with the recent write tracker, so the order of write first, register
 * second matters.
 */
#include "workspace/infrastructure/markdown_note_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/contained_paths.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/domain/frontmatter_fields.hpp"
#include "workspace/infrastructure/recent_write_tracker.hpp"

namespace qv::workspace::note_files {

using shared::system_error_text;

namespace fs = std::filesystem;

// The path is taken with the workspace root as base and the notes directory as limit, so it
// carries the "notes/" prefix that default_path also produces.
shared::Result<fs::path> resolve(const fs::path& workspace_root, std::string_view file_path) {
  return shared::resolve_notes_path(workspace_root, workspace_root / "notes", file_path,
                                    shared::MarkdownFileRequirement::Required);
}

shared::Result<fs::path> entry(const fs::path& workspace_root, std::string_view file_path) {
  shared::ResolvedEntry resolved = QV_TRY(resolve_entry(workspace_root, file_path));
  return std::move(resolved.entry);
}

shared::Result<shared::ResolvedEntry> resolve_entry(const fs::path& workspace_root, std::string_view file_path) {
  return shared::resolve_notes_entry(workspace_root, workspace_root / "notes", file_path,
                                     shared::MarkdownFileRequirement::Required);
}

// An id of "abc" gives "notes/abc.md"; the result still has to pass resolve before use.
std::string default_path(const shared::SourceId& id) {
  return fmt::format("notes/{}.md", id.as_str());
}

shared::Result<bool> file_exists(const fs::path& workspace_root, std::string_view file_path) {
  const fs::path resolved = QV_TRY(resolve(workspace_root, file_path));
  return shared::regular_file_exists(resolved);
}

shared::Result<void> delete_at(const fs::path& workspace_root, std::string_view file_path, std::string_view kind) {
  const fs::path resolved = QV_TRY(entry(workspace_root, file_path));
  // ENOENT is accepted, so repeating a delete succeeds and a file that vanished beforehand is no
  // error.
  if (::unlink(resolved.c_str()) != 0 && errno != ENOENT) {
    // Saved before the message is built, since allocation and formatting may change errno.
    const int code = errno;
    return std::unexpected(shared::DomainError::infrastructure(
        fmt::format("failed to delete {} {}: {}", kind, resolved.string(), system_error_text(code))));
  }
  return {};
}

// A missing "type" key fails in required_string; a present one must match exactly, including case.
shared::Result<void> expect_type(const Frontmatter& frontmatter, std::string_view expected_type) {
  const std::string found = QV_TRY(required_string(frontmatter, "type"));
  if (found != expected_type) {
    return std::unexpected(
        shared::DomainError::validation(fmt::format("expected frontmatter type '{}', got '{}'", expected_type, found)));
  }
  return {};
}

shared::Result<void> write(const MarkdownFrontmatterCodec& codec, const AtomicWriter& writer, const fs::path& resolved,
                           const MarkdownDocument& document) {
  // Rendering comes first so that a document the codec rejects leaves the existing file as it was.
  const std::string text = QV_TRY(codec.render(document));
  QV_TRY(writer.write_bytes(resolved, text));
  // The watcher reports this write like any other; the reconciler skips it
  // while the note still holds these bytes.
  workspace::register_recent_write(resolved, text);
  return {};
}

// Hash and count cover the body alone, so a note whose frontmatter changes, say by a new
// updated_at, keeps both values. The count is in Unicode scalar values, not bytes: a precomposed
// "é" counts as 1 although UTF-8 stores it in 2 bytes.
shared::Result<ingest::NoteFileMetadata> markdown_file_metadata(std::string file_path, std::string_view body) {
  std::string hash = QV_TRY(shared::sha256_hex(body));
  return ingest::NoteFileMetadata{std::move(file_path), std::move(hash), shared::count_scalar_values(body)};
}

// The error variant keeps the two failures apart: find needs the read failure's not_found flag to
// answer "no such note", while a parse error is passed on unchanged.
std::expected<MarkdownDocument, std::variant<shared::FileReadFailure, shared::DomainError>> read_document(
    const MarkdownFrontmatterCodec& codec, const fs::path& resolved) {
  auto text = shared::read_text_file(resolved);
  if (!text) return std::unexpected(std::move(text).error());
  auto document = codec.parse(*text);
  if (!document) return std::unexpected(std::move(document).error());
  return std::move(*document);
}

}  // namespace qv::workspace::note_files
