#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// One candidate Idea offered as a child of a new Theme.
struct ThemeSynthesisConcept {
  shared::ConceptId concept_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  friend bool operator==(const ThemeSynthesisConcept&, const ThemeSynthesisConcept&) = default;
};

struct ThemeSynthesisRequest {
  // The rendered Level Judgment Policy section of the workspace schema.
  std::string workspace_schema;
  std::vector<ThemeSynthesisConcept> concepts;
};

// A validated proposal: a new id, its texts, its children and a confidence in 0..=1.
struct ThemeSynthesisProposal {
  shared::ConceptId concept_id;
  std::string name;
  std::string description;
  std::string definition;
  std::string context_description;
  std::vector<std::string> tags;
  std::vector<shared::ConceptId> child_ids;
  double confidence = 0.0;
  friend bool operator==(const ThemeSynthesisProposal&, const ThemeSynthesisProposal&) = default;
};

class ThemeSynthesisProvider {
 public:
  virtual ~ThemeSynthesisProvider() = default;
  virtual shared::Result<std::vector<ThemeSynthesisProposal>> synthesize_themes(
      const ThemeSynthesisRequest& request) = 0;
};

struct ThemeSynthesisOutcome {
  std::uint64_t candidates = 0;
  std::uint64_t themes_synthesized = 0;
  std::uint64_t relationships_created = 0;
  friend bool operator==(const ThemeSynthesisOutcome&, const ThemeSynthesisOutcome&) = default;
};

// What theme synthesis reads of the `concepts` rows beyond the repositories.
class ThemeSynthesisStore {
 public:
  virtual ~ThemeSynthesisStore() = default;
  // Active concepts of any level, and active Themes.
  // Failures: "failed to query thin concept diagnostics: {}".
  virtual shared::Result<std::uint64_t> count_active_concepts() const = 0;
  virtual shared::Result<std::uint64_t> count_active_themes() const = 0;
  // Up to limit active Ideas: parentless first, longest description next, then by id.
  virtual shared::Result<std::vector<ThemeSynthesisConcept>> list_candidate_ideas(std::uint32_t limit) const = 0;
  // Whether the id lives on as an alias or a merged concept; such an id is taken.
  virtual shared::Result<bool> is_merged_away(const shared::ConceptId& id) const = 0;
  // Takes a Theme that a crash left half-written out of the database again:
  // its relationships and its row, in one transaction.
  virtual shared::Result<void> remove_unfinished_theme(const shared::ConceptId& id) const = 0;
};

}  // namespace qv::maintenance
