/*
 * Reads the request from JSON, either as an object with named fields or as an array by position,
 * and refuses a wrong shape by throwing. Both forms share the same readers for bytes and strings,
 * so a value is judged alike in each.
 */
#include "capture/commands/transcribe_recorded_audio_dto.hpp"

#include <fmt/format.h>

#include "shared/commands/argument_fields.hpp"

namespace qv::capture {

namespace {

// Marked noreturn so that the readers can go on after the call as if the type were right.
[[noreturn]] void refuse(const nlohmann::json& value, std::string_view expected) {
  shared::refuse_argument_type(value, expected);
}

std::string read_bytes(const nlohmann::json& value) {
  // The bridge holds a long list of byte values as bytes.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (!value.is_array()) refuse(value, "a sequence");
  std::string bytes;
  bytes.resize(value.size());
  std::size_t at = 0;
  for (const auto& element : value) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values. 255 is stored, 256 is refused here, a parsed -1 falls to the next branch, and 1.5 is
    // refused as the wrong type.
    if (element.is_number_unsigned()) {
      const auto number = element.get_ref<const nlohmann::json::number_unsigned_t&>();
      if (number > 255) {
        shared::refuse_argument(fmt::format("invalid value: integer `{}`, expected u8", number));
      }
      bytes[at++] = static_cast<char>(number);
    } else if (element.is_number_integer()) {
      shared::refuse_argument(
          fmt::format("invalid value: integer `{}`, expected u8", element.get<nlohmann::json::number_integer_t>()));
    } else {
      refuse(element, "u8");
    }
  }
  return bytes;
}

std::string read_string(const nlohmann::json& value) {
  if (!value.is_string()) refuse(value, "a string");
  return value.get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& value, TranscribeRecordedAudioRequestDto& dto) {
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      shared::refuse_argument(fmt::format(
          "invalid length {}, expected struct TranscribeRecordedAudioRequestDto with 3 elements", value.size()));
    }
    dto.audio_bytes = read_bytes(value[0]);
    dto.file_name = read_string(value[1]);
    // Two elements, or null as the third, leave the MIME type untouched.
    if (value.size() == 3 && !value[2].is_null()) dto.mime_type = read_string(value[2]);
    return;
  }
  const shared::ArgumentFields fields(value, "struct TranscribeRecordedAudioRequestDto");
  // Both required fields are looked up before either is converted, so a missing name is noticed
  // before a long byte list is read.
  const auto& bytes = fields.required("audioBytes");
  const auto& name = fields.required("fileName");
  dto.audio_bytes = read_bytes(bytes);
  dto.file_name = read_string(name);
  dto.mime_type = fields.optional_text("mimeType");
}

}  // namespace qv::capture
