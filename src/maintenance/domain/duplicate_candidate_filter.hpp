#pragma once

// The algorithmic first stage of duplicate detection: scores pairs of active
// concepts by the similarity of their names and the overlap of their tags and
// keeps the best few. It reads no storage and asks no model.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// The view of one concept that duplicate detection works on.
struct ConceptSummary {
  std::string concept_id;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;

  friend bool operator==(const ConceptSummary&, const ConceptSummary&) = default;
};

// NFKC, then white-space runs collapsed to one ASCII space and trimmed. No case
// folding: full-width and half-width letters meet, upper and lower case do not.
std::string normalize_text(std::string_view text);

// A concept's name and tags as the filter compares them.
struct NormalizedConcept {
  std::string concept_id;
  std::string normalized_name;
  std::unordered_set<std::string> normalized_tags;

  static NormalizedConcept from_summary(const ConceptSummary& summary);
};

// Name and tag weights, each within 0..=1, summing to 1 within 0.01.
class DupeFilterWeights {
 public:
  static constexpr double kSumTolerance = 0.01;

  // "dupe_filter.weights.name must be within 0.0..=1.0, got {}" (then the same
  // for tags), "dupe_filter weights must sum to 1.0 +/- 0.01, got {}".
  static shared::Result<DupeFilterWeights> try_new(double name, double tags);

  double name() const noexcept { return name_; }
  double tags() const noexcept { return tags_; }

 private:
  DupeFilterWeights(double name, double tags) : name_(name), tags_(tags) {}
  double name_;
  double tags_;
};

// Two different concepts with the byte-wise smaller id first and a similarity
// within 0..=1.
class CandidatePair {
 public:
  // "duplicate candidate similarity must be between 0 and 1, got {}",
  // "duplicate candidate pair cannot refer to itself".
  static shared::Result<CandidatePair> try_new(std::string first_id, std::string second_id, double similarity);

  const std::string& concept_id_a() const noexcept { return concept_id_a_; }
  const std::string& concept_id_b() const noexcept { return concept_id_b_; }
  double similarity() const noexcept { return similarity_; }

  // The natural order: similarity (total order), then id a, then id b, byte-wise.
  friend std::strong_ordering operator<=>(const CandidatePair& left, const CandidatePair& right);
  friend bool operator==(const CandidatePair& left, const CandidatePair& right) {
    return (left <=> right) == std::strong_ordering::equal;
  }

 private:
  CandidatePair(std::string a, std::string b, double similarity)
      : concept_id_a_(std::move(a)), concept_id_b_(std::move(b)), similarity_(similarity) {}
  std::string concept_id_a_;
  std::string concept_id_b_;
  double similarity_;
};

// Classic Jaro-Winkler over Unicode scalar values (prefix of at most 4, scale
// 0.1, boost only above 0.7).
double jaro_winkler(std::string_view left, std::string_view right);

// The weighted name and tag similarity of two normalized concepts, without the
// filter's guards. A score above 1 (the weights may sum to 1.01) is limited to
// 1, so no such pair is lost.
double duplicate_pair_similarity(const NormalizedConcept& left, const NormalizedConcept& right,
                                 const DupeFilterWeights& weights);

class DuplicateCandidateFilter {
 public:
  virtual ~DuplicateCandidateFilter() = default;
  // At most top_k pairs, highest similarity first, then larger id a, then larger
  // id b; independent of the input order.
  virtual std::vector<CandidatePair> filter(const std::vector<ConceptSummary>& concepts,
                                            const DupeFilterWeights& weights, std::uint32_t top_k) const = 0;
};

// Compares every pair and keeps the best top_k in a bounded heap.
class AlgorithmicDuplicateCandidateFilter final : public DuplicateCandidateFilter {
 public:
  std::vector<CandidatePair> filter(const std::vector<ConceptSummary>& concepts, const DupeFilterWeights& weights,
                                    std::uint32_t top_k) const override;
};

}  // namespace qv::maintenance
