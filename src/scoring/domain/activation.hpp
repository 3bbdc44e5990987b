#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::scoring {

// How unexpected a concept is; each level adds a fixed bonus to importance.
// The text as_str gives is the form stored in concepts.surprise.
class SurpriseLevel {
 public:
  enum Value : std::uint8_t { High, Medium, Low };

  constexpr SurpriseLevel(Value value) : value_(value) {}  // NOLINT: used like the enumeration itself

  // "High", "Medium" or "Low" in any case, around white space (pages written
  // by hand or by other tools say "low"); as_str is the form written back.
  static shared::Result<SurpriseLevel> try_from_str(std::string_view text);
  // As try_from_str, with Medium for any other text. For re-scoring rows that
  // other writers may have filled with a text of their own.
  static SurpriseLevel fallback_from_str(std::string_view text);

  std::string_view as_str() const noexcept;
  double bonus() const noexcept;

  constexpr operator Value() const noexcept { return value_; }  // NOLINT: switch and compare like an enumeration

 private:
  Value value_;
};

// The kind of one recorded use of a concept, stored in reference_logs.event_type.
class ReferenceEventType {
 public:
  enum Value : std::uint8_t {
    Mentioned,
    CrossSourceMentioned,
    Annotated,
    Linked,
    Queried,
    Viewed,
    RevisionRequested,
    RevisionApplied,
  };

  constexpr ReferenceEventType(Value value) : value_(value) {}  // NOLINT: used like the enumeration itself

  // One of the eight stored texts exactly; anything else is an Infrastructure
  // error, since only stored rows are read this way.
  static shared::Result<ReferenceEventType> try_from_str(std::string_view text);

  std::string_view as_str() const noexcept;
  // The retrieval weight of a new log of this kind. For Viewed it depends on how
  // many views the concept already had that UTC day (see viewed_retrieval_weight).
  double retrieval_weight(std::int64_t views_earlier_that_day = 0) const noexcept;
  // What one use of this kind adds to the concept's storage strength.
  double storage_increment() const noexcept;

  constexpr operator Value() const noexcept { return value_; }  // NOLINT: switch and compare like an enumeration

 private:
  Value value_;
};

// 0.04 for the first view of a UTC day, halved for each further view, 0.0 from the fourth on.
double viewed_retrieval_weight(std::int64_t views_earlier_that_day) noexcept;

// "act-r decay must be a finite positive number" unless the decay is finite and above zero.
shared::Result<void> check_act_r_decay(double decay);

// One pair of a concept's logs: elapsed days since the use, and the log's retrieval weight.
struct ElapsedWeight {
  double elapsed_days = 0.0;
  double retrieval_weight = 0.0;
};

// ACT-R base-level activation B = ln( sum of w * max(t, 0.001)^(-d) ). None when
// there are no pairs or the sum is not above zero. The decay is not checked here.
shared::Result<std::optional<double>> derive_retrieval_strength(std::vector<ElapsedWeight> pairs, double decay);

// Streams the same computation pair by pair, so callers that walk database rows
// need not collect them first. derive_retrieval_strength is built on it.
class RetrievalStrengthAccumulator {
 public:
  explicit RetrievalStrengthAccumulator(double decay) : decay_(decay) {}
  shared::Result<void> add(double elapsed_days, double retrieval_weight);
  std::optional<double> result() const noexcept;
  void reset() noexcept { sum_ = 0.0, count_ = 0; }

 private:
  double decay_;
  double sum_ = 0.0;
  std::int64_t count_ = 0;
};

// The concept's size for the core budget: max(1, (c + 3) / 4) with c the Unicode
// scalar values of name and description together.
std::int64_t concept_token_count(std::string_view name, std::optional<std::string_view> description);

}  // namespace qv::scoring
