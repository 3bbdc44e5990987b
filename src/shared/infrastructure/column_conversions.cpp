/*
 * Converts string lists to JSON array text and back, reporting failures in both directions as
 * infrastructure errors instead of letting JSON exceptions escape.
 */
#include "shared/infrastructure/column_conversions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shared/infrastructure/strict_json.hpp"

namespace qv::shared {

Result<std::string> serialize_string_list(const std::vector<std::string>& values) {
  try {
    // dump() throws on a string that is not valid UTF-8, hence the catch.
    return nlohmann::json(values).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to serialize string list as json: {}", error.what())));
  }
}

Result<std::vector<std::string>> deserialize_string_list(std::optional<std::string_view> value,
                                                         std::string_view label) {
  if (!value) return std::vector<std::string>{};
  // Dereferences value, so it must stay below the null check.
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse {} json value '{}': {}", label, *value, reason)));
  };
  auto parsed = parse_json(*value);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("expected a json array of strings");
  std::vector<std::string> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    // One wrong element rejects the whole list: ["a", 1] gives an error, not ["a"]. The check also
    // keeps get<std::string>() from throwing.
    if (!element.is_string()) return fail("expected a json array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace qv::shared
