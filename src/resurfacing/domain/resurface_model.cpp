/*
 * Reduces raw strengths, ages and surprise texts to a few named buckets, gives each bucket its
 * lower-case word, and validates the passage an evaluation starts from. The bucket functions
 * report no errors: a missing retrieval strength or view age has a bucket of its own, and an
 * unrecognised surprise text falls into the lowest.
 */
#include "resurfacing/domain/resurface_model.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

#include <algorithm>
#include <cctype>

namespace qv::resurfacing {

namespace {

bool is_blank(std::string_view text) {
  // Empty text counts as blank, since all_of is true for an empty range. The unsigned char
  // parameter matters because isspace is undefined for negative values, which UTF-8 bytes can be
  // as plain char.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string_view as_str(ResurfaceContextKind kind) noexcept {
  return kind == ResurfaceContextKind::Selection ? "selection" : "current_block";
}

shared::Result<ResurfaceContext> ResurfaceContext::try_new(std::string source_id, std::string context_text,
                                                           ResurfaceContextKind kind) {
  if (is_blank(context_text)) {
    return std::unexpected(shared::DomainError::validation("resurface context text must not be empty"));
  }
  // The limit is in bytes, not characters, and applies to the text as given, with any surrounding
  // white space.
  QV_TRY(shared::check_byte_limit("resurface context text", context_text, kResurfaceContextByteLimit));
  return ResurfaceContext(std::move(source_id), std::move(context_text), kind);
}

std::string_view as_str(StrengthBucket bucket) noexcept {
  // Without a default case a compiler can warn about a bucket that lacks a word; the return after
  // the switch covers values outside the enum.
  switch (bucket) {
    case StrengthBucket::Empty:
      return "empty";
    case StrengthBucket::Low:
      return "low";
    case StrengthBucket::Medium:
      return "medium";
    case StrengthBucket::High:
      return "high";
  }
  return "empty";
}

std::string_view as_str(RetrievalStrengthBucket bucket) noexcept {
  switch (bucket) {
    case RetrievalStrengthBucket::None:
      return "none";
    case RetrievalStrengthBucket::Low:
      return "low";
    case RetrievalStrengthBucket::Medium:
      return "medium";
    case RetrievalStrengthBucket::High:
      return "high";
  }
  return "none";
}

std::string_view as_str(SurpriseBucket bucket) noexcept {
  switch (bucket) {
    case SurpriseBucket::Low:
      return "low";
    case SurpriseBucket::Medium:
      return "medium";
    case SurpriseBucket::High:
      return "high";
  }
  return "low";
}

std::string_view as_str(LastViewedAtBucket bucket) noexcept {
  switch (bucket) {
    case LastViewedAtBucket::Never:
      return "never";
    case LastViewedAtBucket::Old:
      return "old";
    case LastViewedAtBucket::Stale:
      return "stale";
    case LastViewedAtBucket::Recent:
      return "recent";
  }
  return "never";
}

// Each upper limit belongs to the next bucket: 0.29 is Low, 0.3 is Medium and 0.8 is High.
StrengthBucket storage_bucket(double storage_strength) noexcept {
  if (storage_strength <= 0.0) return StrengthBucket::Empty;
  if (storage_strength < 0.3) return StrengthBucket::Low;
  if (storage_strength < 0.8) return StrengthBucket::Medium;
  return StrengthBucket::High;
}

// Uses another scale than storage, as strengths here may be negative: -0.5 is Low, 0.0 is Medium
// and 1.0 is High. Zero is a real strength; None is only for a missing one.
RetrievalStrengthBucket retrieval_bucket(std::optional<double> retrieval_strength) noexcept {
  if (!retrieval_strength) return RetrievalStrengthBucket::None;
  if (*retrieval_strength < 0.0) return RetrievalStrengthBucket::Low;
  if (*retrieval_strength < 1.0) return RetrievalStrengthBucket::Medium;
  return RetrievalStrengthBucket::High;
}

// Day 6 is Recent, 7 to 29 are Stale, and 30 onwards is Old. view_age_rank splits at the same
// days, so changing one alone would make the label disagree with the order.
LastViewedAtBucket last_viewed_bucket(std::optional<std::int64_t> days_since_view) noexcept {
  if (!days_since_view) return LastViewedAtBucket::Never;
  if (*days_since_view <= 6) return LastViewedAtBucket::Recent;
  if (*days_since_view < 30) return LastViewedAtBucket::Stale;
  return LastViewedAtBucket::Old;
}

// Case and surrounding white space are ignored, so " HIGH " is High. Empty or unknown text gives
// Low, not an error.
SurpriseBucket surprise_bucket(std::string_view surprise) noexcept {
  const std::string_view trimmed = shared::trim_white_space(surprise);
  if (shared::equals_ignoring_case(trimmed, "High")) return SurpriseBucket::High;
  if (shared::equals_ignoring_case(trimmed, "Medium")) return SurpriseBucket::Medium;
  return SurpriseBucket::Low;
}

}  // namespace qv::resurfacing
