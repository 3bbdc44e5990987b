#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::lib::ipc {

// Reads one JSON argument value into the type a handler takes. The failure text
// describes the mismatch ("invalid type: floating point `2.5`, expected an
// integer"); the dispatcher wraps it with the key and the command name.
//
// Plain values are read by the kernel's argument readers (shared::ArgumentFields
// and its value readers), so they fail with the same texts as a record's
// fields. A transfer record is read by the nlohmann from_json of its owning
// area; that reader's exception text becomes the failure text.
template <class T>
struct JsonArgument {
  static std::expected<T, std::string> read(const nlohmann::json& value) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(std::string(error.what()));
    } catch (const std::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
  }
};

template <>
struct JsonArgument<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& value);
};

template <>
struct JsonArgument<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& value);
};

// A JSON integer within the signed 64-bit range; fractions are refused.
template <>
struct JsonArgument<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const nlohmann::json& value);
};

// A JSON integer from 0 to 4,294,967,295.
template <>
struct JsonArgument<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const nlohmann::json& value);
};

template <>
struct JsonArgument<std::vector<std::string>> {
  static std::expected<std::vector<std::string>, std::string> read(const nlohmann::json& value);
};

}  // namespace qv::lib::ipc
