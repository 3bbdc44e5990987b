#pragma once

#include <filesystem>

namespace qv::shared {

// Where the program keeps its own files inside a workspace, for every area:
// the folder beside notes and wiki, and the database in it. Nothing is checked
// or looked up; an empty root gives paths relative to the current directory.
// workspace::WorkspaceLayout takes its paths from these, so the two never differ.
inline std::filesystem::path workspace_system_dir(const std::filesystem::path& root) {
  return root / ".system";
}
inline std::filesystem::path workspace_database_file(const std::filesystem::path& root) {
  return workspace_system_dir(root) / "quorvellin.db";
}

}  // namespace qv::shared
