#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::ingest {

// The folder of a workspace-relative note path: the text before its last "/",
// none when there is no "/" or nothing stands before the last one ("/x.md").
std::optional<std::string> derive_folder_path(std::string_view file_path);

}  // namespace qv::ingest
