#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::workspace {

// Workspace roots are compared component by component: repeated separators, a
// trailing separator and "." segments do not matter, letter case does.
bool same_workspace_root(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `ancestor` is a proper component-wise prefix of `descendant`.
bool is_ancestor_root(const std::filesystem::path& ancestor, const std::filesystem::path& descendant);
// The last normal segment of a path ("b" for "/a/b/"), or nothing for "/" or a
// path ending in "..".
std::optional<std::string> last_path_segment(const std::filesystem::path& path);
// The path's text for users, files and the interface; bytes that are not UTF-8
// become U+FFFD.
std::string display_path(const std::filesystem::path& path);

shared::Result<std::filesystem::path> validate_workspace_root(const std::filesystem::path& root);
shared::Result<std::string> validate_display_name(std::string name);
// The root's last segment, or "quorvellin" when it has none that is usable (a
// segment that is not UTF-8, is blank or holds a control character).
std::string display_name_for_root(const std::filesystem::path& root);
// The given name trimmed and validated, or else the root's last segment. A
// segment with a control character is refused like such a name, since it would
// not pass the registry's load rule.
shared::Result<std::string> normalize_display_name(const std::optional<std::string>& name,
                                                   const std::filesystem::path& root);

class KnownWorkspace {
 public:
  static shared::Result<KnownWorkspace> create(std::filesystem::path root_path, std::string display_name,
                                               std::optional<shared::Timestamp> last_opened_at);

  const std::filesystem::path& root_path() const noexcept { return root_path_; }
  const std::string& display_name() const noexcept { return display_name_; }
  const std::optional<shared::Timestamp>& last_opened_at() const noexcept { return last_opened_at_; }

  friend bool operator==(const KnownWorkspace&, const KnownWorkspace&) = default;

 private:
  friend class WorkspaceRegistry;
  KnownWorkspace(std::filesystem::path root_path, std::string display_name,
                 std::optional<shared::Timestamp> last_opened_at)
      : root_path_(std::move(root_path)), display_name_(std::move(display_name)), last_opened_at_(last_opened_at) {}

  std::filesystem::path root_path_;
  std::string display_name_;
  std::optional<shared::Timestamp> last_opened_at_;
};

// The per-user list of known workspaces and the active one. The list is never
// empty and the active root is always the root of one of its entries.
class WorkspaceRegistry {
 public:
  static shared::Result<WorkspaceRegistry> try_new(std::filesystem::path active_root,
                                                   std::vector<KnownWorkspace> known_workspaces);
  // One entry for the root, named after it, last opened now, and active.
  static shared::Result<WorkspaceRegistry> for_compatibility_workspace(const std::filesystem::path& root,
                                                                       shared::Timestamp now);

  const std::filesystem::path& active_workspace_root() const noexcept { return active_root_; }
  const std::vector<KnownWorkspace>& known_workspaces() const noexcept { return known_; }
  bool contains(const std::filesystem::path& root) const;

  shared::Result<void> reject_nested_workspace(const std::filesystem::path& root) const;
  shared::Result<void> register_workspace(const std::filesystem::path& root,
                                          const std::optional<std::string>& display_name);
  shared::Result<void> activate_workspace(const std::filesystem::path& root, shared::Timestamp now);
  shared::Result<void> remove_workspace(const std::filesystem::path& root);

  friend bool operator==(const WorkspaceRegistry&, const WorkspaceRegistry&) = default;

 private:
  WorkspaceRegistry(std::filesystem::path active_root, std::vector<KnownWorkspace> known)
      : active_root_(std::move(active_root)), known_(std::move(known)) {}

  std::filesystem::path active_root_;
  std::vector<KnownWorkspace> known_;
};

// Held while a registry is loaded, changed and saved; released when destroyed.
class RegistryUpdateLock {
 public:
  virtual ~RegistryUpdateLock() = default;
};

// Where the registry is kept. `load` gives nothing when no registry has been
// written yet.
class WorkspaceRegistryRepository {
 public:
  virtual ~WorkspaceRegistryRepository() = default;
  virtual shared::Result<std::optional<WorkspaceRegistry>> load() const = 0;
  virtual shared::Result<void> save(const WorkspaceRegistry& registry) const = 0;
  // Whether a save of this registry would be refused for its size, so that a
  // change can be refused before it touches anything else.
  virtual shared::Result<void> check_storable(const WorkspaceRegistry&) const { return {}; }
  // Waits until no other party (another process included) is between a load
  // and a save of the same registry, and keeps them out until released. Every
  // load-change-save sequence holds it, so none loses another's update. It is
  // not re-entrant: take it once, at the top of an operation. A registry only
  // this process uses needs no lock.
  virtual shared::Result<std::unique_ptr<RegistryUpdateLock>> lock_for_update() const {
    return std::unique_ptr<RegistryUpdateLock>();
  }
};

// The exact messages of the registry rules; the repository's repair and the
// workspace commands recognise some of them.
namespace registry_messages {
inline constexpr std::string_view kEmptyRoot = "workspace root path must not be empty";
inline constexpr std::string_view kRelativeRoot = "workspace root path must be absolute";
inline constexpr std::string_view kRelativeComponents = "workspace root path must not contain relative components";
// A NUL ends the path for the file system but not for the registry text, so the
// two would name different directories.
inline constexpr std::string_view kNulInRoot = "workspace root path must not contain NUL characters";
inline constexpr std::string_view kControlInName = "workspace display name must not contain control characters";
inline constexpr std::string_view kNoKnownWorkspace = "workspace registry must include at least one known workspace";
inline constexpr std::string_view kActiveNotKnown = "active workspace root must be included in known workspaces";
inline constexpr std::string_view kNotRegistered = "workspace is not registered";
}  // namespace registry_messages

}  // namespace qv::workspace
