/*
 * Gives download phases their wire texts and wraps failure details in the one message prefix that
 * callers recognise.
 */
#include "settings/domain/local_whisper_model_download.hpp"

#include <fmt/format.h>

namespace qv::settings {

std::string_view local_whisper_model_download_phase_text(LocalWhisperModelDownloadPhase phase) {
  switch (phase) {
    case LocalWhisperModelDownloadPhase::Downloading:
      return "downloading";
    case LocalWhisperModelDownloadPhase::Verifying:
      return "verifying";
    case LocalWhisperModelDownloadPhase::Complete:
      return "complete";
  }
  // Reached only by a value outside the enumerators, which the switch lets through.
  return "downloading";
}

shared::DomainError local_whisper_model_download_failed(std::string_view detail) {
  return shared::DomainError::infrastructure(fmt::format("{} {}", kLocalWhisperModelDownloadFailedPrefix, detail));
}

}  // namespace qv::settings
