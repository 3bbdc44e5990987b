#include "workspace/application/workspace_management.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/write_limits.hpp"
#include "workspace/application/workspace_registry.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

namespace {

using shared::DomainError;

using shared::invalid;

bool is_regular_file_no_follow(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::regular;
}

bool is_directory_no_follow(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() == std::filesystem::file_type::directory;
}

// The per-user application directory in the resolved form roots have.
std::filesystem::path resolved_app_dir(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::path out = std::filesystem::weakly_canonical(directory, error);
  return error ? directory : out;
}

// The per-user application directory holds the registry and the shared models:
// no workspace may be it, hold it or lie inside it.
shared::Result<void> reject_app_dir(const std::filesystem::path& root, const std::filesystem::path& app_dir) {
  if (app_dir.empty()) return {};
  const std::filesystem::path reserved = resolved_app_dir(app_dir);
  if (same_workspace_root(root, reserved) || is_ancestor_root(root, reserved) || is_ancestor_root(reserved, root)) {
    return invalid(fmt::format("workspace root {} must not be, contain or lie inside the application directory {}",
                               display_path(root), display_path(reserved)));
  }
  return {};
}

bool holds_only_bootstrap_layout(const WorkspaceLayout& layout);

// The root the process runs on stays in use until the restart a switch asked
// for: the registry's active root may already name another one.
shared::Result<void> reject_running_root(const std::filesystem::path& root, const std::filesystem::path& running_root,
                                         std::string_view action) {
  if (running_root.empty()) return {};
  if (same_workspace_root(root, running_root) || same_workspace_root(root, canonical_workspace_root(running_root))) {
    return invalid(
        fmt::format("workspace {} is in use until the program restarts and cannot be {}", display_path(root), action));
  }
  return {};
}

// A recursive delete is irreversible: it only ever removes a real workspace
// (one that holds its database), and never the home or documents directory or
// anything that contains them.
shared::Result<void> check_deletable(const std::filesystem::path& root, const ProtectedDirectories& protected_dirs) {
  if (!last_path_segment(root)) {
    return invalid(fmt::format("refusing to delete {}: it is a file system root", display_path(root)));
  }
  for (const auto& directory : protected_dirs.directories) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(directory, error);
    if (error) resolved = directory;
    if (same_workspace_root(root, resolved) || is_ancestor_root(root, resolved)) {
      return invalid(
          fmt::format("refusing to delete {}: it is or contains {}", display_path(root), display_path(resolved)));
    }
  }
  QV_TRY(reject_app_dir(root, protected_dirs.app_dir));
  const auto layout = QV_TRY(WorkspaceLayout::create(root));
  if (!is_directory_no_follow(layout.system_dir())) {
    return invalid(fmt::format("refusing to delete {}: it holds no workspace database", display_path(root)));
  }
  if (is_regular_file_no_follow(layout.database_file()) || holds_only_bootstrap_layout(layout)) return {};
  return invalid(fmt::format("refusing to delete {}: it holds no workspace database", display_path(root)));
}

// A workspace registered and never opened holds what the bootstrap made and
// no database yet; it is as much a workspace as one that was opened. Anything
// else in it (a file the user put there, a link) makes it a folder of the
// user's, never deleted.
bool holds_only_bootstrap_layout(const WorkspaceLayout& layout) {
  const std::filesystem::path directories[] = {layout.notes_dir(), layout.wiki_dir(), layout.wiki_archive_dir(),
                                               layout.system_dir(), layout.logs_dir()};
  const std::filesystem::path files[] = {layout.settings_file(), layout.gitignore_file(), layout.schema_file()};
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(layout.root(), error), end;
  if (error) return false;
  for (; it != end; it.increment(error)) {
    if (error) return false;
    const std::filesystem::path& entry = it->path();
    const auto type = it->symlink_status(error).type();
    if (error) return false;
    const auto is = [&](const auto& list) {
      return std::any_of(std::begin(list), std::end(list), [&](const auto& known) { return entry == known; });
    };
    if (type == std::filesystem::file_type::directory && is(directories)) continue;
    if (type == std::filesystem::file_type::regular && is(files)) continue;
    return false;
  }
  return !error;
}

// A hand-edited registry can list nested roots, and a recursive delete of the
// outer one would take the inner workspace with it (the active one, even).
// The root is refused when it contains another registered or the active root,
// or lies inside one; entries are compared as written and resolved on disk.
shared::Result<void> check_not_nested(const std::filesystem::path& root, const WorkspaceRegistry& registry) {
  std::vector<std::filesystem::path> others;
  others.push_back(registry.active_workspace_root());
  for (const auto& entry : registry.known_workspaces()) others.push_back(entry.root_path());
  for (const auto& other : others) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(other, error);
    if (error) resolved = other;
    for (const auto& form : {other, resolved}) {
      if (same_workspace_root(root, form)) continue;
      if (is_ancestor_root(root, form)) {
        return invalid(
            fmt::format("refusing to delete {}: it contains workspace {}", display_path(root), display_path(other)));
      }
      if (is_ancestor_root(form, root)) {
        return invalid(
            fmt::format("refusing to delete {}: it lies inside workspace {}", display_path(root), display_path(other)));
      }
    }
  }
  return {};
}

}  // namespace

shared::Result<WorkspaceRegistration> register_workspace_directory(const WorkspaceRegistryRepository& repository,
                                                                   const WorkspaceBootstrapper& bootstrapper,
                                                                   const std::filesystem::path& default_root,
                                                                   const std::filesystem::path& root_path,
                                                                   const std::optional<std::string>& display_name,
                                                                   WorkspaceRootRequirement requirement,
                                                                   const std::filesystem::path& app_dir) {
  if (display_name) {
    QV_TRY(shared::check_byte_limit("workspace display name", *display_name, shared::kDisplayNameByteLimit));
  }
  return shared::with_workspace_mutation_lock([&]() -> shared::Result<WorkspaceRegistration> {
    const auto registry_lock = QV_TRY(repository.lock_for_update());
    auto registry = QV_TRY(ensure_registry(repository, default_root));
    const std::filesystem::path root = QV_TRY(requirement == WorkspaceRootRequirement::MustExist
                                                  ? normalize_existing_workspace_root(root_path)
                                                  : normalize_workspace_root_for_registration(root_path));
    QV_TRY(reject_app_dir(root, app_dir));
    QV_TRY(registry.register_workspace(root, display_name));
    // Refused before the bootstrap writes anything.
    QV_TRY(repository.check_storable(registry));
    const WorkspaceLayout layout = QV_TRY(WorkspaceLayout::create(root));
    BootstrapReport report = QV_TRY(bootstrapper.bootstrap(layout));
    QV_TRY(repository.save(registry));
    return WorkspaceRegistration{std::move(registry), std::move(report.notices)};
  });
}

shared::Result<WorkspaceRegistry> delete_workspace_directory(const WorkspaceRegistryRepository& repository,
                                                             const DirectoryTreeRemover& remover,
                                                             const std::filesystem::path& default_root,
                                                             const std::filesystem::path& root_path,
                                                             const std::filesystem::path& running_root,
                                                             const ProtectedDirectories& protected_directories) {
  return shared::with_workspace_mutation_lock([&]() -> shared::Result<WorkspaceRegistry> {
    const auto registry_lock = QV_TRY(repository.lock_for_update());
    const std::filesystem::path root = QV_TRY(normalize_existing_workspace_root(root_path));
    // Resolving would follow a root that was replaced by a link to another
    // workspace; only a real directory at the given path is ever deleted.
    std::filesystem::path as_given = root_path.lexically_normal();
    // A trailing separator would make the test look through the link.
    while (as_given.has_relative_path() && as_given.filename().empty()) as_given = as_given.parent_path();
    if (std::error_code ignored;
        std::filesystem::symlink_status(as_given, ignored).type() == std::filesystem::file_type::symlink) {
      return invalid(fmt::format("refusing to delete {}: it is a symbolic link, not a workspace directory",
                                 display_path(root_path)));
    }
    auto registry = QV_TRY(ensure_registry(repository, default_root));
    if (same_workspace_root(root, registry.active_workspace_root())) {
      return invalid("active workspace cannot be deleted");
    }
    QV_TRY(reject_running_root(root, running_root, "deleted"));
    if (registry.known_workspaces().size() <= 1) return invalid("last workspace cannot be deleted");
    if (!registry.contains(root)) return invalid(std::string(registry_messages::kNotRegistered));
    QV_TRY(check_not_nested(root, registry));
    QV_TRY(check_deletable(root, protected_directories));

    const WorkspaceRegistry previous = registry;
    QV_TRY(registry.remove_workspace(root));
    QV_TRY(repository.save(registry));
    if (auto removed = remover.remove_tree(root); !removed) {
      std::string restore_failure;
      if (auto restored = repository.save(previous); !restored) {
        restore_failure = "; failed to restore workspace registry: " + restored.error().display();
      }
      return std::unexpected(DomainError::infrastructure(fmt::format(
          "failed to delete workspace {}: {}{}", display_path(root), removed.error().message(), restore_failure)));
    }
    return registry;
  });
}

shared::Result<WorkspaceRegistry> forget_workspace(const WorkspaceRegistryRepository& repository,
                                                   const std::filesystem::path& default_root,
                                                   const std::filesystem::path& root_path,
                                                   const std::filesystem::path& running_root) {
  return shared::with_workspace_mutation_lock([&]() -> shared::Result<WorkspaceRegistry> {
    const auto registry_lock = QV_TRY(repository.lock_for_update());
    auto registry = QV_TRY(ensure_registry(repository, default_root));
    // Not resolved on disk beyond what exists, so that a vanished directory can
    // be forgotten; compared in the form the registry keeps its roots in.
    QV_TRY(validate_workspace_root(root_path));
    const std::filesystem::path root = comparable_workspace_root(root_path);
    QV_TRY(reject_running_root(root, running_root, "removed"));
    QV_TRY(registry.remove_workspace(root));
    QV_TRY(repository.save(registry));
    return registry;
  });
}

shared::Result<WorkspaceSwitchOutcome> switch_active_workspace(const WorkspaceRegistryRepository& repository,
                                                               const WorkspaceActivationRestarter& restarter,
                                                               const std::filesystem::path& default_root,
                                                               const std::filesystem::path& root_path) {
  return shared::with_workspace_mutation_lock([&]() -> shared::Result<WorkspaceSwitchOutcome> {
    const auto registry_lock = QV_TRY(repository.lock_for_update());
    const std::filesystem::path root = QV_TRY(normalize_existing_workspace_root(root_path));
    const WorkspaceRegistry previous = QV_TRY(ensure_registry(repository, default_root));
    WorkspaceRegistry next = previous;
    QV_TRY(next.activate_workspace(root, shared::system_clock().now()));
    QV_TRY(repository.save(next));
    auto restarted = restarter.request_restart();
    if (restarted) return WorkspaceSwitchOutcome{std::move(next), true, std::nullopt};
    QV_TRY(repository.save(previous));
    return WorkspaceSwitchOutcome{previous, false, std::move(restarted).error()};
  });
}

}  // namespace qv::workspace
