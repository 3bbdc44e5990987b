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

// Fixed directories; an absent one fails to resolve.
class FixedPathResolver final : public platform::PathResolver {
 public:
  FixedPathResolver(std::optional<std::filesystem::path> documents, std::optional<std::filesystem::path> home)
      : documents_(std::move(documents)), home_(std::move(home)) {}
  shared::Result<std::filesystem::path> documents_dir() const override;
  shared::Result<std::filesystem::path> home_dir() const override;

 private:
  std::optional<std::filesystem::path> documents_;
  std::optional<std::filesystem::path> home_;
};

}  // namespace qv::test
