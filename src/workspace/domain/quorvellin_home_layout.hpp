#pragma once

#include <filesystem>

#include "shared/domain/result.hpp"

namespace qv::workspace {

// The per-user directory ".quorvellin" in the home directory: the workspace
// registry and the speech models shared by all workspaces.
class QuorvellinHomeLayout {
 public:
  static shared::Result<QuorvellinHomeLayout> create(std::filesystem::path home_dir);

  const std::filesystem::path& home_dir() const noexcept { return home_dir_; }
  std::filesystem::path app_dir() const { return home_dir_ / ".quorvellin"; }
  std::filesystem::path registry_file() const { return app_dir() / "config.yaml"; }
  std::filesystem::path shared_local_whisper_models_dir() const { return app_dir() / "models" / "whisper"; }

 private:
  explicit QuorvellinHomeLayout(std::filesystem::path home_dir) : home_dir_(std::move(home_dir)) {}
  std::filesystem::path home_dir_;
};

}  // namespace qv::workspace
