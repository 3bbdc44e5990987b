#pragma once

// Fetching one catalogue model into the shared model directory: transfer to a
// partial file, SHA-1 verification, rename into place, manifest record, with
// progress reports along the way.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/domain/local_whisper_model_catalog.hpp"
#include "settings/domain/local_whisper_model_download.hpp"
#include "settings/domain/settings_config_repository.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings {

// Finds the entry whose id equals model_id exactly; none is the Validation
// error "local whisper model id is unsupported" before anything else happens.
shared::Result<LocalWhisperModelCatalogItem> download_local_whisper_model(
    std::string_view model_id, const workspace::QuorvellinHomeLayout& home, const workspace::WorkspaceLayout& workspace,
    const LocalWhisperModelSource& source, LocalWhisperModelDownloader& downloader,
    const LocalWhisperModelProgressSink& progress);

// The download of one entry. A file already at the model's name is used when
// it verifies; one that fails the checksum is moved aside (renamed to its name,
// a UUID and ".rejected"; only the latest such file of a model is kept, and it
// is removed once a fresh download verified) and the model is downloaded anew. Every failure before
// the final rename removes the partial file.
shared::Result<LocalWhisperModelCatalogItem> download_local_whisper_model_from_catalog(
    const LocalWhisperModelSpec& entry, const workspace::QuorvellinHomeLayout& home,
    const workspace::WorkspaceLayout& workspace, const LocalWhisperModelSource& source,
    LocalWhisperModelDownloader& downloader, const LocalWhisperModelProgressSink& progress);

// Makes the model path the workspace's selected local transcription model: the
// current settings with the local-whisper provider and this path are validated,
// written to the settings file and then handed to the runtime copy. Every other
// setting stays as it was. A settings save running at the same time is not
// ordered against it; the later writer wins, as between two saves.
// workspace_root is the display text of the workspace root, as the settings
// file holds it in data_root.
shared::Result<void> persist_local_whisper_model_selection(std::string_view workspace_root,
                                                           const SettingsConfigRepository& config_repository,
                                                           const SettingsRuntimeState& settings,
                                                           const std::string& model_path);

// Thins out progress reports on their way to the window: at most one report
// per interval within a phase, while the first report of every phase and the
// last one before a phase change (or before flush) always go through. A 1.5 GiB
// model arrives in some 24,000 chunks; the window needs a few updates a second.
class CoalescingProgressSink {
 public:
  explicit CoalescingProgressSink(LocalWhisperModelProgressSink downstream,
                                  std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                                  const shared::Clock& clock = shared::system_clock());

  void report(const LocalWhisperModelDownloadProgress& progress);
  // Sends a report still held back; call it when the download has ended.
  void flush();
  // A sink for the download flow that reports into this object.
  LocalWhisperModelProgressSink sink();

 private:
  void send(const LocalWhisperModelDownloadProgress& progress);

  LocalWhisperModelProgressSink downstream_;
  std::chrono::milliseconds interval_;
  const shared::Clock& clock_;
  std::optional<LocalWhisperModelDownloadPhase> phase_;
  shared::Clock::SteadyTime last_sent_{};
  std::optional<LocalWhisperModelDownloadProgress> held_;
};

}  // namespace qv::settings
