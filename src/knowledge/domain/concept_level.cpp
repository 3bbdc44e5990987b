/*
 * Turns text into a concept level and a level back into its name. Both public parsers go through
 * one helper and differ only in what a failed match becomes: an error quoting the text, or Idea.
 */
#include "knowledge/domain/concept_level.hpp"

#include <fmt/format.h>

#include <optional>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

// Compares against the names as_str gives, so " theme " yields Theme; a new level must join this
// list as well as that switch.
std::optional<ConceptLevel> parse_level(std::string_view text) {
  const std::string_view trimmed = shared::trim_white_space(text);
  for (const ConceptLevel::Value value : {ConceptLevel::Theme, ConceptLevel::Idea, ConceptLevel::Example}) {
    if (shared::equals_ignoring_case(trimmed, ConceptLevel(value).as_str())) return ConceptLevel(value);
  }
  return std::nullopt;
}

}  // namespace

shared::Result<ConceptLevel> ConceptLevel::try_from_str(std::string_view text) {
  if (auto level = parse_level(text)) return *level;
  return std::unexpected(shared::DomainError::validation(fmt::format("unknown concept level '{}'", text)));
}

ConceptLevel ConceptLevel::fallback_from_str(std::string_view text) noexcept {
  return parse_level(text).value_or(ConceptLevel::Idea);
}

std::string_view ConceptLevel::as_str() const noexcept {
  switch (value_) {
    case Theme:
      return "Theme";
    case Idea:
      return "Idea";
    case Example:
      return "Example";
  }
  // Reached only when the value is none of the enumerators.
  return "Idea";
}

}  // namespace qv::knowledge
