#include "ingest/application/workspace_root_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "ingest/application/import_directory.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/domain_error.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failed(std::string message) {
  return std::unexpected(shared::sanitize_infrastructure_message(message));
}

bool is_workspace_folder(const fs::path& relative) {
  for (const auto& component : relative) {
    const std::string text = component.string();
    if (text.empty() || text == "." || component.has_root_directory()) continue;
    return shared::equals_ignoring_case(text, ".git") || shared::equals_ignoring_case(text, "wiki") ||
           shared::equals_ignoring_case(text, ".system") || shared::equals_ignoring_case(text, "notes");
  }
  return false;
}

}  // namespace

std::expected<void, std::string> collect_workspace_root_markdown_candidates_from_dir(
    const fs::path& workspace_root, const fs::path& directory, std::vector<fs::path>& candidates) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return failed(
        fmt::format("failed to read workspace directory {}: {}", directory.string(), shared::system_error_text(error)));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    const fs::file_status status = entries->symlink_status(error);
    if (error) {
      return failed(fmt::format("failed to inspect workspace directory entry {}: {}", entry.string(),
                                shared::system_error_text(error)));
    }
    if (fs::is_directory(status)) {
      if (is_workspace_folder(entry.lexically_relative(workspace_root))) continue;
      if (auto done = collect_workspace_root_markdown_candidates_from_dir(workspace_root, entry, candidates); !done) {
        return done;
      }
    } else if (fs::is_regular_file(status)) {
      const std::string name = entry.filename().string();
      if (!shared::is_valid_utf8(name)) continue;
      if (directory == workspace_root && shared::equals_ignoring_case(name, "schema.md")) continue;
      if (shared::equals_ignoring_case(entry.extension().string(), ".md")) candidates.push_back(entry);
    }
  }
  if (error) {
    return failed(fmt::format("failed to inspect workspace root entry {}: {}", directory.string(),
                              shared::system_error_text(error)));
  }
  return {};
}

std::expected<std::vector<fs::path>, std::string> collect_workspace_root_markdown_candidates(
    const fs::path& workspace_root) {
  std::vector<fs::path> candidates;
  if (auto done = collect_workspace_root_markdown_candidates_from_dir(workspace_root, workspace_root, candidates);
      !done) {
    return std::unexpected(done.error());
  }
  std::sort(candidates.begin(), candidates.end(), path_component_less);
  return candidates;
}

}  // namespace qv::ingest
