#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::settings {

enum class LocalWhisperModelDownloadPhase { Downloading, Verifying, Complete };

// "downloading", "verifying" or "complete".
std::string_view local_whisper_model_download_phase_text(LocalWhisperModelDownloadPhase phase);

struct LocalWhisperModelDownloadProgress {
  LocalWhisperModelDownloadPhase phase = LocalWhisperModelDownloadPhase::Downloading;
  // While downloading: bytes written so far. While verifying and at completion:
  // the length of the file being verified.
  std::uint64_t received_bytes = 0;
  // While downloading: the declared length of the response, if any. While
  // verifying and at completion: the catalogue's download size.
  std::optional<std::uint64_t> total_bytes;
  friend bool operator==(const LocalWhisperModelDownloadProgress&, const LocalWhisperModelDownloadProgress&) = default;
};

using LocalWhisperModelProgressSink = std::function<void(const LocalWhisperModelDownloadProgress&)>;

// The transfer of one model file. download_to writes the complete body served
// at the address into a new file at the destination, reporting "downloading"
// progress through the sink. A failure is an Infrastructure error whose message
// begins "local whisper model download failed:"; it may leave a partial file at
// the destination, which the caller removes.
class LocalWhisperModelDownloader {
 public:
  virtual ~LocalWhisperModelDownloader() = default;
  virtual shared::Result<void> download_to(const std::string& source_url, const std::filesystem::path& destination,
                                           const LocalWhisperModelProgressSink& progress) = 0;
};

// The message texts the download command turns into its error codes.
inline constexpr std::string_view kLocalWhisperModelDownloadFailedPrefix = "local whisper model download failed:";
inline constexpr std::string_view kLocalWhisperModelChecksumMismatch = "local whisper model checksum mismatch";
inline constexpr std::string_view kLocalWhisperModelIdUnsupported = "local whisper model id is unsupported";

// "local whisper model download failed: {detail}" as an Infrastructure error.
shared::DomainError local_whisper_model_download_failed(std::string_view detail);

}  // namespace qv::settings
