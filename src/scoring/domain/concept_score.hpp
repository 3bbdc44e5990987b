#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scoring/domain/activation.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::scoring {

// The weights of the retrieval and the storage part of importance; both finite
// and not negative.
class ImportanceWeights {
 public:
  static shared::Result<ImportanceWeights> try_new(double retrieval, double storage);

  double retrieval() const noexcept { return retrieval_; }
  double storage() const noexcept { return storage_; }

 private:
  ImportanceWeights(double retrieval, double storage) : retrieval_(retrieval), storage_(storage) {}
  double retrieval_;
  double storage_;
};

// What a score computation needs besides the data.
struct ScoringParameters {
  ImportanceWeights weights;
  double act_r_decay;

  // Checks the decay first, then builds the weights, as every command that
  // scores concepts does with the settings' three values.
  static shared::Result<ScoringParameters> from_settings(double act_r_decay, double importance_weight_retrieval,
                                                         double importance_weight_storage);
};

// One concept_scores row.
struct ConceptScoreRecord {
  std::string concept_id;
  double storage_strength = 0.0;
  double cached_importance = 0.0;
  shared::Timestamp cached_at;
  bool is_core = false;
  std::int64_t token_count = 0;
  shared::Timestamp updated_at;

  friend bool operator==(const ConceptScoreRecord&, const ConceptScoreRecord&) = default;
};

// A score row with its concept's surprise level: the unit of every importance
// computation and of the core selection. Storage strength is finite and not
// negative, cached importance finite, the token count not negative.
class ConceptScore {
 public:
  static shared::Result<ConceptScore> from_record(ConceptScoreRecord record, SurpriseLevel surprise);

  const ConceptScoreRecord& record() const noexcept { return record_; }
  ConceptScoreRecord take_record() && { return std::move(record_); }
  SurpriseLevel surprise() const noexcept { return surprise_; }

  // One recorded use: adds the kind's increment and stamps the row.
  void add_storage_strength(double increment, shared::Timestamp at) noexcept {
    record_.storage_strength += increment;
    record_.updated_at = at;
  }
  void set_core(bool is_core, shared::Timestamp at) noexcept {
    record_.is_core = is_core;
    record_.updated_at = at;
  }
  void set_cached_importance(double importance, shared::Timestamp at) noexcept {
    record_.cached_importance = importance;
    record_.cached_at = at;
    record_.updated_at = at;
  }

 private:
  ConceptScore(ConceptScoreRecord record, SurpriseLevel surprise) : record_(std::move(record)), surprise_(surprise) {}
  ConceptScoreRecord record_;
  SurpriseLevel surprise_;
};

// The three parts of importance and their sum.
struct ImportanceBreakdown {
  double retrieval = 0.0;
  double storage = 0.0;
  double surprise = 0.0;
  double total = 0.0;
};

// importance = w_r * logistic(B) + w_s * storage strength + surprise bonus,
// the first term 0.0 without a retrieval strength. Neither clamped nor normalised.
shared::Result<ImportanceBreakdown> importance_breakdown(const ConceptScore& score,
                                                         std::optional<double> retrieval_strength,
                                                         const ImportanceWeights& weights);

// Sets the score's cached importance to the total, stamped with the time; on
// failure the score is unchanged.
shared::Result<double> recalculate_cached_importance(ConceptScore& score, std::optional<double> retrieval_strength,
                                                     const ImportanceWeights& weights, shared::Timestamp at);

// One reference_logs row; the id is absent until the row has been inserted.
struct ReferenceLogRecord {
  std::optional<std::int64_t> id;
  shared::ConceptId concept_id;
  ReferenceEventType event_type;
  double retrieval_weight = 0.0;
  shared::Timestamp referenced_at;
};

}  // namespace qv::scoring
