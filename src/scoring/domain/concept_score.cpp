/*
 * Checks the numbers that go into a concept's score and combines them into its importance.
 * Weights, parameters and scores are built through functions that return an error for values out
 * of range, so the formula in importance_breakdown can take them as given.
 * recalculate_cached_importance runs that formula and stores the total in the score.
 */
#include "scoring/domain/concept_score.hpp"

#include <cmath>

#include <fmt/format.h>

namespace qv::scoring {

using shared::DomainError;
using shared::Result;

namespace {

Result<void> require_finite(double value, std::string_view name) {
  if (!std::isfinite(value)) return std::unexpected(DomainError::validation(fmt::format("{} must be finite", name)));
  return {};
}

// Negative zero compares equal to zero and passes.
Result<void> require_not_negative(double value, std::string_view name) {
  if (value < 0.0) return std::unexpected(DomainError::validation(fmt::format("{} must be >= 0", name)));
  return {};
}

}  // namespace

Result<ImportanceWeights> ImportanceWeights::try_new(double retrieval, double storage) {
  // The finite check comes first because NaN is not below zero and would pass the second check.
  QV_TRY(require_finite(retrieval, "retrieval weight"));
  QV_TRY(require_not_negative(retrieval, "retrieval weight"));
  QV_TRY(require_finite(storage, "storage weight"));
  QV_TRY(require_not_negative(storage, "storage weight"));
  return ImportanceWeights(retrieval, storage);
}

Result<ScoringParameters> ScoringParameters::from_settings(double act_r_decay, double importance_weight_retrieval,
                                                           double importance_weight_storage) {
  QV_TRY(check_act_r_decay(act_r_decay));
  auto weights = QV_TRY(ImportanceWeights::try_new(importance_weight_retrieval, importance_weight_storage));
  return ScoringParameters{weights, act_r_decay};
}

Result<ConceptScore> ConceptScore::from_record(ConceptScoreRecord record, SurpriseLevel surprise) {
  QV_TRY(require_finite(record.storage_strength, "storage strength"));
  QV_TRY(require_not_negative(record.storage_strength, "storage strength"));
  // The stored importance need only be finite; a negative value is accepted.
  QV_TRY(require_finite(record.cached_importance, "cached importance"));
  if (record.token_count < 0) return std::unexpected(DomainError::validation("token count must be >= 0"));
  return ConceptScore(std::move(record), surprise);
}

Result<ImportanceBreakdown> importance_breakdown(const ConceptScore& score, std::optional<double> retrieval_strength,
                                                 const ImportanceWeights& weights) {
  ImportanceBreakdown breakdown;
  if (retrieval_strength) {
    QV_TRY(require_finite(*retrieval_strength, "retrieval strength"));
    // The logistic function maps any finite strength into the range 0 to 1, so the weight is the
    // most this part can add. A strength of 0 gives half the weight. For a very negative strength
    // the exponential overflows to infinity and the quotient becomes 0, which is still finite.
    breakdown.retrieval = weights.retrieval() * (1.0 / (1.0 + std::exp(-*retrieval_strength)));
  }
  breakdown.storage = weights.storage() * score.record().storage_strength;
  breakdown.surprise = score.surprise().bonus();
  // With weights 1 and 0.5, strength 0, storage strength 0.4 and High surprise this is 0.5 + 0.2 +
  // 1.0 = 1.7. Rounding depends on the order of addition, so another order can change the last
  // digits.
  breakdown.total = (breakdown.retrieval + breakdown.storage) + breakdown.surprise;
  // Finite inputs can still overflow when multiplied or added, so the total is checked as well.
  QV_TRY(require_finite(breakdown.total, "cached importance"));
  return breakdown;
}

Result<double> recalculate_cached_importance(ConceptScore& score, std::optional<double> retrieval_strength,
                                             const ImportanceWeights& weights, shared::Timestamp at) {
  // On an error the function returns here, and the score keeps its earlier importance and time.
  const auto breakdown = QV_TRY(importance_breakdown(score, retrieval_strength, weights));
  score.set_cached_importance(breakdown.total, at);
  return breakdown.total;
}

}  // namespace qv::scoring
