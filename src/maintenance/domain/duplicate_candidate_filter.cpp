/*
 * Scores pairs of concepts by how alike their names are and how far their tags overlap, and
 * returns the best top_k. The filter normalizes each concept once into code points and sorted
 * tags, then walks the pairs, drops those that a length or tag check rules out, and holds the rest
 * in a heap bounded by top_k. The single-pair functions use the same scoring helpers, so their
 * numbers agree with the filter's. No state outlives a call.
 */
#include "maintenance/domain/duplicate_candidate_filter.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "shared/domain/decimal_text.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::maintenance {

namespace {

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  // Without a normalizer the text comes back unchanged, so callers compare raw text instead of
  // having to handle an error.
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
  std::string result;
  // The library takes 32-bit lengths; long texts go through in windows that end
  // on a code point, and NFKC of a name never spans the few characters a window
  // boundary could split.
  std::size_t start = 0;
  while (start < text.size()) {
    // The end moves on past UTF-8 continuation bytes (top bits 10), so a window can run slightly
    // over kUnicodeWindowBytes. The 32-bit cast below relies on that constant staying well under
    // the int32 limit.
    std::size_t end = std::min(text.size(), start + shared::kUnicodeWindowBytes);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const icu::UnicodeString piece =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data() + start, static_cast<std::int32_t>(end - start)));
    // ICU calls do nothing when handed a status that already holds a failure, so it is reset for
    // each window. Otherwise one failed window would leave all later ones unnormalized.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(piece, status);
    if (U_FAILURE(status)) {
      result.append(text.substr(start, end - start));
    } else {
      normalized.toUTF8String(result);
    }
    start = end;
  }
  return result;
}

std::vector<std::int32_t> code_points(std::string_view text) {
  std::vector<std::int32_t> points;
  points.reserve(text.size());
  shared::for_each_code_point(text, [&](const shared::CodePoint& point) {
    points.push_back(point.value);
    return true;
  });
  return points;
}

// Jaro-Winkler over decoded texts, with the match flags in caller-owned buffers
// so the filter's quadratic pass allocates nothing per pair.
double jaro_winkler_points(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                           std::vector<char>& a_matched, std::vector<char>& b_matched) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only within this distance of each other: 6 code points give 6 / 2 - 1 = 2. A
  // longest length of 1 is handled apart, because 0 - 1 would wrap around in the unsigned type.
  const std::size_t longest = std::max(a.size(), b.size());
  const std::size_t window = longest / 2 >= 1 ? longest / 2 - 1 : 0;
  a_matched.assign(a.size(), 0);
  b_matched.assign(b.size(), 0);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > window ? i - window : 0;
    const std::size_t high = std::min(b.size(), i + window + 1);
    for (std::size_t k = low; k < high; ++k) {
      if (b_matched[k] == 0 && b[k] == a[i]) {
        a_matched[i] = 1;
        b_matched[k] = 1;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both sides in order and counts the positions where they
  // differ. Each match set one flag on each side, so k finds a partner for every matched i and
  // needs no bound check.
  std::size_t differing = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a_matched[i] == 0) continue;
    while (b_matched[k] == 0) ++k;
    if (a[i] != b[k]) ++differing;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // Two misplaced characters make one transposition, and the integer division drops an odd one.
  // For "martha" and "marhta", m = 6 and differing = 2, so t = 1 and jaro = (1 + 1 + 5/6) / 3 =
  // 0.944; the common prefix of 3 then lifts it to 0.944 + 0.3 * 0.056 = 0.961.
  const double t = static_cast<double>(differing / 2);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
  if (!(jaro > 0.7)) return jaro;
  std::size_t prefix = 0;
  const std::size_t prefix_limit = std::min<std::size_t>({4, a.size(), b.size()});
  while (prefix < prefix_limit && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

// Tags as a sorted list, for counting a shared part without hashing.
std::vector<std::string> sorted_tags(const std::unordered_set<std::string>& tags) {
  std::vector<std::string> sorted(tags.begin(), tags.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// A merge walk that needs both lists sorted and free of duplicates; sorted_tags gives both, since
// it copies from a set.
std::size_t shared_tag_count(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  std::size_t count = 0;
  auto l = left.begin();
  auto r = right.begin();
  while (l != left.end() && r != right.end()) {
    if (*l < *r) {
      ++l;
    } else if (*r < *l) {
      ++r;
    } else {
      ++count;
      ++l;
      ++r;
    }
  }
  return count;
}

// Shared tags over the union: sizes 3 and 2 with 1 shared give 1 / 4 = 0.25. Two untagged concepts
// count as fully alike, which also avoids 0 / 0, while one untagged side gives 0.
double tag_similarity(std::size_t left_size, std::size_t right_size, std::size_t shared) {
  if (left_size == 0 && right_size == 0) return 1.0;
  const std::size_t union_size = left_size + right_size - shared;
  return static_cast<double>(shared) / static_cast<double>(union_size);
}

double weighted(const DupeFilterWeights& weights, double name_similarity, double tags_similarity) {
  const double score = weights.name() * name_similarity + weights.tags() * tags_similarity;
  return std::min(score, 1.0);
}

// NaN fails both comparisons and so counts as out of range.
bool within_unit_range(double value) {
  return value >= 0.0 && value <= 1.0;
}

// Holds what the pair loop needs, computed once per concept. The id points into the caller's list,
// so a value must not outlive that list.
struct PreparedConcept {
  const std::string* concept_id;
  std::vector<std::int32_t> name;
  std::vector<std::string> tags;
};

// Orders the heap so that its top is the weakest kept pair.
struct WeakestOnTop {
  bool operator()(const CandidatePair& left, const CandidatePair& right) const { return left > right; }
};

}  // namespace

// A space is written only when a further non-space character arrives, which trims both ends and
// shrinks inner runs: "  Deep   Work " becomes "Deep Work".
std::string normalize_text(std::string_view text) {
  const std::string normalized = nfkc(text);
  std::string result;
  result.reserve(normalized.size());
  bool pending_space = false;
  shared::for_each_code_point(normalized, [&](const shared::CodePoint& point) {
    // Negative values are kept away from the ICU lookup, and their bytes are copied as they stand.
    if (point.value >= 0 && u_isUWhiteSpace(point.value)) {
      pending_space = !result.empty();
      return true;
    }
    if (pending_space) result.push_back(' ');
    pending_space = false;
    result.append(normalized, point.start, point.end - point.start);
    return true;
  });
  return result;
}

NormalizedConcept NormalizedConcept::from_summary(const ConceptSummary& summary) {
  NormalizedConcept concept_record{summary.concept_id, normalize_text(summary.name), {}};
  // Tags that become equal after normalization merge in the set, and tags left empty are dropped,
  // so neither distorts the overlap ratio.
  for (const std::string& tag : summary.tags) {
    std::string normalized = normalize_text(tag);
    if (!normalized.empty()) concept_record.normalized_tags.insert(std::move(normalized));
  }
  return concept_record;
}

shared::Result<DupeFilterWeights> DupeFilterWeights::try_new(double name, double tags) {
  if (!within_unit_range(name)) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("{} must be within 0.0..=1.0, got {}", "dupe_filter.weights.name", shared::format_decimal(name))));
  }
  if (!within_unit_range(tags)) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("{} must be within 0.0..=1.0, got {}", "dupe_filter.weights.tags", shared::format_decimal(tags))));
  }
  const double sum = name + tags;
  // Weights of 0.7 and 0.305 pass with a sum of 1.005, while 0.7 and 0.2 are refused.
  if (!(std::abs(sum - 1.0) <= kSumTolerance)) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("dupe_filter weights must sum to 1.0 +/- {}, got {}", shared::format_decimal(kSumTolerance),
                    shared::format_decimal(sum))));
  }
  return DupeFilterWeights(name, tags);
}

shared::Result<CandidatePair> CandidatePair::try_new(std::string first_id, std::string second_id, double similarity) {
  if (!within_unit_range(similarity)) {
    return std::unexpected(shared::DomainError::validation(fmt::format(
        "duplicate candidate similarity must be between 0 and 1, got {}", shared::format_decimal(similarity))));
  }
  if (first_id == second_id) {
    return std::unexpected(shared::DomainError::validation("duplicate candidate pair cannot refer to itself"));
  }
  // Either argument order gives the same pair: "c9" and "c2" are stored as a = "c2", b = "c9". The
  // filter's tie-breaking by id relies on this to be independent of input order.
  if (second_id < first_id) std::swap(first_id, second_id);
  return CandidatePair(std::move(first_id), std::move(second_id), similarity);
}

std::strong_ordering operator<=>(const CandidatePair& left, const CandidatePair& right) {
  // std::strong_order ranks all doubles, unlike the built-in comparison, which has no order for
  // NaN, so the result can be a strong ordering.
  if (const auto by_similarity = std::strong_order(left.similarity_, right.similarity_); by_similarity != 0) {
    return by_similarity;
  }
  if (const auto by_a = left.concept_id_a_.compare(right.concept_id_a_); by_a != 0) {
    return by_a < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const auto by_b = left.concept_id_b_.compare(right.concept_id_b_);
  if (by_b == 0) return std::strong_ordering::equal;
  return by_b < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

double jaro_winkler(std::string_view left, std::string_view right) {
  std::vector<char> left_matched;
  std::vector<char> right_matched;
  return jaro_winkler_points(code_points(left), code_points(right), left_matched, right_matched);
}

// Sorts both tag sets on each call, which suits single pairs; the filter prepares its lists
// beforehand instead.
double duplicate_pair_similarity(const NormalizedConcept& left, const NormalizedConcept& right,
                                 const DupeFilterWeights& weights) {
  const auto left_tags = sorted_tags(left.normalized_tags);
  const auto right_tags = sorted_tags(right.normalized_tags);
  const double name_similarity = jaro_winkler(left.normalized_name, right.normalized_name);
  return weighted(weights, name_similarity,
                  tag_similarity(left_tags.size(), right_tags.size(), shared_tag_count(left_tags, right_tags)));
}

std::vector<CandidatePair> AlgorithmicDuplicateCandidateFilter::filter(const std::vector<ConceptSummary>& concepts,
                                                                       const DupeFilterWeights& weights,
                                                                       std::uint32_t top_k) const {
  // Returning early for a zero top_k also matters below, where the full-heap check would otherwise
  // read the front of an empty heap.
  if (concepts.size() < 2 || top_k == 0) return {};
  std::vector<PreparedConcept> prepared;
  prepared.reserve(concepts.size());
  for (const ConceptSummary& summary : concepts) {
    NormalizedConcept normalized = NormalizedConcept::from_summary(summary);
    prepared.push_back(PreparedConcept{&summary.concept_id, code_points(normalized.normalized_name),
                                       sorted_tags(normalized.normalized_tags)});
  }

  std::vector<CandidatePair> heap;
  // The cap keeps a huge top_k from reserving memory up front; the heap still grows past 4096 when
  // needed.
  heap.reserve(std::min<std::size_t>(top_k, 4096));
  std::vector<char> left_matched;
  std::vector<char> right_matched;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const PreparedConcept& left = prepared[i];
    for (std::size_t j = i + 1; j < prepared.size(); ++j) {
      const PreparedConcept& right = prepared[j];
      // Names of very different length are skipped before the costly comparison: a name of 5 code
      // points is compared with names of up to 2 * 5 + 8 = 18.
      const std::size_t small = std::min(left.name.size(), right.name.size());
      const std::size_t large = std::max(left.name.size(), right.name.size());
      // 2 * small + 8, saturating.
      const std::size_t limit = small > (std::numeric_limits<std::size_t>::max() - 8) / 2
                                    ? std::numeric_limits<std::size_t>::max()
                                    : 2 * small + 8;
      if (large > limit) continue;
      const double name_similarity = jaro_winkler_points(left.name, right.name, left_matched, right_matched);
      const std::size_t shared = shared_tag_count(left.tags, right.tags);
      // When both sides have tags but share none, only a name similarity of at least 0.92 keeps
      // the pair. A side without tags says nothing against the match, so this bar is not applied.
      if (!left.tags.empty() && !right.tags.empty() && shared == 0 && name_similarity < 0.92) continue;
      const double score =
          weighted(weights, name_similarity, tag_similarity(left.tags.size(), right.tags.size(), shared));
      // Equal scores must pass this check, because the ids then decide which pair ranks higher.
      if (heap.size() >= top_k) {
        // Cheap rejection before the pair's ids are copied: a lower score can
        // never displace the weakest kept pair.
        if (std::strong_order(score, heap.front().similarity()) < 0) continue;
      }
      auto pair = CandidatePair::try_new(*left.concept_id, *right.concept_id, score);
      if (!pair) continue;  // equal ids: the listing never holds one concept twice
      if (heap.size() < top_k) {
        heap.push_back(std::move(*pair));
        std::push_heap(heap.begin(), heap.end(), WeakestOnTop{});
      } else if (*pair > heap.front()) {
        // pop_heap moves the weakest pair to the back, where it is overwritten; push_heap then
        // restores the order, so the size stays at top_k.
        std::pop_heap(heap.begin(), heap.end(), WeakestOnTop{});
        heap.back() = std::move(*pair);
        std::push_heap(heap.begin(), heap.end(), WeakestOnTop{});
      }
    }
  }
  // A heap guarantees only its front element, so the kept pairs still need sorting, strongest
  // first.
  std::stable_sort(heap.begin(), heap.end(), std::greater<>{});
  return heap;
}

}  // namespace qv::maintenance
