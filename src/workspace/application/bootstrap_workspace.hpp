#pragma once

#include <filesystem>
#include <string>

#include "workspace/domain/port.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/domain/workspace_registry.hpp"

namespace qv::workspace {

struct FilesystemFoundationStatus {
  std::string root_path;
  std::string summary;
};

// Where the workspace's directories are; touches nothing on disk.
FilesystemFoundationStatus describe_filesystem_foundation(const WorkspaceLayout& layout);

// The default workspace in the documents directory, bootstrapped, for a start
// that cannot read the registry: the registry file is neither read nor written.
shared::Result<WorkspaceLayout> bootstrap_default_workspace_without_registry(const std::filesystem::path& documents_dir,
                                                                             const WorkspaceBootstrapper& bootstrapper);

// Chooses and prepares the workspace a start opens: on a first run the default
// workspace in the documents directory is registered, saved and bootstrapped;
// otherwise the active root, or the first known root that still exists (then
// recorded as active). The caller holds the workspace mutation lock.
shared::Result<WorkspaceLayout> activate_startup_workspace(const std::filesystem::path& documents_dir,
                                                           const WorkspaceRegistryRepository& repository,
                                                           const WorkspaceBootstrapper& bootstrapper);

}  // namespace qv::workspace
