#include "shared/infrastructure/strict_json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace qv::shared {

namespace {

template <class Json>
std::expected<Json, std::string> parse_with(std::string_view text, bool refuse_duplicate_keys) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  typename Json::parser_callback_t callback = nullptr;
  if (refuse_duplicate_keys) {
    callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
      switch (event) {
        case nlohmann::json::parse_event_t::object_start:
          open_objects.emplace_back();
          break;
        case nlohmann::json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case nlohmann::json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second &&
              !duplicate) {
            duplicate = parsed.template get<std::string>();
          }
          break;
        default:
          break;
      }
      return true;
    };
  }
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (duplicate) return std::unexpected("duplicate key '" + *duplicate + "'");
    return value;
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  return parse_with<nlohmann::json>(text, false);
}
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text, false);
}
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  return parse_with<nlohmann::json>(text, true);
}
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text, true);
}

}  // namespace qv::shared
