/*
 * Loads and saves the policy text of a workspace. Each way of reading it goes through
 * load_workspace_schema_text, so the schema source and the editor document get the same text and
 * the same failures. A save normalises the body, checks its size, writes it and then loads the
 * document again through that path.
 */
#include "workspace/application/workspace_schema_document.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/domain/workspace_registry.hpp"
#include "workspace/domain/workspace_schema.hpp"

namespace qv::workspace {

using shared::kInvalidUtf8Text;
using shared::read_file_bytes;
using shared::system_error_text;

namespace {

std::unexpected<shared::DomainError> read_failure(const std::filesystem::path& path, const std::string& reason) {
  return std::unexpected(shared::DomainError::infrastructure(
      fmt::format("failed to read workspace schema {}: {}", display_path(path), reason)));
}

// ENOTDIR counts as well: when a parent in the path is not a directory, nothing can exist below
// it.
bool means_absent(const std::error_code& error) {
  return error.value() == ENOENT || error.value() == ENOTDIR;
}

}  // namespace

shared::Result<std::optional<std::string>> load_workspace_schema_text(const WorkspaceLayout& layout) {
  for (const auto& path : {layout.schema_file(), layout.legacy_schema_file()}) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
      // Only absence leads on to the legacy file. An unreadable SCHEMA.md ends the load, since
      // older text would otherwise silently take its place.
      if (means_absent(bytes.error())) continue;
      return read_failure(path, system_error_text(bytes.error()));
    }
    if (!shared::is_valid_utf8(*bytes)) return read_failure(path, kInvalidUtf8Text);
    // An empty file still counts as found: it yields "" and hides the legacy file.
    return std::optional<std::string>(std::move(*bytes));
  }
  return std::optional<std::string>();
}

shared::Result<std::optional<std::string>> FileWorkspaceSchemaSource::load_text(const WorkspaceLayout& layout) const {
  return load_workspace_schema_text(layout);
}

shared::Result<WorkspaceSchemaDocument> load_workspace_schema_document(const WorkspaceLayout& layout) {
  auto text = QV_TRY(load_workspace_schema_text(layout));
  WorkspaceSchemaDocument document;
  // A missing schema becomes an empty body, so the document does not tell it from an empty file.
  document.body = std::move(text).value_or("");
  return document;
}

shared::Result<WorkspaceSchemaDocument> save_workspace_schema_document(const WorkspaceLayout& layout,
                                                                       const AtomicWriter& writer,
                                                                       std::string_view body) {
  // Checked before the write: SCHEMA.md is replaced only by a body that the
  // load after it (and every prompt) can read.
  const std::string normalized = normalize_schema_body(body);
  // Measured on the normalised text, because those are the bytes written.
  QV_TRY(shared::check_byte_limit("workspace schema", normalized, shared::kSchemaByteLimit));
  QV_TRY(writer.write_bytes(layout.schema_file(), normalized));
  return load_workspace_schema_document(layout);
}

}  // namespace qv::workspace
