#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/port.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

// The policy document as the editor shows it. The path is always "SCHEMA.md",
// also when the text came from the legacy "schema.md".
struct WorkspaceSchemaDocument {
  std::string title = "SCHEMA.md";
  std::string file_path = "SCHEMA.md";
  std::string body;

  friend bool operator==(const WorkspaceSchemaDocument&, const WorkspaceSchemaDocument&) = default;
};

// SCHEMA.md of the workspace root, else the legacy schema.md, read whole as
// UTF-8; nothing when neither exists.
shared::Result<std::optional<std::string>> load_workspace_schema_text(const WorkspaceLayout& layout);
shared::Result<WorkspaceSchemaDocument> load_workspace_schema_document(const WorkspaceLayout& layout);

// The schema source over the workspace's files (load_workspace_schema_text).
class FileWorkspaceSchemaSource final : public WorkspaceSchemaSource {
 public:
  shared::Result<std::optional<std::string>> load_text(const WorkspaceLayout& layout) const override;
};
// Normalises the body, writes SCHEMA.md atomically and returns the document as read back.
shared::Result<WorkspaceSchemaDocument> save_workspace_schema_document(const WorkspaceLayout& layout,
                                                                       const AtomicWriter& writer,
                                                                       std::string_view body);

}  // namespace qv::workspace
