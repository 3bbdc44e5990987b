#pragma once

// Remote transcription: a multipart POST of the audio to the service's
// "/v1/audio/transcriptions" with the API key as a bearer token. Redirects are
// never followed, so the key goes nowhere but to the configured address.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/domain/temporary_audio_file.hpp"
#include "shared/domain/result.hpp"
#include "shared/infrastructure/http_client.hpp"

namespace qv::capture {

// The service's base address this build was configured with.
std::string_view configured_whisper_api_base_url();

// How long an upload may move nothing before it is given up.
inline constexpr std::chrono::seconds kWhisperUploadStall{60};

class WhisperTranscriber final : public Transcriber {
 public:
  // "whisper api key is not configured" for a blank key; base_url has no trailing slash.
  // stall: how long an upload (or its answer's body) may move nothing before it is given up.
  static shared::Result<WhisperTranscriber> create(
      std::string api_key, std::optional<std::string> language,
      std::string base_url = std::string(configured_whisper_api_base_url()),
      std::chrono::seconds stall = kWhisperUploadStall);

  shared::Result<std::string> transcribe(const TemporaryAudioFile& audio) override;
  shared::Result<std::string> transcribe_recorded_audio(std::string_view file_name, std::string_view mime_type,
                                                        std::string bytes);

  shared::Result<shared::MultipartBody> multipart_form_from_bytes(std::string bytes, std::string_view file_name,
                                                                  std::string_view mime_type) const;
  // A rate limit, an overload or a failure of the service carries its code
  // (with the wait a rate limit asks for in the message).
  static shared::Result<std::string> parse_response(std::uint16_t status, std::string_view body,
                                                    std::optional<std::string_view> retry_after = std::nullopt);

  const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  WhisperTranscriber(std::string endpoint, std::string api_key, std::optional<std::string> language,
                     shared::HttpClient client, std::chrono::seconds stall);

  std::string endpoint_;
  std::string api_key_;
  std::optional<std::string> language_;
  shared::HttpClient client_;
  std::chrono::seconds stall_;
};

// The outer bound of an upload of this many bytes with its answer: 90
// seconds for the service's own work, plus the upload at 4 KiB a second, so a
// recording near the size limit still goes up a slow line. An upload that
// stops moving is given up long before (kWhisperUploadStall).
std::chrono::milliseconds remote_transcription_time_limit(std::size_t upload_bytes);

// The service's explanation of an error: error.message of an error envelope,
// else the trimmed body when it is not blank.
std::optional<std::string> whisper_error_detail(std::string_view body);
// True for "type/subtype" with optional ";name=value" parameters of token characters.
bool is_valid_mime_type(std::string_view mime_type);
// The file name without CR, LF and double quotes, which would break out of
// the part's header.
std::string multipart_safe_file_name(std::string_view file_name);

}  // namespace qv::capture
