/*
 * Turns the raw sort, tag and search arguments of the browse lists into checked values. The sort
 * parsers and the search share given_text, so absent and blank input mean the same to them: the
 * default order, or no search. Tags are stricter, and a blank one is an error.
 */
#include "knowledge/application/list_concepts.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

// Blank or absent means "no text given".
std::optional<std::string_view> given_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = shared::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  // A view into the caller's text, so it must not outlive that text.
  return trimmed;
}

}  // namespace

shared::Result<ConceptListSort> ConceptListSort::parse(std::optional<std::string_view> text) {
  const auto given = given_text(text);
  if (!given) return ConceptListSort(Importance);
  if (*given == "importance") return ConceptListSort(Importance);
  if (*given == "surprise") return ConceptListSort(Surprise);
  if (*given == "updated_at") return ConceptListSort(UpdatedAt);
  return std::unexpected(shared::DomainError::validation(fmt::format("unknown concept list sort '{}'", *given)));
}

shared::Result<OrphanListSort> OrphanListSort::parse(std::optional<std::string_view> text) {
  const auto given = given_text(text);
  if (!given) return OrphanListSort(Newest);
  if (*given == "newest") return OrphanListSort(Newest);
  if (*given == "oldest") return OrphanListSort(Oldest);
  if (*given == "importance") return OrphanListSort(Importance);
  return std::unexpected(shared::DomainError::validation(fmt::format("unknown orphan list sort '{}'", *given)));
}

shared::Result<std::vector<std::string>> normalize_filter_tags(const std::vector<std::string>& tags) {
  // Counted before repeats are dropped: 101 copies of one tag are refused.
  if (tags.size() > kMaxFilterTags) {
    return std::unexpected(
        shared::DomainError::validation(fmt::format("filter tags must be at most {}", kMaxFilterTags)));
  }
  std::vector<std::string> kept;
  kept.reserve(tags.size());
  // Holds views into the caller's tags, which stay in place for the whole loop.
  std::unordered_set<std::string_view> seen;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = shared::trim_white_space(tag);
    if (trimmed.empty()) return std::unexpected(shared::DomainError::validation("filter tag must not be empty"));
    // insert reports whether the tag is new, which keeps first-seen order: " a ", "A", "a" gives
    // "a", "A".
    if (seen.insert(trimmed).second) kept.emplace_back(trimmed);
  }
  return kept;
}

std::optional<std::string> normalize_search_text(std::optional<std::string_view> text) {
  const auto given = given_text(text);
  if (!given) return std::nullopt;
  return shared::fold_case_full(*given);
}

}  // namespace qv::knowledge
