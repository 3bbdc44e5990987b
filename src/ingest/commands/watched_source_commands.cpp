#include "ingest/commands/watched_source_commands.hpp"

namespace qv::ingest {

std::optional<std::string> derive_folder_path(std::string_view file_path) {
  const auto slash = file_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(file_path.substr(0, slash));
}

}  // namespace qv::ingest
