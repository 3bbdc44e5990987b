#pragma once

// The live concepts as an extraction prompt reads them: short entries, a few at
// a time, never the whole wiki. A concept is live when it is not deleted and
// was not merged into another one.
//
// Names are compared folded: ASCII letters lowercased, '-' and '_' read as
// spaces, every other byte as it is. A word is a run of ASCII letters, ASCII
// digits and bytes from 0x80 on; every other byte separates words.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::knowledge {

struct PromptConceptEntry {
  std::string concept_id;
  std::string name;
  std::string description;  // empty when the concept has none
  double importance = 0.0;  // the cached importance, 0 without a score
  // The ids of the concepts merged into this one (filled by find_by_leading_words only).
  std::vector<std::string> aliases;

  friend bool operator==(const PromptConceptEntry&, const PromptConceptEntry&) = default;
};

// A place in the importance order: the last entry read.
struct PromptConceptPosition {
  double importance = 0.0;
  std::string name;
  std::string concept_id;
};

class PromptConceptCatalog {
 public:
  virtual ~PromptConceptCatalog() = default;

  // At least the live concepts whose folded name, or the folded id of a
  // concept merged into them, is one of `words` or begins with one followed by
  // a byte that is no word byte, and those whose folded name or merged id
  // begins with a byte that is no word byte (or is empty); a few others may
  // come along, so the caller still matches each one. Each once, with all its
  // aliases, in no particular order. `words` are folded.
  virtual shared::Result<std::vector<PromptConceptEntry>> find_by_leading_words(
      const std::vector<std::string>& words) const = 0;

  // Up to `limit` live concepts after `after` (from the first without it) in
  // the order importance (highest first), name, id, leaving out those whose
  // id, name and description together take more than `max_text_bytes` bytes.
  // Fewer than `limit` only at the end of the order. Without aliases.
  virtual shared::Result<std::vector<PromptConceptEntry>> list_by_importance(
      const std::optional<PromptConceptPosition>& after, std::size_t max_text_bytes, std::size_t limit) const = 0;

  // No live concept's id, name and description take fewer bytes together than
  // this; none when there is no concept.
  virtual shared::Result<std::optional<std::size_t>> smallest_text_bytes() const = 0;
};

}  // namespace qv::knowledge
