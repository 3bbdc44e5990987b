/*
 * Carries out the workspace switcher's commands by joining the application functions to their
 * concrete file, shell and bootstrap implementations. A command that takes a root first checks
 * that it is absolute, then resolves the documents directory and default root, builds its own
 * repository and calls one application function. The outcome is turned into a transfer object, or
 * into a command error on failure. Open and create share register_directory, while delete and
 * forget share snapshot_result.
 */
#include "workspace/commands/workspace_commands.hpp"

#include <fmt/format.h>

#include "shared/domain/path_argument.hpp"
#include "workspace/application/workspace_management.hpp"
#include "workspace/infrastructure/shell_workspace_activation_restarter.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"
#include "workspace/infrastructure/workspace_bootstrapper.hpp"
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

namespace qv::workspace::commands {

namespace {

// What every registry command builds for itself: nothing is kept between calls.
struct RegistryContext {
  explicit RegistryContext(const QuorvellinHomeLayout& home) : repository(home, writer) {}
  // Members are initialised in declaration order, so the writer must stay above the repository,
  // whose constructor receives it.
  StdAtomicFileWriter writer;
  YamlWorkspaceRegistryRepository repository;
};

// The documents directory and the default workspace root in it, resolved before any lock is taken.
struct RegistryPaths {
  std::filesystem::path documents_dir;
  std::filesystem::path default_root;
};

shared::CommandResult<RegistryPaths> registry_paths(platform::AppHandle& app) {
  auto documents = documents_dir_from_app_handle(app);
  // Already a command error, so it is passed on as it is; the layout's domain error below still
  // has to be converted.
  if (!documents) return std::unexpected(std::move(documents).error());
  auto layout = WorkspaceLayout::from_documents_dir(*documents);
  if (!layout) return shared::command_error(layout.error());
  // The documents path is moved out only now, after the layout has been built from it.
  return RegistryPaths{std::move(*documents), layout->root()};
}

// The snapshot looks at the disk to mark missing roots, so it is taken after the registry change
// has finished and shows the state the change left behind.
shared::CommandResult<WorkspaceRegistrySnapshotDto> snapshot_result(const shared::Result<WorkspaceRegistry>& registry) {
  if (!registry) return shared::command_error(registry.error());
  return to_snapshot_dto(snapshot_from_registry(*registry));
}

// A root is refused before anything happens unless it is absolute: a relative
// one would be resolved against the process's working directory.
shared::CommandResult<void> require_absolute_root(std::string_view root_path) {
  if (auto absolute = shared::require_absolute_path(root_path, "workspace root"); !absolute) {
    return shared::command_error(absolute.error());
  }
  return {};
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> register_directory(
    const std::string& root_path, const std::optional<std::string>& name,
    const std::optional<std::string>& display_name, platform::AppHandle& app, const QuorvellinHomeLayout& home,
    WorkspaceRootRequirement requirement, const LegacySettingsCheck& legacy_settings) {
  // Comes first so that a relative root fails before the documents directory is looked up or a
  // repository is built.
  if (auto absolute = require_absolute_root(root_path); !absolute) return std::unexpected(absolute.error());
  const auto paths = registry_paths(app);
  if (!paths) return std::unexpected(paths.error());
  RegistryContext context(home);
  const StdWorkspaceBootstrapper bootstrapper(legacy_settings);
  // "displayName" wins over the older key "name" when both are sent.
  const std::optional<std::string>& chosen_name = display_name ? display_name : name;
  // The choice above tests presence, not content: a display name of "" sent with the name "Notes"
  // still wins. When neither is sent, an empty optional is passed on.
  auto registered = register_workspace_directory(context.repository, bootstrapper, paths->default_root, root_path,
                                                 chosen_name, requirement, home.app_dir());
  if (!registered) return shared::command_error(registered.error());
  auto out = to_snapshot_dto(snapshot_from_registry(registered->registry));
  // The notices come from the bootstrap and are not part of the registry, so the snapshot
  // conversion cannot supply them and they are added afterwards.
  out.notices = std::move(registered->notices);
  return out;
}

}  // namespace

// Takes the snapshot by value so that its strings can be moved out; a caller that still needs its
// snapshot must pass a copy.
WorkspaceRegistrySnapshotDto to_snapshot_dto(WorkspaceRegistrySnapshot snapshot) {
  WorkspaceRegistrySnapshotDto out;
  out.active_workspace_root = std::move(snapshot.active_workspace_root);
  for (auto& entry : snapshot.known_workspaces) {
    // Filled by position, so the order must match the fields of the transfer object. Active and
    // missing are neighbouring booleans, and swapping them would still compile.
    out.known_workspaces.push_back({std::move(entry.root_path), std::move(entry.display_name), entry.active,
                                    entry.missing, std::move(entry.last_opened_at)});
  }
  return out;
}

shared::CommandResult<std::filesystem::path> documents_dir_from_app_handle(platform::AppHandle& app) {
  auto documents = app.paths().documents_dir();
  if (!documents) {
    // This message is put together here and does not pass through command_error, so it is
    // sanitised explicitly.
    return std::unexpected(shared::sanitize_infrastructure_message(
        fmt::format("failed to resolve documents directory: {}", documents.error().message())));
  }
  return std::move(*documents);
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> list_workspaces(platform::AppHandle& app,
                                                                    const QuorvellinHomeLayout& home) {
  // Only the documents directory is needed, as list_registered_workspaces derives the default root
  // from it. There is no root argument to check.
  const auto documents = documents_dir_from_app_handle(app);
  if (!documents) return std::unexpected(documents.error());
  RegistryContext context(home);
  auto snapshot = list_registered_workspaces(*documents, context.repository);
  if (!snapshot) return shared::command_error(snapshot.error());
  return to_snapshot_dto(std::move(*snapshot));
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> open_workspace(const std::string& root_path,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& display_name,
                                                                   platform::AppHandle& app,
                                                                   const QuorvellinHomeLayout& home,
                                                                   const LegacySettingsCheck& legacy_settings) {
  // The requirement is the only difference from create_workspace: here a directory that does not
  // exist is an error.
  return register_directory(root_path, name, display_name, app, home, WorkspaceRootRequirement::MustExist,
                            legacy_settings);
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> create_workspace(const std::string& root_path,
                                                                     const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& display_name,
                                                                     platform::AppHandle& app,
                                                                     const QuorvellinHomeLayout& home,
                                                                     const LegacySettingsCheck& legacy_settings) {
  // Lets the directory, and some of its parents, be missing; the checks, the choice of name and
  // the result are those of open_workspace.
  return register_directory(root_path, name, display_name, app, home, WorkspaceRootRequirement::MayBeCreated,
                            legacy_settings);
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> delete_workspace(const std::string& root_path,
                                                                     platform::AppHandle& app,
                                                                     const QuorvellinHomeLayout& home,
                                                                     const WorkspaceLayout& running) {
  if (auto absolute = require_absolute_root(root_path); !absolute) return std::unexpected(absolute.error());
  const auto paths = registry_paths(app);
  if (!paths) return std::unexpected(paths.error());
  RegistryContext context(home);
  const StdDirectoryTreeRemover remover;
  // The home and documents directories go into the list, the application directory into its own
  // field. The documents directory is the one resolved for this call, which is why RegistryPaths
  // carries it beside the default root.
  const ProtectedDirectories protected_directories{{home.home_dir(), paths->documents_dir}, home.app_dir()};
  // The running root comes from the layout the process works on, not from the registry, whose
  // active root may already have changed by a switch.
  return snapshot_result(delete_workspace_directory(context.repository, remover, paths->default_root, root_path,
                                                    running.root(), protected_directories));
}

shared::CommandResult<WorkspaceRegistrySnapshotDto> remove_workspace_from_registry(const std::string& root_path,
                                                                                   platform::AppHandle& app,
                                                                                   const QuorvellinHomeLayout& home,
                                                                                   const WorkspaceLayout& running) {
  if (auto absolute = require_absolute_root(root_path); !absolute) return std::unexpected(absolute.error());
  const auto paths = registry_paths(app);
  if (!paths) return std::unexpected(paths.error());
  // No directory remover is built here: this command edits the registry and has no means of
  // deleting the workspace's files.
  RegistryContext context(home);
  return snapshot_result(forget_workspace(context.repository, paths->default_root, root_path, running.root()));
}

shared::CommandResult<WorkspaceSwitchResultDto> switch_workspace(const std::string& root_path, platform::AppHandle& app,
                                                                 const QuorvellinHomeLayout& home) {
  if (auto absolute = require_absolute_root(root_path); !absolute) return std::unexpected(absolute.error());
  const auto paths = registry_paths(app);
  if (!paths) return std::unexpected(paths.error());
  RegistryContext context(home);
  const ShellWorkspaceActivationRestarter restarter(app);
  auto outcome = switch_active_workspace(context.repository, restarter, paths->default_root, root_path);
  // Only a switch that gave no outcome is a command error. A restart that could not be requested
  // still returns a result, with its reason in the error field.
  if (!outcome) return shared::command_error(outcome.error());
  WorkspaceSwitchResultDto out;
  // Read from the returned registry, not from the argument. If a switch from "/a" to "/b" cannot
  // request its restart, the previous registry is back and this reports "/a".
  out.active_workspace_root = display_path(outcome->registry.active_workspace_root());
  out.restart_started = outcome->restart_started;
  // Set for every outcome, so a caller must look at restart_started and error to learn whether the
  // restart is under way.
  out.restart_required = true;
  if (outcome->restart_error) out.error = outcome->restart_error->display();
  return out;
}

// Works from the layout alone: it builds no repository and needs neither the application handle
// nor the home layout.
shared::CommandResult<FilesystemFoundationStatus> filesystem_foundation_status(const WorkspaceLayout& layout) {
  return describe_filesystem_foundation(layout);
}

}  // namespace qv::workspace::commands
