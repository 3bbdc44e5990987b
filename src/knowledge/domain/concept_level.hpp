#pragma once

#include <cstdint>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::knowledge {

// How abstract a concept is. Written in wiki pages and JSON as "Theme", "Idea"
// or "Example". The class wraps a plain enumeration so that the parsers can sit
// beside the values (ConceptLevel::Theme, ConceptLevel::fallback_from_str).
class ConceptLevel {
 public:
  enum Value : std::uint8_t { Theme, Idea, Example };

  constexpr ConceptLevel(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // "Theme", "Idea" or "Example" in any case, after trimming; anything else
  // fails with "unknown concept level '{}'" quoting the text untrimmed.
  static shared::Result<ConceptLevel> try_from_str(std::string_view text);
  // As try_from_str, with Idea in place of every failure.
  static ConceptLevel fallback_from_str(std::string_view text) noexcept;

  std::string_view as_str() const noexcept;
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

}  // namespace qv::knowledge
