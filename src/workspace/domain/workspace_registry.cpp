/*
 * Keeps the rules of the list of known workspaces: which roots and names it takes, and how entries
 * are added, activated and removed. The free functions compare paths and check or derive names by
 * their text, without touching the disk, and the factories and registry methods are built on them.
 * Changing methods finish their checks before they alter anything, so a refused call leaves the
 * registry as it was. A workspace is registered first and activated afterwards; another one has to
 * be activated before the active one can be removed.
 */
#include "workspace/domain/workspace_registry.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "shared/domain/unicode.hpp"

namespace qv::workspace {

namespace {

// The segments that identify a path: the root directory and the names, without
// empty and "." segments.
std::vector<std::string> significant_components(const std::filesystem::path& path) {
  // "/a//b/./" gives "/", "a" and "b": path iteration yields an empty element for a trailing
  // separator, which would otherwise make equal roots differ. ".." is kept, since resolving it
  // would need the disk.
  std::vector<std::string> out;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return true;  // Not UTF-8: refuse like a control character rather than store garbage.
    // The test needs decoded characters, not bytes: the byte 0x85 is also the second half of the
    // letter "Å" (C3 85).
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_blank(std::string_view text) {
  return shared::trim_white_space(text).empty();
}

}  // namespace

bool same_workspace_root(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(a) == significant_components(b);
}

bool is_ancestor_root(const std::filesystem::path& ancestor, const std::filesystem::path& descendant) {
  const auto outer = significant_components(ancestor);
  const auto inner = significant_components(descendant);
  // The strict size test keeps a root from being its own ancestor and keeps std::equal within
  // inner. Whole components are compared, so "/a/b" is an ancestor of "/a/b/c" but not of "/a/bc".
  return outer.size() < inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<std::string> last_path_segment(const std::filesystem::path& path) {
  const auto components = significant_components(path);
  if (components.empty()) return std::nullopt;
  const std::string& last = components.back();
  // For "/" the last component is the root directory itself, which is no name.
  if (last == ".." || last == path.root_directory().native() || last == path.root_name().native()) {
    return std::nullopt;
  }
  return last;
}

std::string display_path(const std::filesystem::path& path) {
  return shared::to_valid_utf8_lossy(path.native());
}

shared::Result<std::filesystem::path> validate_workspace_root(const std::filesystem::path& root) {
  if (root.empty()) return shared::invalid(std::string(registry_messages::kEmptyRoot));
  if (root.native().find('\0') != std::string::npos) return shared::invalid(std::string(registry_messages::kNulInRoot));
  if (!root.is_absolute()) return shared::invalid(std::string(registry_messages::kRelativeRoot));
  for (const auto& element : root) {
    // Roots are compared without resolving "..", so "/a/x/../b" and "/a/b" would pass as two
    // workspaces although they can name one directory.
    if (element.native() == "..") return shared::invalid(std::string(registry_messages::kRelativeComponents));
  }
  return root;
}

// Checks the name as it stands and returns it untrimmed; normalize_display_name trims before it
// calls this.
shared::Result<std::string> validate_display_name(std::string name) {
  if (is_blank(name)) return shared::invalid("workspace display name must not be empty");
  if (has_control_character(name)) return shared::invalid(std::string(registry_messages::kControlInName));
  return name;
}

std::string display_name_for_root(const std::filesystem::path& root) {
  const auto segment = last_path_segment(root);
  if (segment && shared::is_valid_utf8(*segment) && !is_blank(*segment) && !has_control_character(*segment)) {
    return *segment;
  }
  return "quorvellin";
}

shared::Result<std::string> normalize_display_name(const std::optional<std::string>& name,
                                                   const std::filesystem::path& root) {
  if (name && !is_blank(*name)) return validate_display_name(std::string(shared::trim_white_space(*name)));
  const auto segment = last_path_segment(root);
  // Has to come before the fallback, because display_name_for_root would quietly replace such a
  // segment with "quorvellin". A segment that is not UTF-8 does go on to the fallback.
  if (segment && shared::is_valid_utf8(*segment) && has_control_character(*segment)) {
    return shared::invalid(std::string(registry_messages::kControlInName));
  }
  return display_name_for_root(root);
}

shared::Result<KnownWorkspace> KnownWorkspace::create(std::filesystem::path root_path, std::string display_name,
                                                      std::optional<shared::Timestamp> last_opened_at) {
  QV_TRY(validate_workspace_root(root_path));
  std::string name = QV_TRY(validate_display_name(std::move(display_name)));
  return KnownWorkspace(std::move(root_path), std::move(name), last_opened_at);
}

shared::Result<WorkspaceRegistry> WorkspaceRegistry::try_new(std::filesystem::path active_root,
                                                             std::vector<KnownWorkspace> known_workspaces) {
  QV_TRY(validate_workspace_root(active_root));
  if (known_workspaces.empty()) return shared::invalid(std::string(registry_messages::kNoKnownWorkspace));
  // Compared by components, so an active root "/w/" is satisfied by an entry for "/w"; each keeps
  // its own spelling.
  const bool listed = std::any_of(known_workspaces.begin(), known_workspaces.end(), [&](const KnownWorkspace& entry) {
    return same_workspace_root(entry.root_path(), active_root);
  });
  if (!listed) return shared::invalid(std::string(registry_messages::kActiveNotKnown));
  return WorkspaceRegistry(std::move(active_root), std::move(known_workspaces));
}

shared::Result<WorkspaceRegistry> WorkspaceRegistry::for_compatibility_workspace(const std::filesystem::path& root,
                                                                                 shared::Timestamp now) {
  auto entry = QV_TRY(KnownWorkspace::create(root, display_name_for_root(root), now));
  return try_new(root, {std::move(entry)});
}

bool WorkspaceRegistry::contains(const std::filesystem::path& root) const {
  return std::any_of(known_.begin(), known_.end(),
                     [&](const KnownWorkspace& entry) { return same_workspace_root(entry.root_path(), root); });
}

shared::Result<void> WorkspaceRegistry::reject_nested_workspace(const std::filesystem::path& root) const {
  for (const auto& entry : known_) {
    // A known root is let through so that register_workspace can rename its entry.
    if (same_workspace_root(entry.root_path(), root)) return {};
    // Both directions count: with "/a/b" known, neither "/a" nor "/a/b/c" can be added.
    if (is_ancestor_root(entry.root_path(), root) || is_ancestor_root(root, entry.root_path())) {
      return shared::invalid("nested workspace roots are not supported");
    }
  }
  return {};
}

shared::Result<void> WorkspaceRegistry::register_workspace(const std::filesystem::path& root,
                                                           const std::optional<std::string>& display_name) {
  QV_TRY(validate_workspace_root(root));
  QV_TRY(reject_nested_workspace(root));
  std::string name = QV_TRY(normalize_display_name(display_name, root));
  for (auto& entry : known_) {
    if (same_workspace_root(entry.root_path(), root)) {
      // Registering again changes the name alone; the entry's root spelling and last opening stay.
      // When no name is given, the one derived from the root replaces the stored one.
      entry.display_name_ = std::move(name);
      return {};
    }
  }
  // Root and name have passed their checks above, so the private constructor is used directly. The
  // time stays empty until activate_workspace sets it.
  known_.push_back(KnownWorkspace(root, std::move(name), std::nullopt));
  return {};
}

shared::Result<void> WorkspaceRegistry::activate_workspace(const std::filesystem::path& root, shared::Timestamp now) {
  QV_TRY(validate_workspace_root(root));
  for (auto& entry : known_) {
    if (same_workspace_root(entry.root_path(), root)) {
      entry.last_opened_at_ = now;
      // Takes the caller's spelling, which may differ from the entry's by a trailing separator, so
      // lookups have to go through same_workspace_root.
      active_root_ = root;
      return {};
    }
  }
  return shared::invalid("workspace must be registered before it can be activated");
}

shared::Result<void> WorkspaceRegistry::remove_workspace(const std::filesystem::path& root) {
  QV_TRY(validate_workspace_root(root));
  // This refusal keeps both class invariants: the active entry stays listed, and so the list
  // cannot become empty.
  if (same_workspace_root(root, active_root_))
    return shared::invalid("active workspace cannot be removed from registry");
  const auto removed =
      std::erase_if(known_, [&](const KnownWorkspace& entry) { return same_workspace_root(entry.root_path(), root); });
  if (removed == 0) return shared::invalid(std::string(registry_messages::kNotRegistered));
  return {};
}

}  // namespace qv::workspace
