/*
 * Turns the reply records of the knowledge commands into JSON, with one to_json overload per
 * record that the JSON library finds by argument type. Each overload rebuilds the value it is
 * given and then adds keys in the order the reply shows them, which ordered_json preserves.
 * Records that wrap a concept summary write its fields flat beside their own, either through the
 * summary's own overload or through the two put_ helpers when other keys must come in between.
 * Absent optionals and non-finite numbers both come out as null, so a key stays present whatever
 * its value.
 */
#include "knowledge/commands/knowledge_dto.hpp"

#include <cmath>

namespace qv::knowledge::commands {

namespace {

using Json = nlohmann::ordered_json;

// A number that is not finite has no JSON form and is written null.
Json number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Writes an absent value as null instead of leaving the key out, so a reader finds the same set of
// keys in every reply of a kind. The held type must itself convert to JSON.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
  return value ? number(*value) : Json(nullptr);
}

// The leading keys every concept list item shares.
void put_identity(Json& json, const ConceptSummaryDto& dto) {
  json["conceptId"] = dto.concept_id;
}

// Adds everything after the id. It is separate from put_identity so that a caller can place its
// own keys between the id and the name, and the flag lets the orphan list drop displayImportance
// without moving its neighbours.
void put_summary_body(Json& json, const ConceptSummaryDto& dto, bool with_display_importance) {
  json["name"] = dto.name;
  json["description"] = dto.description;
  json["tags"] = dto.tags;
  json["cachedImportance"] = number(dto.cached_importance);
  if (with_display_importance) json["displayImportance"] = number(dto.display_importance);
  json["isCore"] = dto.is_core;
  json["surprise"] = dto.surprise;
  json["updatedAt"] = dto.updated_at;
}

}  // namespace

void to_json(Json& json, const ConceptSummaryDto& dto) {
  json = Json::object();
  put_identity(json, dto);
  put_summary_body(json, dto, true);
}

void to_json(Json& json, const ThemeSummaryDto& dto) {
  // Must come first: the summary overload resets json to an empty object, so a key set before this
  // call would be lost.
  to_json(json, dto.summary);
  json["childCount"] = dto.child_count;
}

void to_json(Json& json, const TopLevelConceptDto& dto) {
  // Level and child count follow the complete summary here, unlike in the child and orphan
  // records, where the level stands right after the id.
  to_json(json, dto.summary);
  json["level"] = dto.level;
  json["childCount"] = dto.child_count;
}

void to_json(Json& json, const ChildConceptDto& dto) {
  // The summary overload cannot be reused, because childLevel and viaRelation belong between
  // conceptId and name. The object is therefore started here and filled in three steps.
  json = Json::object();
  put_identity(json, dto.summary);
  json["childLevel"] = dto.child_level;
  json["viaRelation"] = dto.via_relation;
  put_summary_body(json, dto.summary, true);
  json["relatedAt"] = dto.related_at;
}

void to_json(Json& json, const OrphanConceptDto& dto) {
  json = Json::object();
  put_identity(json, dto.summary);
  json["level"] = dto.level;
  put_summary_body(json, dto.summary, false);
}

void to_json(Json& json, const DuplicateCandidateDto& dto) {
  // A braced list made up of pairs that start with a string becomes an object. An element of
  // another shape would turn the whole list into an array, so keep each entry a key and a value.
  json = Json{{"conceptIdA", dto.concept_id_a},
              {"nameA", dto.name_a},
              {"descriptionA", dto.description_a},
              {"conceptIdB", dto.concept_id_b},
              {"nameB", dto.name_b},
              {"descriptionB", dto.description_b},
              {"confidence", number(dto.confidence)},
              {"evidence", optional_value(dto.evidence)},
              {"firstDetectedAt", dto.first_detected_at},
              {"lastSeenAt", dto.last_seen_at}};
}

void to_json(Json& json, const ConceptSidebarCountsDto& dto) {
  json = Json{{"themes", dto.themes},
              {"allConcepts", dto.all_concepts},
              {"duplicates", dto.duplicates},
              {"orphans", dto.orphans}};
}

void to_json(Json& json, const CoreConceptSummaryDto& dto) {
  json = Json{{"conceptId", dto.concept_id},
              {"name", dto.name},
              {"description", dto.description},
              {"importance", number(dto.importance)},
              {"tokenCount", dto.token_count}};
}

void to_json(Json& json, const CoreBudgetSummaryDto& dto) {
  json = Json{{"budgetTokens", dto.budget_tokens},
              {"usedTokens", dto.used_tokens},
              {"coreConceptCount", dto.core_concept_count},
              {"totalConceptCount", dto.total_concept_count}};
}

void to_json(Json& json, const CoreViewDto& dto) {
  json = Json::object();
  // The nested records are converted by their own overloads, which the header declares, so the
  // order of definitions in this source does not matter. A vector becomes an array, and an empty
  // one becomes [] and not null.
  json["budget"] = dto.budget;
  json["concepts"] = dto.concepts;
}

void to_json(Json& json, const ConceptDraftDto& dto) {
  json = Json{{"id", dto.id}, {"name", dto.name}, {"definition", dto.definition}};
}

void to_json(Json& json, const MergedFromConceptDto& dto) {
  json = Json{{"oldId", dto.old_id},
              {"oldName", optional_value(dto.old_name)},
              {"mergedAt", optional_value(dto.merged_at)},
              {"rationale", optional_value(dto.rationale)}};
}

void to_json(Json& json, const ConceptAnnotationDto& dto) {
  json = Json{{"annotationId", dto.annotation_id},
              {"text", dto.text},
              {"status", dto.status},
              {"createdAt", dto.created_at},
              {"resolvedAt", optional_value(dto.resolved_at)}};
}

void to_json(Json& json, const ConceptDto& dto) {
  json = Json::object();
  json["canonicalId"] = dto.canonical_id;
  // A list even for a concept reached by its own id: with no entries it is written as [].
  json["mergedFrom"] = dto.merged_from;
  json["name"] = dto.name;
  json["description"] = dto.description;
  json["body"] = dto.body;
  json["level"] = dto.level;
  json["relatedConceptIds"] = dto.related_concept_ids;
  json["tags"] = dto.tags;
  json["annotations"] = dto.annotations;
  json["cachedImportance"] = number(dto.cached_importance);
  json["currentImportance"] = number(dto.current_importance);
  json["displayImportance"] = number(dto.display_importance);
  json["isCore"] = dto.is_core;
  json["surprise"] = dto.surprise;
  json["createdAt"] = dto.created_at;
  json["updatedAt"] = dto.updated_at;
}

void to_json(Json& json, const ResolveConceptAliasDto& dto) {
  json =
      Json{{"requestedId", dto.requested_id}, {"resolvedId", optional_value(dto.resolved_id)}, {"status", dto.status}};
}

void to_json(Json& json, const ConceptRelationshipEntryDto& dto) {
  // Confidence passes through optional_number and not optional_value, so that a non-finite figure
  // becomes null too.
  json = Json{{"id", dto.id},
              {"name", dto.name},
              {"description", dto.description},
              {"confidence", optional_number(dto.confidence)},
              {"evidence", optional_value(dto.evidence)}};
}

void to_json(Json& json, const ConceptRelationshipGroupsDto& dto) {
  json = Json::object();
  json["broader"] = dto.broader;
  json["narrowerThan"] = dto.narrower_than;
  json["exampleOf"] = dto.example_of;
  json["similarTo"] = dto.similar_to;
  json["contrastsWith"] = dto.contrasts_with;
  json["duplicateCandidate"] = dto.duplicate_candidate;
  json["relatedTo"] = dto.related_to;
}

}  // namespace qv::knowledge::commands
