#pragma once

// One merge of two duplicate concepts: the canonical concept survives and takes
// over everything that refers to the merged one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_level.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// How long a merged page stays in the archive before it is purged.
inline constexpr std::int64_t kArchiveRetentionSeconds = 30LL * 24 * 60 * 60;

// One `concepts` row as the merge read it.
struct ConceptMetadataSnapshot {
  shared::ConceptId concept_id;
  std::string name;
  knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string surprise;
  bool surprise_overridden = false;
  shared::Timestamp created_at;
  // `updated_at` as stored, compared again before the merge is written.
  std::string updated_at;
};

struct MergePlan {
  shared::ConceptId canonical_id;
  shared::ConceptId merged_id;
  ConceptMetadataSnapshot canonical;
  ConceptMetadataSnapshot merged;
  knowledge::StoredConceptWiki canonical_wiki_before;
  knowledge::StoredConceptWiki canonical_wiki_after;
  knowledge::StoredConceptWiki merged_wiki;
  // Hashes of both page files as the body writer was shown them.
  std::string canonical_page_hash;
  std::string merged_page_hash;
  std::string rationale;
  shared::Timestamp applied_at;
  shared::Timestamp archive_until;
};

// The metadata the canonical concept carries after a merge.
struct MergedMetadata {
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::string surprise;
  bool surprise_overridden = false;
  knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;
};

// Both tag lists trimmed, blanks dropped, each text once, in byte order.
std::vector<std::string> union_tags(const std::vector<std::string>& first, const std::vector<std::string>& second);
// The higher of two surprise levels ("High" > "Medium" > "Low"), the canonical
// one on a tie; "unknown surprise level '{}'" for any other text.
shared::Result<std::string> max_surprise(const std::string& canonical, const std::string& merged);
shared::Result<MergedMetadata> merged_metadata(const ConceptMetadataSnapshot& canonical,
                                               const ConceptMetadataSnapshot& merged);

// "auto merge duplicate confidence 0.87".
std::string merge_rationale(double confidence);

// Words of a body: runs of characters separated by Unicode white space.
std::int64_t count_body_words(std::string_view body);

}  // namespace qv::maintenance
