#pragma once

#include <filesystem>
#include <optional>

#include "platform/shell/shell_services.hpp"

namespace qv::test {

// The user's directories as the environment gives them: HOME, and the documents
// directory from XDG_DOCUMENTS_DIR, else from the XDG user-dirs file
// (${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs), else $HOME/Documents.
class EnvironmentPathResolver final : public platform::PathResolver {
 public:
  shared::Result<std::filesystem::path> documents_dir() const override;
  shared::Result<std::filesystem::path> home_dir() const override;
};

}  // namespace qv::test
