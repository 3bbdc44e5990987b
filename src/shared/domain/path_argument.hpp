#pragma once

#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

// The first checks of every command argument that names a file, a folder or a
// new name, before anything is resolved or written. A NUL would cut the text
// short at the system call, so that the file touched is not the one named.

// "{what} must not contain control characters" for any control character.
Result<void> reject_control_characters(std::string_view text, std::string_view what);

// A path outside the workspace (a workspace root, an import source, a watched
// file): free of control characters and absolute, never resolved against the
// process's working directory. "{what} '{text}' must be an absolute path".
Result<void> require_absolute_path(std::string_view text, std::string_view what);

}  // namespace qv::shared
