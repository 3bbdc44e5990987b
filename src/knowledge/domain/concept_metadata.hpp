#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// One row of the `concepts` table. The wiki page holds the same fields; the row
// alone knows whether the surprise was set by hand and whether the concept was
// deleted.
struct ConceptMetadataRecord {
  shared::ConceptId concept_id;
  std::string name;
  ConceptLevel level = ConceptLevel::Idea;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string surprise;
  bool surprise_overridden = false;
  shared::Timestamp created_at;
  shared::Timestamp updated_at;
  std::optional<shared::Timestamp> deleted_at;

  friend bool operator==(const ConceptMetadataRecord&, const ConceptMetadataRecord&) = default;
};

// A concept below another one through narrower_than or example_of links; depth 1
// is a direct child.
struct DescendantConcept {
  shared::ConceptId concept_id;
  ConceptLevel level = ConceptLevel::Idea;
  std::uint32_t depth = 0;

  friend bool operator==(const DescendantConcept&, const DescendantConcept&) = default;
};

// The `concepts` rows. Ids that were merged away (aliases and merged ids) are
// invisible to every read; find_by_id also returns softly deleted rows so that
// callers can tell "deleted" from "not found", while list_all returns active rows only.
class ConceptMetadataRepository {
 public:
  virtual ~ConceptMetadataRepository() = default;

  // Inserts or replaces the row; a row keeps the creation time of its first save.
  virtual shared::Result<void> save(const ConceptMetadataRecord& record) const = 0;
  virtual shared::Result<std::optional<ConceptMetadataRecord>> find_by_id(const shared::ConceptId& id) const = 0;
  virtual shared::Result<void> mark_deleted_by_id(const shared::ConceptId& id, shared::Timestamp deleted_at) const = 0;
  // Ordered by name, then id.
  virtual shared::Result<std::vector<ConceptMetadataRecord>> list_all() const = 0;
  // Ordered by depth, then id; each concept once, at its smallest depth.
  virtual shared::Result<std::vector<DescendantConcept>> find_descendants(const shared::ConceptId& id,
                                                                          std::uint32_t max_depth) const = 0;
};

}  // namespace qv::knowledge
