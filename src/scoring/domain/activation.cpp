/*
 * Holds the arithmetic and the fixed tables behind a concept's score, without any access to
 * storage. Surprise levels and event types convert between their texts and their values, and
 * supply the bonuses, weights and increments. RetrievalStrengthAccumulator sums the decayed
 * weights of a concept's logs and takes the logarithm at the end; derive_retrieval_strength feeds
 * it from a list. The decay must have passed check_act_r_decay beforehand, because the accumulator
 * uses it unchecked.
 */
#include "scoring/domain/activation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::scoring {

using shared::DomainError;
using shared::Result;

namespace {

// "High", "Medium" or "Low" in any case, around white space: pages written by
// hand or by other tools say "low"; as_str is the form written back.
std::optional<SurpriseLevel> parse_surprise(std::string_view text) {
  const std::string_view trimmed = shared::trim_white_space(text);
  for (const SurpriseLevel::Value value : {SurpriseLevel::High, SurpriseLevel::Medium, SurpriseLevel::Low}) {
    if (shared::equals_ignoring_case(trimmed, SurpriseLevel(value).as_str())) return SurpriseLevel(value);
  }
  return std::nullopt;
}

}  // namespace

// The error quotes the text as given, with its white space, so the faulty value can be found as it
// was stored or typed.
Result<SurpriseLevel> SurpriseLevel::try_from_str(std::string_view text) {
  if (auto level = parse_surprise(text)) return *level;
  return std::unexpected(DomainError::validation(fmt::format("unknown surprise level '{}'", text)));
}

SurpriseLevel SurpriseLevel::fallback_from_str(std::string_view text) {
  return parse_surprise(text).value_or(Medium);
}

std::string_view SurpriseLevel::as_str() const noexcept {
  switch (value_) {
    case High:
      return "High";
    case Medium:
      return "Medium";
    case Low:
      return "Low";
  }
  // Reached only when the value is none of the three enumerators, for example after a cast from
  // another number.
  return "Medium";
}

double SurpriseLevel::bonus() const noexcept {
  switch (value_) {
    case High:
      return 1.0;
    case Medium:
      return 0.5;
    case Low:
      return 0.0;
  }
  return 0.0;
}

namespace {

struct EventTypeRow {
  ReferenceEventType::Value value;
  std::string_view text;
  double weight;  // the storage increment equals the weight for every kind but Viewed
};

// The functions below index this table by the enumeration value, so the rows must stand in the
// order of the enumerators. Linked has the value 3 and must be the fourth row; a new kind needs
// its row at the matching position.
constexpr EventTypeRow kEventTypes[] = {
    {ReferenceEventType::Mentioned, "Mentioned", 0.05},
    {ReferenceEventType::CrossSourceMentioned, "CrossSourceMentioned", 0.15},
    {ReferenceEventType::Annotated, "Annotated", 0.25},
    {ReferenceEventType::Linked, "Linked", 0.1},
    {ReferenceEventType::Queried, "Queried", 0.15},
    {ReferenceEventType::Viewed, "Viewed", 0.04},
    {ReferenceEventType::RevisionRequested, "RevisionRequested", 0.25},
    {ReferenceEventType::RevisionApplied, "RevisionApplied", 0.15},
};

}  // namespace

// The match is exact, without the trimming and case folding that surprise texts get: "mentioned"
// is refused.
Result<ReferenceEventType> ReferenceEventType::try_from_str(std::string_view text) {
  for (const auto& row : kEventTypes) {
    if (row.text == text) return ReferenceEventType(row.value);
  }
  return std::unexpected(DomainError::infrastructure(fmt::format("unknown reference event type '{}'", text)));
}

std::string_view ReferenceEventType::as_str() const noexcept {
  return kEventTypes[value_].text;
}

double ReferenceEventType::retrieval_weight(std::int64_t views_earlier_that_day) const noexcept {
  if (value_ == Viewed) return viewed_retrieval_weight(views_earlier_that_day);
  return kEventTypes[value_].weight;
}

// Views add nothing here, so looking at a concept often never raises its storage strength.
double ReferenceEventType::storage_increment() const noexcept {
  return value_ == Viewed ? 0.0 : kEventTypes[value_].weight;
}

// Views of one day add at most 0.04 + 0.02 + 0.01 = 0.07 in weight. A negative count falls to the
// default and gives 0.0.
double viewed_retrieval_weight(std::int64_t views_earlier_that_day) noexcept {
  switch (views_earlier_that_day) {
    case 0:
      return 0.04;
    case 1:
      return 0.02;
    case 2:
      return 0.01;
    default:
      return 0.0;
  }
}

Result<void> check_act_r_decay(double decay) {
  // The finite test is needed for NaN, which would pass the comparison with zero.
  if (!std::isfinite(decay) || decay <= 0.0) {
    return std::unexpected(DomainError::validation("act-r decay must be a finite positive number"));
  }
  return {};
}

// Both inputs are checked before anything is added, so a refused pair leaves the sum and the count
// as they were. With a decay of 0.5, a weight of 0.25 from 4 days ago adds 0.25 * 4^(-0.5) =
// 0.125.
Result<void> RetrievalStrengthAccumulator::add(double elapsed_days, double retrieval_weight) {
  // Negative zero compares equal to zero and passes.
  if (!std::isfinite(retrieval_weight) || retrieval_weight < 0.0) {
    return std::unexpected(DomainError::validation("retrieval weight must be a finite non-negative number"));
  }
  if (!std::isfinite(elapsed_days)) return std::unexpected(DomainError::validation("elapsed days must be finite"));
  // A log stamped after the evaluation time counts as a thousandth of a day old.
  sum_ += retrieval_weight * std::pow(std::max(elapsed_days, 0.001), -decay_);
  ++count_;
  return {};
}

std::optional<double> RetrievalStrengthAccumulator::result() const noexcept {
  // The sum can be zero although pairs were added, for example when all of them are views with
  // weight 0.0. The logarithm would then be minus infinity, so no strength is given. The negated
  // comparison also catches NaN.
  if (count_ == 0 || !(sum_ > 0.0)) return std::nullopt;
  return std::log(sum_);
}

Result<std::optional<double>> derive_retrieval_strength(std::vector<ElapsedWeight> pairs, double decay) {
  RetrievalStrengthAccumulator accumulator(decay);
  for (const auto& pair : pairs) QV_TRY(accumulator.add(pair.elapsed_days, pair.retrieval_weight));
  return accumulator.result();
}

std::int64_t concept_token_count(std::string_view name, std::optional<std::string_view> description) {
  const std::int64_t characters =
      shared::count_scalar_values(name) + (description ? shared::count_scalar_values(*description) : 0);
  // Adding 3 before the integer division rounds up: 8 characters give 11 / 4 = 2 and 9 give 12 / 4
  // = 3. Two empty texts give 0, which the minimum raises to 1.
  return std::max<std::int64_t>(1, (characters + 3) / 4);
}

}  // namespace qv::scoring
