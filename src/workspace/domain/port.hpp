#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::workspace {

// What a bootstrap has to tell the user besides success: a file it found but
// did not take over, and why. The texts are sentences for the interface.
struct BootstrapReport {
  std::vector<std::string> notices;
};

// Makes a directory a usable workspace: the directory skeleton and the starter
// files that are missing. Never overwrites a file.
class WorkspaceBootstrapper {
 public:
  virtual ~WorkspaceBootstrapper() = default;
  virtual shared::Result<BootstrapReport> bootstrap(const WorkspaceLayout& layout) const = 0;
};

// Whether a settings file that an older version left in a workspace root is
// one of ours: a file that would not load as the workspace settings must not
// become them, or the program would never start on that workspace again.
class LegacySettingsCheck {
 public:
  virtual ~LegacySettingsCheck() = default;
  // Success when the text loads as the settings of the workspace; otherwise why not.
  virtual shared::Result<void> check(std::string_view text, const WorkspaceLayout& layout) const = 0;
};

// Removes a directory with everything below it without following symbolic
// links. The error's message is the operating system's text alone, so that the
// caller can put it into its own sentence.
class DirectoryTreeRemover {
 public:
  virtual ~DirectoryTreeRemover() = default;
  virtual shared::Result<void> remove_tree(const std::filesystem::path& directory) const = 0;
};

// The text of the workspace's policy document, read anew at every call:
// SCHEMA.md of the workspace root, else the legacy schema.md, whole as UTF-8;
// nothing when neither exists.
class WorkspaceSchemaSource {
 public:
  virtual ~WorkspaceSchemaSource() = default;
  virtual shared::Result<std::optional<std::string>> load_text(const WorkspaceLayout& layout) const = 0;
};

}  // namespace qv::workspace
