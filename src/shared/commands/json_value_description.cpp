/*
 * Turns a parsed JSON value into the short phrase that failure texts put after "invalid type:" or
 * "invalid value:", chosen by the type the value is stored as.
 */
#include "shared/commands/json_value_description.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "shared/domain/quoted_text.hpp"

namespace qv::shared {

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Read as unsigned, since a number above the signed maximum would come out negative.
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      // The JSON form keeps the fraction, so 2.0 is not mistaken for an integer.
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // Written out as JSON so that quotes and control characters are escaped. The replace handler
      // matters because dump throws on invalid UTF-8 by default.
      return fmt::format("string {}", nlohmann::json(shared::quoted_prefix(value.get_ref<const std::string&>()))
                                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

}  // namespace qv::shared
