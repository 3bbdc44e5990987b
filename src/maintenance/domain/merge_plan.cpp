/*
 * Works out what the canonical concept carries after a merge, from values alone and without
 * touching the database or a page. merged_metadata combines the two snapshots through union_tags
 * and max_surprise, and fails only when a stored surprise text is no known level. The rationale
 * and the word count are separate helpers that share no state with it.
 */
#include "maintenance/domain/merge_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "scoring/domain/activation.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::maintenance {

namespace {

// Higher surprise first.
int surprise_rank(scoring::SurpriseLevel level) {
  switch (level) {
    case scoring::SurpriseLevel::High:
      return 2;
    case scoring::SurpriseLevel::Medium:
      return 1;
    case scoring::SurpriseLevel::Low:
      return 0;
  }
  // Reached only by a value that matches none of the cases; it then ranks with Low.
  return 0;
}

}  // namespace

std::vector<std::string> union_tags(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::set<std::string> tags;
  for (const auto* list : {&first, &second}) {
    for (const std::string& tag : *list) {
      const std::string_view trimmed = shared::trim_white_space(tag);
      if (!trimmed.empty()) tags.emplace(trimmed);
    }
  }
  return {tags.begin(), tags.end()};
}

shared::Result<std::string> max_surprise(const std::string& canonical, const std::string& merged) {
  const scoring::SurpriseLevel canonical_level = QV_TRY(scoring::SurpriseLevel::try_from_str(canonical));
  const scoring::SurpriseLevel merged_level = QV_TRY(scoring::SurpriseLevel::try_from_str(merged));
  const scoring::SurpriseLevel winner =
      surprise_rank(merged_level) > surprise_rank(canonical_level) ? merged_level : canonical_level;
  return std::string(winner.as_str());
}

shared::Result<MergedMetadata> merged_metadata(const ConceptMetadataSnapshot& canonical,
                                               const ConceptMetadataSnapshot& merged) {
  MergedMetadata metadata;
  // A canonical description that is present but empty still wins; only a missing one is filled
  // from the merged concept.
  metadata.description = canonical.description ? canonical.description : merged.description;
  metadata.tags = union_tags(canonical.tags, merged.tags);
  metadata.surprise = QV_TRY(max_surprise(canonical.surprise, merged.surprise));
  // The flag and the level follow the canonical concept even when the merged surprise won: Low,
  // not overridden, merged with High, overridden, gives High, not overridden.
  metadata.surprise_overridden = canonical.surprise_overridden;
  metadata.level = canonical.level;
  return metadata;
}

std::string merge_rationale(double confidence) {
  return fmt::format("auto merge duplicate confidence {:.2f}", confidence);
}

std::int64_t count_body_words(std::string_view body) {
  std::int64_t words = 0;
  bool in_word = false;
  shared::for_each_code_point(body, [&](const shared::CodePoint& point) {
    const std::string_view character = body.substr(point.start, point.end - point.start);
    const bool space = shared::trim_white_space(character).empty();
    // A word is counted at its first character, so " two  words" adds one at 't' and one at 'w'
    // and gives 2; an empty or blank body gives 0.
    if (!space && !in_word) ++words;
    in_word = !space;
    return true;
  });
  return words;
}

}  // namespace qv::maintenance
