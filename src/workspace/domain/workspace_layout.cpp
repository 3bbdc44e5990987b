#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

shared::Result<WorkspaceLayout> WorkspaceLayout::create(std::filesystem::path root) {
  if (root.empty()) {
    return std::unexpected(shared::DomainError::validation("workspace root path must not be empty"));
  }
  return WorkspaceLayout(std::move(root));
}

shared::Result<WorkspaceLayout> WorkspaceLayout::from_documents_dir(const std::filesystem::path& documents_dir) {
  return create(documents_dir / "quorvellin");
}

std::filesystem::path WorkspaceLayout::join(const char* name) const {
  // std::filesystem::path::operator/ already avoids a doubled separator when the
  // root ends with one ("/w/" / "notes" is "/w/notes").
  return root_ / name;
}

}  // namespace qv::workspace
