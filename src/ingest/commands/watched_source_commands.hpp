#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/application/manage_watched_sources.hpp"
#include "ingest/commands/import_commands.hpp"

namespace qv::ingest {

// The IPC form of one watched source.
struct WatchedSourceDto {
  std::string source_id;
  std::string original_path;
  std::string title;
  std::string kind;    // "file" or "directory"
  std::string status;  // "watching", "changed" or "inaccessible"
  std::optional<std::string> last_checked_at;

  static WatchedSourceDto from_entry(const WatchedSourceListEntry& entry);
};
void to_json(nlohmann::ordered_json& json, const WatchedSourceDto& dto);

// The command handlers sit in a namespace of their own: the use cases of the
// same names take the same arguments.
namespace commands {

// "register_watched_file": the source id; the extraction started afterwards
// sends no events.
shared::CommandResult<std::string> register_watched_file(const std::string& path,
                                                         const ImportCommandServices& services);
// "register_watched_directory": every saved id, the directory's first; only
// the file rows are handed to extraction.
shared::CommandResult<std::vector<std::string>> register_watched_directory(const std::string& path,
                                                                           const ImportCommandServices& services);
shared::CommandResult<std::vector<WatchedSourceDto>> list_watched_files(const DataSourceRepository& data_sources);
shared::CommandResult<void> unwatch(const std::string& source_id, const DataSourceRepository& data_sources);

}  // namespace commands

// The folder of a workspace-relative note path: the text before its last "/",
// none when there is no "/" or nothing stands before the last one ("/x.md").
std::optional<std::string> derive_folder_path(std::string_view file_path);

}  // namespace qv::ingest
