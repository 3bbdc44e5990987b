/*
 * Reads single keys from a parsed frontmatter map and checks their type. A failed type check
 * becomes a validation error that names the key, and the first failure ends the read. The readers
 * build on each other: the timestamp goes through the string reader, and the sequence reader hands
 * its items to string_items.
 */
#include "workspace/domain/frontmatter_fields.hpp"

#include <fmt/format.h>

namespace qv::workspace {

namespace {

std::unexpected<shared::DomainError> key_error(const char* pattern, std::string_view key) {
  // The pattern is a function parameter, not a compile-time constant, so fmt needs the runtime
  // wrapper; keep one "{}" in each pattern.
  return std::unexpected(shared::DomainError::validation(fmt::format(fmt::runtime(pattern), key)));
}

// The pointer leads into the map, so it holds only while that entry stays in place.
const FrontmatterValue* find_key(const Frontmatter& frontmatter, std::string_view key) {
  const auto it = frontmatter.find(key);
  return it == frontmatter.end() ? nullptr : &it->second;
}

}  // namespace

shared::Result<std::string> required_string(const Frontmatter& frontmatter, std::string_view key) {
  const FrontmatterValue* value = find_key(frontmatter, key);
  if (value == nullptr) return key_error("frontmatter key '{}' is required", key);
  if (const std::string* text = value->as_string()) return *text;
  // A key that is present but null also ends here, while optional_string takes null as nothing.
  return key_error("frontmatter key '{}' must be a string", key);
}

shared::Result<std::optional<std::string>> optional_string(const Frontmatter& frontmatter, std::string_view key) {
  const FrontmatterValue* value = find_key(frontmatter, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (const std::string* text = value->as_string()) return std::optional<std::string>(*text);
  return key_error("frontmatter key '{}' must be a string or null", key);
}

shared::Result<std::vector<std::string>> required_string_sequence(const Frontmatter& frontmatter,
                                                                  std::string_view key) {
  const FrontmatterValue* value = find_key(frontmatter, key);
  if (value == nullptr) return key_error("frontmatter key '{}' is required", key);
  const FrontmatterValue::Sequence* items = value->as_sequence();
  if (items == nullptr) return key_error("frontmatter key '{}' must be a sequence", key);
  // An empty sequence passes and gives an empty list.
  return string_items(*items, key);
}

shared::Result<shared::Timestamp> required_timestamp(const Frontmatter& frontmatter, std::string_view key) {
  const std::string text = QV_TRY(required_string(frontmatter, key));
  // Text that is a string but no valid time fails with the parser's own error, which is not built
  // from the key here.
  return shared::Timestamp::parse_rfc3339(text);
}

shared::Result<std::vector<std::string>> string_items(const FrontmatterValue::Sequence& items, std::string_view key) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const FrontmatterValue& item : items) {
    const std::string* text = item.as_string();
    // One wrong item refuses the whole sequence: "a" followed by the integer 3 gives the error,
    // not a list with "a".
    if (text == nullptr) return key_error("frontmatter key '{}' must contain only strings", key);
    texts.push_back(*text);
  }
  return texts;
}

}  // namespace qv::workspace
