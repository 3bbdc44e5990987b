#include "shared/infrastructure/strict_json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace qv::shared {

namespace {

// Thrown from the parser callback to stop at the first container past the
// nesting limit; the parser itself has no limit of its own.
struct NestingTooDeep {};

template <class Json>
std::expected<Json, std::string> parse_with(std::string_view text, bool refuse_duplicate_keys) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  typename Json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
      case nlohmann::json::parse_event_t::array_start:
        // depth counts the containers already open around this one.
        if (depth >= static_cast<int>(kMaxJsonNesting)) throw NestingTooDeep{};
        if (refuse_duplicate_keys && event == nlohmann::json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (refuse_duplicate_keys && !open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (refuse_duplicate_keys && !open_objects.empty() &&
            !open_objects.back().insert(parsed.template get<std::string>()).second && !duplicate) {
          duplicate = parsed.template get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (duplicate) return std::unexpected("duplicate key '" + quoted_prefix(*duplicate) + "'");
    return value;
  } catch (const NestingTooDeep&) {
    static_assert(kMaxJsonNesting == 256, "the nesting message names the limit");
    return std::unexpected(std::string(kJsonNestingTooDeep));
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
