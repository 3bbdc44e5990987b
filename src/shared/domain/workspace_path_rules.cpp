#include "shared/domain/workspace_path_rules.hpp"

#include <fmt/format.h>

#include "shared/domain/path_argument.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::shared {

namespace fs = std::filesystem;

std::vector<std::string_view> relative_path_components(std::string_view path) {
  std::vector<std::string_view> components;
  size_t pos = 0;
  if (path.starts_with('/')) {
    components.emplace_back("/");
    while (pos < path.size() && path[pos] == '/') ++pos;
  } else if (path == "." || path.starts_with("./")) {
    components.emplace_back(".");
    pos = 1;
  }
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") components.push_back(component);
    pos = end + 1;
  }
  return components;
}

bool is_inside(const fs::path& candidate, const fs::path& root) {
  auto candidate_it = candidate.begin();
  for (const fs::path& root_component : root) {
    if (candidate_it == candidate.end() || *candidate_it != root_component) return false;
    ++candidate_it;
  }
  return true;
}

std::string relative_text_below(const fs::path& root, const fs::path& path) {
  fs::path remainder;
  auto it = path.begin();
  for (auto root_it = root.begin(); root_it != root.end() && it != path.end(); ++root_it) ++it;
  for (; it != path.end(); ++it) remainder /= *it;
  return to_valid_utf8_lossy(remainder.native());
}

Result<void> validate_relative_path(std::string_view path, std::string_view prefix, std::string_view shown_prefix) {
  if (trim_white_space(path).empty()) return invalid("relative workspace path must not be empty");
  QV_TRY(reject_control_characters(path, "relative workspace path"));
  if (!path.starts_with(prefix)) {
    std::string_view bare_prefix = prefix;
    while (bare_prefix.ends_with('/')) bare_prefix.remove_suffix(1);
    if (path != bare_prefix) {
      return invalid(fmt::format("relative workspace path '{}' must stay under {}", path, shown_prefix));
    }
  }
  for (const std::string_view component : relative_path_components(path)) {
    if (component == ".." || component == "/" || component == ".") {
      return invalid(fmt::format("relative workspace path '{}' contains an invalid path segment", path));
    }
    QV_TRY(check_byte_limit("note or folder name", component, kFileNameByteLimit));
  }
  return {};
}

Result<void> validate_flat_wiki_markdown_path(std::string_view relative_path) {
  QV_TRY(validate_relative_path(relative_path, "wiki/", "wiki/"));
  if (!relative_path.ends_with(".md")) {
    return invalid(fmt::format("concept wiki file_path '{}' must end with .md", relative_path));
  }
  // Validation leaves a path of at least "wiki/" + ".md" here.
  constexpr std::string_view kPrefix = "wiki/";
  const std::string_view stem =
      relative_path.substr(kPrefix.size(), relative_path.size() - kPrefix.size() - std::string_view(".md").size());
  if (stem.empty() || stem.find_first_of("/\\") != std::string_view::npos) {
    return invalid(fmt::format("concept wiki file_path '{}' must be flat under wiki/", relative_path));
  }
  return {};
}

Result<void> validate_note_new_name(std::string_view name, MarkdownFileRequirement requirement) {
  if (trim_white_space(name).empty()) return invalid("new name must not be empty");
  QV_TRY(reject_control_characters(name, "new name"));
  if (relative_path_components(name).size() != 1) {
    return invalid(fmt::format("new name '{}' must be a single path segment", name));
  }
  QV_TRY(check_byte_limit("note or folder name", name, kFileNameByteLimit));
  if (requirement == MarkdownFileRequirement::Required && !name.ends_with(".md")) {
    return invalid(fmt::format("note name '{}' must end with .md", name));
  }
  return {};
}

Result<std::string> rebuild_sibling_relative_path(std::string_view path, std::string_view new_name) {
  std::vector<std::string_view> components = relative_path_components(path);
  if (components.empty() || (components.size() == 1 && components.front() == "/")) {
    return broken(fmt::format("failed to resolve parent folder for '{}'", path));
  }
  components.pop_back();
  std::string joined;
  if (components.empty() || new_name.starts_with('/')) {
    // Joining onto nothing, or onto an absolute name, gives the name as it stands.
    joined = std::string(new_name);
  } else {
    for (const std::string_view component : components) {
      if (!joined.empty() && joined != "/") joined.push_back('/');
      joined += component;
    }
    // The root component already ends with the separator: "/a" with "b" gives "/b", not "//b".
    if (joined != "/") joined.push_back('/');
    joined += new_name;
  }
  return to_valid_utf8_lossy(joined);
}

}  // namespace qv::shared
