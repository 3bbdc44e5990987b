#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings::test {

// A private home directory and workspace for the local speech model tests.
class LocalWhisperModelFixture : public ::testing::Test {
 protected:
  LocalWhisperModelFixture()
      : home_(workspace::QuorvellinHomeLayout::create(dir_ / "home").value()),
        workspace_(workspace::WorkspaceLayout::create(dir_ / "ws").value()) {}

  std::filesystem::path models_dir() const { return home_.shared_local_whisper_models_dir(); }
  std::filesystem::path legacy_dir() const { return workspace_.legacy_local_whisper_models_dir(); }

  // Writes a file, creating its directory first.
  static void put(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    qv::test::write_file(path, content);
  }

  // The sorted names in a directory; empty when it does not exist.
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(dir, ignored)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  qv::test::TempDir dir_;
  workspace::QuorvellinHomeLayout home_;
  workspace::WorkspaceLayout workspace_;
};

}  // namespace qv::settings::test
