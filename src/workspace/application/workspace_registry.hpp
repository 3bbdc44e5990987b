#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/domain/workspace_registry.hpp"

namespace qv::workspace {

// One line of the workspace list shown to the user.
struct WorkspaceRegistryEntry {
  std::string root_path;
  std::string display_name;
  bool active = false;
  // The root was not an existing directory when the snapshot was taken.
  bool missing = false;
  std::optional<std::string> last_opened_at;
};

struct WorkspaceRegistrySnapshot {
  std::string active_workspace_root;
  std::vector<WorkspaceRegistryEntry> known_workspaces;
};

// The one form in which registry roots are stored and compared: symbolic links
// and "." and ".." resolved as far as the path exists (see
// normalize_workspace_root_for_registration); a path that cannot be resolved
// is given back as it is.
std::filesystem::path canonical_workspace_root(const std::filesystem::path& path);
// The form in which a stored or given root is compared with the registry's:
// canonical, unless the path's own last component is a symbolic link. Such a
// root stays as written, so that it never stands for the directory the link
// points to (and a delete refuses it).
std::filesystem::path comparable_workspace_root(const std::filesystem::path& path);

// The stored registry, or a new one for the default workspace (saved) when none
// exists; the default root is stored in its canonical form.
shared::Result<WorkspaceRegistry> ensure_registry(const WorkspaceRegistryRepository& repository,
                                                  const std::filesystem::path& default_root);
// Takes no workspace mutation lock, only the registry file lock: on a first
// run it may create the registry file.
shared::Result<WorkspaceRegistrySnapshot> list_registered_workspaces(const std::filesystem::path& documents_dir,
                                                                     const WorkspaceRegistryRepository& repository);
WorkspaceRegistrySnapshot snapshot_from_registry(const WorkspaceRegistry& registry);

// The canonical form of a root that must exist as a directory.
shared::Result<std::filesystem::path> normalize_existing_workspace_root(const std::filesystem::path& path);
// The canonical form of a root that may not exist yet: the nearest existing
// ancestor is canonicalised and the missing segments are joined back on.
// Nothing is created.
shared::Result<std::filesystem::path> normalize_workspace_root_for_registration(const std::filesystem::path& path);

}  // namespace qv::workspace
