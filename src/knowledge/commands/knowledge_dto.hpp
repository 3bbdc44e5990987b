/*
 * Plain data records that carry command results to the JSON writer, together with the to_json
 * declarations that make them convertible. List items hold a ConceptSummaryDto as a member and add
 * their own fields, yet the written JSON is flat and has no summary key. Times, levels and
 * statuses are already text here, so whoever fills a record does the formatting. Adding a field
 * takes two steps, the member here and its key in the matching to_json, since nothing links the
 * two.
 */
#pragma once

// The reply records of the knowledge commands, written with camelCase keys in
// their declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::knowledge::commands {

// The fields shared by the theme, top-level, child and orphan list items, and also a list item in
// its own right.
struct ConceptSummaryDto {
  std::string concept_id;
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  // A non-finite importance is written as null, so a reader has to allow for null although the
  // member is not optional.
  double cached_importance = 0.0;
  double display_importance = 0.0;
  bool is_core = false;
  std::string surprise;
  std::string updated_at;
};

struct ThemeSummaryDto {
  ConceptSummaryDto summary;
  std::uint64_t child_count = 0;
};

struct TopLevelConceptDto {
  ConceptSummaryDto summary;
  std::string level;
  std::uint64_t child_count = 0;
};

// Written with child_level and via_relation directly after the concept id, ahead of the rest of
// the summary, and with related_at last.
struct ChildConceptDto {
  ConceptSummaryDto summary;
  std::string child_level;
  std::string via_relation;
  std::string related_at;
};

struct OrphanConceptDto {
  ConceptSummaryDto summary;  // written without its display importance
  std::string level;
};

struct DuplicateCandidateDto {
  std::string concept_id_a;
  std::string name_a;
  std::string description_a;
  std::string concept_id_b;
  std::string name_b;
  std::string description_b;
  double confidence = 0.0;
  // Written as null when absent; an empty string stays an empty string, so the two remain
  // distinguishable.
  std::optional<std::string> evidence;
  std::string first_detected_at;
  std::string last_seen_at;
};

struct ConceptSidebarCountsDto {
  std::uint64_t themes = 0;
  std::uint64_t all_concepts = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t orphans = 0;
};

struct CoreConceptSummaryDto {
  std::string concept_id;
  std::string name;
  std::string description;
  double importance = 0.0;
  std::int64_t token_count = 0;
};

struct CoreBudgetSummaryDto {
  std::int64_t budget_tokens = 0;
  std::int64_t used_tokens = 0;
  std::uint64_t core_concept_count = 0;
  std::uint64_t total_concept_count = 0;
};

// Written as two nested values, an object for the budget and an array for the concepts, in
// contrast to the flattened list items.
struct CoreViewDto {
  CoreBudgetSummaryDto budget;
  std::vector<CoreConceptSummaryDto> concepts;
};

struct ConceptDraftDto {
  std::string id;
  std::string name;
  std::string definition;
};

// What a read of a merged-away id says about the merge.
struct MergedFromConceptDto {
  std::string old_id;
  std::optional<std::string> old_name;
  std::optional<std::string> merged_at;
  std::optional<std::string> rationale;

  // Compares all four members, so an absent name and an empty one count as different.
  friend bool operator==(const MergedFromConceptDto&, const MergedFromConceptDto&) = default;
};

struct ConceptAnnotationDto {
  std::int64_t annotation_id = 0;
  std::string text;
  std::string status;
  std::string created_at;
  std::optional<std::string> resolved_at;
};

// The full page record. It repeats the summary's fields instead of embedding ConceptSummaryDto,
// because its key order differs and currentImportance stands between the cached and the displayed
// value.
struct ConceptDto {
  std::string canonical_id;
  std::vector<MergedFromConceptDto> merged_from;
  std::string name;
  std::string description;
  std::string body;
  std::string level;
  std::vector<std::string> related_concept_ids;
  std::vector<std::string> tags;
  std::vector<ConceptAnnotationDto> annotations;
  double cached_importance = 0.0;
  double current_importance = 0.0;
  double display_importance = 0.0;
  bool is_core = false;
  std::string surprise;
  std::string created_at;
  std::string updated_at;
};

struct ResolveConceptAliasDto {
  std::string requested_id;
  std::optional<std::string> resolved_id;
  std::string status;
};

struct ConceptRelationshipEntryDto {
  std::string id;
  std::string name;
  std::string description;
  // Absent and non-finite both reach the reader as null.
  std::optional<double> confidence;
  std::optional<std::string> evidence;
};

// Each group is written under its own key even when it has no entries, so a reader can index the
// groups without testing for them.
struct ConceptRelationshipGroupsDto {
  std::vector<ConceptRelationshipEntryDto> broader;
  std::vector<ConceptRelationshipEntryDto> narrower_than;
  std::vector<ConceptRelationshipEntryDto> example_of;
  std::vector<ConceptRelationshipEntryDto> similar_to;
  std::vector<ConceptRelationshipEntryDto> contrasts_with;
  std::vector<ConceptRelationshipEntryDto> duplicate_candidate;
  std::vector<ConceptRelationshipEntryDto> related_to;
};

// These overloads must stay in the namespace of the records, where argument-dependent lookup finds
// them. They take ordered_json: a plain nlohmann::json would not bind to them, and it would sort
// the keys instead of keeping their order.
void to_json(nlohmann::ordered_json& json, const ConceptSummaryDto& dto);
void to_json(nlohmann::ordered_json& json, const ThemeSummaryDto& dto);
void to_json(nlohmann::ordered_json& json, const TopLevelConceptDto& dto);
void to_json(nlohmann::ordered_json& json, const ChildConceptDto& dto);
void to_json(nlohmann::ordered_json& json, const OrphanConceptDto& dto);
void to_json(nlohmann::ordered_json& json, const DuplicateCandidateDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptSidebarCountsDto& dto);
void to_json(nlohmann::ordered_json& json, const CoreConceptSummaryDto& dto);
void to_json(nlohmann::ordered_json& json, const CoreBudgetSummaryDto& dto);
void to_json(nlohmann::ordered_json& json, const CoreViewDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptDraftDto& dto);
void to_json(nlohmann::ordered_json& json, const MergedFromConceptDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptAnnotationDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptDto& dto);
void to_json(nlohmann::ordered_json& json, const ResolveConceptAliasDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptRelationshipEntryDto& dto);
void to_json(nlohmann::ordered_json& json, const ConceptRelationshipGroupsDto& dto);

}  // namespace qv::knowledge::commands
