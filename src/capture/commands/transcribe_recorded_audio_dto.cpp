#include "capture/commands/transcribe_recorded_audio_dto.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "shared/commands/json_value_description.hpp"

namespace qv::capture {

namespace {

[[noreturn]] void refuse(const nlohmann::json& value, std::string_view expected) {
  throw std::invalid_argument(
      fmt::format("invalid type: {}, expected {}", shared::describe_json_value(value), expected));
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
    if (element.is_number_unsigned()) {
      const auto number = element.get_ref<const nlohmann::json::number_unsigned_t&>();
      if (number > 255) {
        throw std::invalid_argument(fmt::format("invalid value: integer `{}`, expected u8", number));
      }
      bytes[at++] = static_cast<char>(number);
    } else if (element.is_number_integer()) {
      throw std::invalid_argument(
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

std::optional<std::string> read_optional_string(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_string(*value);
}

}  // namespace

void from_json(const nlohmann::json& value, TranscribeRecordedAudioRequestDto& dto) {
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      throw std::invalid_argument(
          fmt::format("invalid length {}, expected struct TranscribeRecordedAudioRequestDto with 3 elements", value.size()));
    }
    dto.audio_bytes = read_bytes(value[0]);
    dto.file_name = read_string(value[1]);
    dto.mime_type = read_optional_string(value.size() == 3 ? &value[2] : nullptr);
    return;
  }
  if (!value.is_object()) refuse(value, "struct TranscribeRecordedAudioRequestDto");
  const auto bytes = value.find("audioBytes");
  if (bytes == value.end()) throw std::invalid_argument("missing field `audioBytes`");
  const auto name = value.find("fileName");
  if (name == value.end()) throw std::invalid_argument("missing field `fileName`");
  dto.audio_bytes = read_bytes(*bytes);
  dto.file_name = read_string(*name);
  const auto mime = value.find("mimeType");
  dto.mime_type = read_optional_string(mime == value.end() ? nullptr : &*mime);
}

}  // namespace qv::capture
