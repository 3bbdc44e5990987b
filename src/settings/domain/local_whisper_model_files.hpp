#pragma once

#include <optional>
#include <string>

#include "settings/domain/local_whisper_model_catalog.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings {

// The speech model files downloaded to this machine, as local transcription
// looks for one when the settings name none.
class LocalWhisperModelFiles {
 public:
  virtual ~LocalWhisperModelFiles() = default;
  // The display text of the largest verified model file of the source's
  // catalogue (a verified file of the workspace's legacy directory is copied
  // over first); nothing when none is there. Never fails.
  virtual std::optional<std::string> verified_downloaded_model_path(const workspace::QuorvellinHomeLayout& home,
                                                                    const workspace::WorkspaceLayout& workspace,
                                                                    const LocalWhisperModelSource& source) const = 0;
};

}  // namespace qv::settings
