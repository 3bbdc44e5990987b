#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/application/workspace_activation_restarter.hpp"
#include "workspace/domain/port.hpp"
#include "workspace/domain/workspace_registry.hpp"

namespace qv::workspace {

// The changes the workspace switcher makes to the registry. Each runs under the
// workspace mutation lock, loading the registry (created for `default_root` when
// none exists) and saving it when it changes; each returns the registry as it
// stands afterwards.

enum class WorkspaceRootRequirement {
  // "open": the directory must exist.
  MustExist,
  // "create": the directory and some of its parents may be missing.
  MayBeCreated,
};

// Registers a directory (a known one only gets the new name) and bootstraps it;
// the registry is saved only after the bootstrap succeeded. The active
// workspace does not change. The per-user application directory (`app_dir`,
// with the registry and the shared models) is never a workspace: a root that
// is it, contains it or lies inside it is refused.
struct WorkspaceRegistration {
  WorkspaceRegistry registry;
  // What the bootstrap left alone and why (see BootstrapReport).
  std::vector<std::string> notices;
};

shared::Result<WorkspaceRegistration> register_workspace_directory(const WorkspaceRegistryRepository& repository,
                                                                   const WorkspaceBootstrapper& bootstrapper,
                                                                   const std::filesystem::path& default_root,
                                                                   const std::filesystem::path& root_path,
                                                                   const std::optional<std::string>& display_name,
                                                                   WorkspaceRootRequirement requirement,
                                                                   const std::filesystem::path& app_dir);

// Directories a workspace delete never removes, nor any directory containing
// them: the home and documents directories ("/" is always refused). Nor is the
// per-user application directory removed, or anything inside or around it.
struct ProtectedDirectories {
  std::vector<std::filesystem::path> directories;
  std::filesystem::path app_dir;
};

// Forgets a listed, inactive workspace and deletes its directory, which must
// hold a workspace database (or only what the bootstrap made) and be a real
// directory at the path given. The root the process runs on (`running_root`)
// is refused as well: after a switch it is no longer the registry's active
// root, but it stays in use until the restart. A root
// that is a symbolic link is refused, so that it never stands for the
// directory it points to. When the delete fails the previous registry is saved
// back.
shared::Result<WorkspaceRegistry> delete_workspace_directory(const WorkspaceRegistryRepository& repository,
                                                             const DirectoryTreeRemover& remover,
                                                             const std::filesystem::path& default_root,
                                                             const std::filesystem::path& root_path,
                                                             const std::filesystem::path& running_root,
                                                             const ProtectedDirectories& protected_directories);

// Forgets a workspace and leaves its files; the root is not resolved on disk,
// so a vanished directory can be forgotten. The root the process runs on is
// refused, as by the delete.
shared::Result<WorkspaceRegistry> forget_workspace(const WorkspaceRegistryRepository& repository,
                                                   const std::filesystem::path& default_root,
                                                   const std::filesystem::path& root_path,
                                                   const std::filesystem::path& running_root);

struct WorkspaceSwitchOutcome {
  // The registry as saved: the new active root, or the previous registry when
  // the restart could not be requested.
  WorkspaceRegistry registry;
  bool restart_started = false;
  std::optional<shared::DomainError> restart_error;
};

// Activates a known workspace, saves the registry and asks for the restart;
// when the restart cannot be requested the previous registry is saved back.
shared::Result<WorkspaceSwitchOutcome> switch_active_workspace(const WorkspaceRegistryRepository& repository,
                                                               const WorkspaceActivationRestarter& restarter,
                                                               const std::filesystem::path& default_root,
                                                               const std::filesystem::path& root_path);

}  // namespace qv::workspace
