#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// One active concept as sent for level judgement.
struct LevelJudgementConcept {
  shared::ConceptId concept_id;
  knowledge::ConceptLevel current_level = knowledge::ConceptLevel::Idea;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  friend bool operator==(const LevelJudgementConcept&, const LevelJudgementConcept&) = default;
};

struct LevelJudgementRequest {
  // The rendered Level Judgment Policy section of the workspace schema.
  std::string workspace_schema;
  std::vector<LevelJudgementConcept> concepts;
};

struct LevelJudgement {
  shared::ConceptId concept_id;
  knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;
  friend bool operator==(const LevelJudgement&, const LevelJudgement&) = default;
};

// Classifies every concept of a request: one judgement per concept, each once.
class LevelJudgementProvider {
 public:
  virtual ~LevelJudgementProvider() = default;
  virtual shared::Result<std::vector<LevelJudgement>> judge_levels(const LevelJudgementRequest& request) = 0;
};

struct LevelCleanupOutcome {
  std::uint64_t levels_changed = 0;
  std::uint64_t thin_concepts_detected = 0;
  std::uint64_t example_fold_candidates = 0;
  std::uint64_t parent_suggestions = 0;
  // Concepts whose page or row got another level while the model judged them:
  // that level is the user's, and the judgement is not applied.
  std::uint64_t levels_kept = 0;
  friend bool operator==(const LevelCleanupOutcome&, const LevelCleanupOutcome&) = default;
};

// The three diagnostic counts of the hierarchy's weak spots (reported only).
struct LevelDiagnostics {
  std::uint64_t thin_concepts = 0;
  std::uint64_t example_fold_candidates = 0;
  std::uint64_t parent_suggestions = 0;
};

// A changed level to write to a `concepts` row.
struct LevelChange {
  shared::ConceptId concept_id;
  knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;
  // The level the model was shown; the change applies only over that level.
  knowledge::ConceptLevel shown = knowledge::ConceptLevel::Idea;
};

// What a level update did: the rows changed, and the concepts whose row no
// longer held the level the model was shown (left as they are).
struct LevelUpdateOutcome {
  std::uint64_t changed = 0;
  std::vector<shared::ConceptId> kept;
};

// The rows the level cleanup reads and writes. Only active concepts are seen:
// not deleted, not an alias id, not a merged id.
class LevelCleanupStore {
 public:
  virtual ~LevelCleanupStore() = default;
  // Failures: "failed to query thin concept diagnostics: {}".
  virtual shared::Result<LevelDiagnostics> count_diagnostics() const = 0;
  // Every active concept, ordered by id.
  virtual shared::Result<std::vector<LevelJudgementConcept>> list_active_concepts() const = 0;
  // In one transaction: sets level and updated_at on each active row that still
  // holds the level the model was shown. A failure changes no row.
  virtual shared::Result<LevelUpdateOutcome> update_levels(const std::vector<LevelChange>& changes,
                                                           shared::Timestamp updated_at) const = 0;
};

}  // namespace qv::maintenance
