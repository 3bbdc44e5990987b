#include "ingest/domain/port.hpp"

#include <string>

#include "shared/domain/unicode.hpp"

namespace qv::ingest {

std::optional<PipelinePolicy> nearest_folder_policy(const std::vector<NoteFolderPolicyRecord>& records,
                                                    std::string_view folder_path) {
  std::string_view path = shared::trim_white_space(folder_path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> candidates;
  std::string prefix;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) {
      if (!prefix.empty()) prefix += '/';
      prefix.append(path.substr(start, end - start));
      candidates.push_back(prefix);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    for (const auto& record : records) {
      if (record.folder_path == *candidate) return record.policy;
    }
  }
  return std::nullopt;
}

}  // namespace qv::ingest
