/*
 * Brings workspace paths into the single form the registry stores and compares, and builds the
 * list shown to the user from that registry. A path that is present on disk is canonicalised
 * whole; an absent one is canonicalised through its nearest existing ancestor. ensure_registry
 * applies this to the default root on a first run, and list_registered_workspaces calls it under
 * the registry lock before turning the result into a snapshot. Normalising a path only inspects
 * the disk and creates no directory.
 */
#include "workspace/application/workspace_registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "shared/domain/clock.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

using shared::is_existing_directory;
using shared::system_error_text;

namespace {

using shared::DomainError;

using shared::invalid;

// The parent as a path with one segment less, or nothing for "/" and the empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  // "a/b/" and "a/b/." have the parent "a", as "a/b" has.
  while (trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == ".")) {
    // Each pass drops one trailing empty or "." segment: "/a/b/./" becomes "/a/b/." and then
    // "/a/b", whose parent is "/a".
    trimmed = trimmed.parent_path();
  }
  // "/." has been trimmed to "/" by now, so it has no parent either.
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

// True when something is at the path, or when the path cannot be inspected for
// another reason than its absence (canonicalising it then reports that reason).
bool present_or_uninspectable(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return true;
  // With a denied search permission this is true, so the caller reports that error instead of
  // taking the directory for a missing one and walking up past it.
  return error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// Refused before the path reaches the file system, which would stop at the NUL.
shared::Result<void> reject_nul(const std::filesystem::path& path) {
  // System calls take C strings: "/a", a NUL and "b" would be looked up as "/a", another directory
  // than the one named.
  if (path.native().find('\0') != std::string::npos) return invalid(std::string(registry_messages::kNulInRoot));
  return {};
}

}  // namespace

std::filesystem::path canonical_workspace_root(const std::filesystem::path& path) {
  auto canonical = normalize_workspace_root_for_registration(path);
  return canonical ? std::move(*canonical) : path;
}

std::filesystem::path comparable_workspace_root(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow the link. If "/l" links to "/data", "/l" stays as written while
  // "/l/ws" becomes "/data/ws".
  if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::symlink) return path;
  return canonical_workspace_root(path);
}

shared::Result<WorkspaceRegistry> ensure_registry(const WorkspaceRegistryRepository& repository,
                                                  const std::filesystem::path& default_root) {
  // A failed load returns here, so only a registry reported as absent is replaced by a new one.
  auto stored = QV_TRY(repository.load());
  if (stored) return std::move(*stored);
  auto registry = QV_TRY(WorkspaceRegistry::for_compatibility_workspace(canonical_workspace_root(default_root),
                                                                        shared::system_clock().now()));
  QV_TRY(repository.save(registry));
  return registry;
}

shared::Result<WorkspaceRegistrySnapshot> list_registered_workspaces(const std::filesystem::path& documents_dir,
                                                                     const WorkspaceRegistryRepository& repository) {
  const auto layout = QV_TRY(WorkspaceLayout::from_documents_dir(documents_dir));
  // A first listing writes the registry, and a load may repair it.
  const auto registry_lock = QV_TRY(repository.lock_for_update());
  const auto registry = QV_TRY(ensure_registry(repository, layout.root()));
  return snapshot_from_registry(registry);
}

WorkspaceRegistrySnapshot snapshot_from_registry(const WorkspaceRegistry& registry) {
  WorkspaceRegistrySnapshot out;
  out.active_workspace_root = display_path(registry.active_workspace_root());
  for (const auto& entry : registry.known_workspaces()) {
    WorkspaceRegistryEntry line;
    line.root_path = display_path(entry.root_path());
    line.display_name = entry.display_name();
    line.active = same_workspace_root(entry.root_path(), registry.active_workspace_root());
    // Checked on disk for each entry; a vanished root stays in the list, marked as missing.
    line.missing = !is_existing_directory(entry.root_path());
    if (entry.last_opened_at()) line.last_opened_at = entry.last_opened_at()->to_string();
    out.known_workspaces.push_back(std::move(line));
  }
  return out;
}

shared::Result<std::filesystem::path> normalize_existing_workspace_root(const std::filesystem::path& path) {
  QV_TRY(reject_nul(path));
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to canonicalize workspace root {}: {}", display_path(path), system_error_text(error))));
  }
  // canonical also succeeds for a regular file, which is refused here as invalid input rather than
  // as an infrastructure error.
  if (!is_existing_directory(canonical)) return invalid("workspace root must be an existing directory");
  return canonical;
}

shared::Result<std::filesystem::path> normalize_workspace_root_for_registration(const std::filesystem::path& path) {
  QV_TRY(reject_nul(path));
  if (present_or_uninspectable(path)) return normalize_existing_workspace_root(path);
  if (!path.is_absolute()) return invalid("workspace root path must be absolute");
  auto parent = parent_of(path);
  if (!parent) return invalid("workspace root must include a parent directory");
  auto name = last_path_segment(path);
  if (!name) return invalid("workspace root must include a directory name");

  // Collected from the innermost segment outwards. For "/data/a/b" where only "/data" exists, this
  // ends as {"b", "a"} with "/data" as ancestor; reversed and appended, it gives "/data/a/b".
  std::vector<std::string> missing{*name};
  std::filesystem::path ancestor = *parent;
  while (!present_or_uninspectable(ancestor)) {
    auto segment = last_path_segment(ancestor);
    if (!segment) return invalid("workspace root must include a directory name");
    missing.push_back(*segment);
    auto next = parent_of(ancestor);
    if (!next) return invalid("workspace root must include a parent directory");
    ancestor = *next;
  }
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(ancestor, error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(fmt::format("failed to canonicalize workspace parent {}: {}",
                                                                   display_path(ancestor), system_error_text(error))));
  }
  // The nearest existing ancestor may be a file: for "/data/f/x" with a file "f", the walk stops
  // at "/data/f" and the root is refused.
  if (!is_existing_directory(canonical)) return invalid("workspace parent directory must be an existing directory");
  std::reverse(missing.begin(), missing.end());
  for (const auto& segment : missing) canonical /= segment;
  return canonical;
}

}  // namespace qv::workspace
