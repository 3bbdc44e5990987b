#pragma once

// The argument of "transcribe_recorded_audio": the audio bytes the interface
// recorded, with their file name and MIME type, as an object or as an array
// of the three values in this order.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::capture {

struct TranscribeRecordedAudioRequestDto {
  std::string audio_bytes;
  std::string file_name;
  std::optional<std::string> mime_type;
};

// Throws std::invalid_argument with the reason for a value of another shape.
void from_json(const nlohmann::json& value, TranscribeRecordedAudioRequestDto& dto);

}  // namespace qv::capture
