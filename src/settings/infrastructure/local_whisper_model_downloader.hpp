#pragma once

#include <chrono>

#include "settings/domain/local_whisper_model_download.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::settings {

// Fetches model files over HTTP(S) with the shared client: redirects followed
// (the repository answers with a redirect to its file store), the body streamed
// in chunks of at most 64 KiB straight into the destination file, which is
// forced to disk at the end. It holds only its time-outs and builds a new
// client for every transfer, so one instance may serve concurrent downloads.
class HttpLocalWhisperModelDownloader final : public LocalWhisperModelDownloader {
 public:
  static constexpr shared::HttpTimeouts kDefaultTimeouts{.connect = std::chrono::seconds(30),
                                                         .total = std::chrono::seconds(3600)};

  explicit HttpLocalWhisperModelDownloader(shared::HttpTimeouts timeouts = kDefaultTimeouts) : timeouts_(timeouts) {}

  shared::Result<void> download_to(const std::string& source_url, const std::filesystem::path& destination,
                                   const LocalWhisperModelProgressSink& progress) override;

 private:
  shared::HttpTimeouts timeouts_;
};

}  // namespace qv::settings
