/*
 * Settles which root a start runs on, has the bootstrapper prepare that directory, prints the
 * resulting notices and hands back the layout. The root comes either from the stored registry or,
 * on a first run or without a registry, from the documents directory. A failing step ends the
 * start with its error, so a returned layout has been bootstrapped.
 */
#include "workspace/application/bootstrap_workspace.hpp"

#include <fmt/format.h>

#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/application/workspace_registry.hpp"

namespace qv::workspace {

using shared::is_existing_directory;

namespace {

// The start has no reply to carry what the bootstrap left alone, so it is said
// on standard error.
void report_notices(const BootstrapReport& report) {
  for (const auto& notice : report.notices) shared::report(notice);
}

}  // namespace

FilesystemFoundationStatus describe_filesystem_foundation(const WorkspaceLayout& layout) {
  return {display_path(layout.root()),
          fmt::format("Workspace bootstrap is ready for notes={}, wiki={}, system={}", display_path(layout.notes_dir()),
                      display_path(layout.wiki_dir()), display_path(layout.system_dir()))};
}

shared::Result<WorkspaceLayout> bootstrap_default_workspace_without_registry(
    const std::filesystem::path& documents_dir, const WorkspaceBootstrapper& bootstrapper) {
  const WorkspaceLayout default_layout = QV_TRY(WorkspaceLayout::from_documents_dir(documents_dir));
  // Resolved the same way as on a first run with a registry, so both routes name the default
  // workspace by the same path.
  const WorkspaceLayout layout = QV_TRY(WorkspaceLayout::create(canonical_workspace_root(default_layout.root())));
  report_notices(QV_TRY(bootstrapper.bootstrap(layout)));
  return layout;
}

shared::Result<WorkspaceLayout> activate_startup_workspace(const std::filesystem::path& documents_dir,
                                                           const WorkspaceRegistryRepository& repository,
                                                           const WorkspaceBootstrapper& bootstrapper) {
  const WorkspaceLayout default_layout = QV_TRY(WorkspaceLayout::from_documents_dir(documents_dir));
  // Taken before the load and held until return, so the registry read here is still current when
  // it is saved.
  const auto registry_lock = QV_TRY(repository.lock_for_update());
  auto stored = QV_TRY(repository.load());
  if (!stored) {
    // Stored resolved (a symlinked documents directory included), so that the
    // workspace commands, which resolve what they are given, find it again.
    const WorkspaceLayout layout = QV_TRY(WorkspaceLayout::create(canonical_workspace_root(default_layout.root())));
    const auto registry =
        QV_TRY(WorkspaceRegistry::for_compatibility_workspace(layout.root(), shared::system_clock().now()));
    QV_TRY(repository.save(registry));
    report_notices(QV_TRY(bootstrapper.bootstrap(layout)));
    return layout;
  }
  WorkspaceRegistry& registry = *stored;
  std::filesystem::path root = registry.active_workspace_root();
  if (!is_existing_directory(root)) {
    // The first existing root in registry order wins: with A active but gone, and A, B, C listed
    // with B gone too, C is opened.
    std::optional<std::filesystem::path> fallback;
    for (const auto& entry : registry.known_workspaces()) {
      if (is_existing_directory(entry.root_path())) {
        fallback = entry.root_path();
        break;
      }
    }
    // Fails before anything is saved or bootstrapped, so the registry keeps its active root for a
    // directory that may come back, such as one on an unmounted drive.
    if (!fallback) {
      return std::unexpected(shared::DomainError::validation("active workspace root must be an existing directory"));
    }
    // Recorded before the bootstrap, so the registry's active root matches the workspace this
    // start opens.
    QV_TRY(registry.activate_workspace(*fallback, shared::system_clock().now()));
    QV_TRY(repository.save(registry));
    root = *fallback;
  }
  const WorkspaceLayout layout = QV_TRY(WorkspaceLayout::create(root));
  report_notices(QV_TRY(bootstrapper.bootstrap(layout)));
  return layout;
}

}  // namespace qv::workspace
