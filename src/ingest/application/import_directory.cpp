#include "ingest/application/import_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "ingest/application/import_file.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"

namespace qv::ingest {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

using shared::invalid;

using shared::broken;

}  // namespace

bool path_component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

Result<void> collect_directory_files(const fs::path& directory, std::vector<fs::path>& files) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    return broken(
        fmt::format("failed to read import directory '{}': {}", directory.string(), shared::system_error_text(error)));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path entry = entries->path();
    const fs::file_status status = fs::symlink_status(entry, error);
    if (error) {
      return broken(fmt::format("failed to inspect import directory entry '{}': {}", entry.string(),
                                shared::system_error_text(error)));
    }
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      QV_TRY(collect_directory_files(entry, files));
    } else if (fs::is_regular_file(status) && is_supported_import_file_extension(entry)) {
      auto bytes = shared::read_file_bytes(entry);
      if (bytes && shared::is_valid_utf8(*bytes)) files.push_back(entry);
    }
  }
  if (error) {
    return broken(fmt::format("failed to inspect import directory entry '{}': {}", directory.string(),
                              shared::system_error_text(error)));
  }
  return {};
}

Result<std::string> build_directory_import_target_path(const std::optional<std::string>& target_folder,
                                                       std::string_view directory_name, const fs::path& relative_path) {
  std::string target = target_folder ? *target_folder : std::string("notes");
  target += '/';
  target.append(directory_name);
  std::vector<std::string> components;
  for (const auto& component : relative_path) {
    const std::string text = component.string();
    if (text.empty() || text == "." || text == ".." || component.has_root_directory()) {
      return invalid(
          fmt::format("directory import path '{}' contains unsupported path components", relative_path.string()));
    }
    if (!shared::is_valid_utf8(text)) {
      return invalid(fmt::format("directory import path '{}' is not valid utf-8",
                                 shared::to_valid_utf8_lossy(relative_path.string())));
    }
    components.push_back(text);
  }
  if (components.empty()) {
    return invalid(
        fmt::format("directory import path '{}' contains unsupported path components", relative_path.string()));
  }
  components.back() = markdown_note_name(components.back());
  for (const auto& component : components) {
    target += '/';
    target += component;
  }
  return target;
}

Result<std::vector<shared::SourceId>> import_directory_to_folder_with_pipeline_policy(
    std::string_view path, const std::optional<std::string>& target_folder, const ImportedFileRepository& files,
    const DataSourceRepository& data_sources, PipelinePolicy policy) {
  const shared::Timestamp now = shared::Timestamp::now();
  const fs::path expanded = QV_TRY(expand_home_path(path));
  std::error_code error;
  const fs::file_status status = fs::status(expanded, error);
  if (error || !fs::exists(status)) {
    if (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      return invalid(fmt::format("import directory '{}' does not exist", expanded.string()));
    }
    return invalid(fmt::format("import directory '{}' could not be inspected: {}", expanded.string(),
                               shared::system_error_text(error)));
  }
  if (!fs::is_directory(status)) return invalid(fmt::format("import path '{}' is not a directory", expanded.string()));
  const fs::path canonical = fs::canonical(expanded, error);
  if (error) {
    return invalid(fmt::format("import directory '{}' could not be resolved: {}", expanded.string(),
                               shared::system_error_text(error)));
  }
  std::optional<std::string> folder;
  if (target_folder) folder = QV_TRY(normalize_import_target_folder_path(*target_folder));
  const std::string directory_name = canonical.filename().string();
  if (directory_name.empty() || !shared::is_valid_utf8(directory_name)) {
    return invalid(fmt::format("import directory '{}' does not have a valid name", canonical.string()));
  }

  std::vector<fs::path> collected;
  QV_TRY(collect_directory_files(canonical, collected));
  std::sort(collected.begin(), collected.end(), path_component_less);
  if (collected.empty()) {
    return invalid(fmt::format("import directory '{}' does not contain supported UTF-8 text files ({})",
                               canonical.string(), kSupportedImportExtensions));
  }

  std::vector<shared::SourceId> ids;
  ids.reserve(collected.size());
  for (const auto& file : collected) {
    const fs::path relative = file.lexically_relative(canonical);
    if (relative.empty() || *relative.begin() == "..") {
      return broken(
          fmt::format("failed to derive import path relative to '{}': {}", canonical.string(), "prefix not found"));
    }
    const std::string target_path = QV_TRY(build_directory_import_target_path(folder, directory_name, relative));
    const std::string file_text = file.string();
    if (!shared::is_valid_utf8(file_text)) {
      return invalid(
          fmt::format("directory import path '{}' is not valid utf-8", shared::to_valid_utf8_lossy(file_text)));
    }
    const fs::path original = QV_TRY(canonical_original_path(file_text));
    ids.push_back(QV_TRY(import_file_at_path_with_original(original, target_path, files, data_sources, now, policy)));
  }
  return ids;
}

}  // namespace qv::ingest
