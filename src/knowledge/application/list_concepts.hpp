#pragma once

// The read side of the wiki index: what the browse lists ask for (requests with
// their validation) and what they get back (items), and the read-model ports
// that answer them. Every list shows active concepts only: not deleted, not an
// alias and not merged away.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// The order of the concept lists: "importance" (the default), "surprise" or "updated_at".
class ConceptListSort {
 public:
  enum Value : std::uint8_t { Importance, Surprise, UpdatedAt };
  constexpr ConceptListSort(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Absent or blank gives the default; otherwise the trimmed text must match
  // exactly, else "unknown concept list sort '{}'".
  static shared::Result<ConceptListSort> parse(std::optional<std::string_view> text);
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

// The order of the orphan list: "newest" (the default), "oldest" or "importance".
class OrphanListSort {
 public:
  enum Value : std::uint8_t { Newest, Oldest, Importance };
  constexpr OrphanListSort(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // As ConceptListSort::parse, failing with "unknown orphan list sort '{}'".
  static shared::Result<OrphanListSort> parse(std::optional<std::string_view> text);
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

// The most filter tags a list takes.
inline constexpr std::size_t kMaxFilterTags = 100;

// Trims each tag; an empty one fails with "filter tag must not be empty", more
// than kMaxFilterTags with "filter tags must be at most 100"; exact repeats
// are dropped, the first kept. Case is kept.
shared::Result<std::vector<std::string>> normalize_filter_tags(const std::vector<std::string>& tags);

// The search text as the lists compare it: trimmed and case-folded with the same
// full Unicode mapping that the database applies to the stored name and
// description. None for an absent or blank text.
std::optional<std::string> normalize_search_text(std::optional<std::string_view> text);

template <class Sort>
struct FilteredListRequest {
  std::vector<std::string> filter_tags;
  std::optional<std::string> search;
  Sort sort;

  // Checks the sort first, then the tags, then takes the search.
  static shared::Result<FilteredListRequest> try_new(std::optional<std::string_view> sort,
                                                     const std::vector<std::string>& filter_tags,
                                                     std::optional<std::string_view> search) {
    const Sort parsed = QV_TRY(Sort::parse(sort));
    auto tags = QV_TRY(normalize_filter_tags(filter_tags));
    return FilteredListRequest{std::move(tags), normalize_search_text(search), parsed};
  }
};

using ListConceptsRequest = FilteredListRequest<ConceptListSort>;
using ListOrphansRequest = FilteredListRequest<OrphanListSort>;

struct ConceptListItem {
  shared::ConceptId concept_id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  double cached_importance = 0.0;
  bool is_core = false;
  std::string surprise;
  shared::Timestamp updated_at;
};

struct ThemeListItem {
  ConceptListItem item;
  std::uint64_t child_count = 0;
};

struct TopLevelConceptItem {
  ConceptListItem item;
  std::string level;
  std::uint64_t child_count = 0;
};

struct ChildConceptItem {
  ConceptListItem item;
  std::string child_level;
  std::string via_relation;
  shared::Timestamp related_at;
};

struct OrphanConceptItem {
  ConceptListItem item;
  std::string level;
};

struct DuplicateCandidateItem {
  shared::ConceptId concept_id_a;
  std::string name_a;
  std::string description_a;
  shared::ConceptId concept_id_b;
  std::string name_b;
  std::string description_b;
  double confidence = 0.0;
  std::optional<std::string> evidence;
  shared::Timestamp first_detected_at;
  shared::Timestamp last_seen_at;
};

// The other end of one relationship of a concept.
struct ConceptRelationshipEntry {
  shared::ConceptId concept_id;
  std::string name;
  std::string description;
  std::optional<double> confidence;
  std::optional<std::string> evidence;
};

// A concept's relationships by kind, seen from the concept.
struct ConceptRelationshipGroups {
  std::vector<ConceptRelationshipEntry> broader;
  std::vector<ConceptRelationshipEntry> narrower_than;
  std::vector<ConceptRelationshipEntry> example_of;
  std::vector<ConceptRelationshipEntry> similar_to;
  std::vector<ConceptRelationshipEntry> contrasts_with;
  std::vector<ConceptRelationshipEntry> duplicate_candidate;
  std::vector<ConceptRelationshipEntry> related_to;
};

// The four numbers of the sidebar; each equals the length of its unfiltered list.
struct ConceptSidebarCounts {
  std::uint64_t theme_count = 0;
  std::uint64_t concept_count = 0;
  std::uint64_t duplicate_candidate_count = 0;
  std::uint64_t orphan_count = 0;
};

class ConceptListReadModel {
 public:
  virtual ~ConceptListReadModel() = default;
  virtual shared::Result<std::vector<ConceptListItem>> list_concepts(const ListConceptsRequest& request) const = 0;
};

class ConceptSidebarReadModel {
 public:
  virtual ~ConceptSidebarReadModel() = default;
  virtual shared::Result<std::vector<ThemeListItem>> list_themes(const ListConceptsRequest& request) const = 0;
  virtual shared::Result<std::vector<OrphanConceptItem>> list_orphans(const ListOrphansRequest& request) const = 0;
  // Children through narrower_than and example_of links; no filters.
  virtual shared::Result<std::vector<ChildConceptItem>> list_children(const shared::ConceptId& parent) const = 0;
  virtual shared::Result<ConceptSidebarCounts> sidebar_counts() const = 0;
  virtual shared::Result<std::vector<TopLevelConceptItem>> list_top_level_concepts(
      const ListConceptsRequest& request) const = 0;
  virtual shared::Result<std::vector<DuplicateCandidateItem>> list_duplicate_candidates(std::uint64_t limit) const = 0;
  virtual shared::Result<ConceptRelationshipGroups> fetch_concept_relationships(
      const shared::ConceptId& concept_id) const = 0;
};

}  // namespace qv::knowledge
