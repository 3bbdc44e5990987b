#pragma once

// The records a Codex answer is read into, and their reading rules: a record is
// a JSON object (unknown keys skipped) or an array of its values in declared
// order (ending early only where every later field has a default); texts,
// lists, numbers, integers and booleans accept only their own JSON kind; the
// first problem rejects the whole answer. The message names the missing key,
// the expected kind or record, or the wrong length.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm::codex_cli_provider {

template <class T>
using Decoded = std::expected<T, std::string>;

struct CitationPayload {
  std::string source_id;
  std::string quote;
};
struct CustomSectionPayload {
  std::string heading;
  std::string body;
};
struct ExtractConceptPayload {
  std::string concept_id;
  std::string name;
  std::string level;
  std::optional<std::string> standalone_reason;
  std::string definition;
  std::string context_description;
  std::vector<CitationPayload> citations;
  std::vector<std::string> tags;
  std::string surprise;
  std::vector<CustomSectionPayload> custom_sections;
  LlmExtractedConcept into_domain() &&;
};
struct UpdatedConceptPayload {
  std::string concept_id;
  std::optional<std::string> level;
  std::string history_description;
  std::vector<CitationPayload> new_citations;
};
struct FoldedExamplePayload {
  std::string parent_concept_id;
  std::string summary;
  std::string evidence;
  CitationPayload source_citation;
};
struct ConceptLinkPayload {
  std::string from_concept_id;
  std::string to_concept_id;
  std::string reason;
};
struct ConceptRelationshipPayload {
  std::string from_concept_id;
  std::string to_concept_id;
  std::string relation_type;
  std::optional<double> confidence;
  std::string source_evidence;
};
struct DuplicateCandidatePayload {
  std::string concept_id_a;
  std::string concept_id_b;
  double confidence = 0.0;
};
struct ExtractPayload {
  std::vector<ExtractConceptPayload> concepts;
  std::vector<UpdatedConceptPayload> updated_concepts;
  std::vector<FoldedExamplePayload> folded_examples;
  std::vector<ConceptLinkPayload> links;
  std::vector<ConceptRelationshipPayload> relationships;
  std::vector<DuplicateCandidatePayload> duplicate_candidates;
  std::vector<std::int64_t> resolved_annotation_ids;
  ExtractConceptsResponse into_domain() &&;
};
struct RespondToolPayload {
  std::string tool_name;
  std::string arguments_json;
};
struct RespondPayload {
  std::string answer_text;
  std::vector<std::string> referenced_concept_ids;
  std::vector<RespondToolPayload> requested_tools;
};
struct SummarizePayload {
  std::string summary;
  std::optional<std::string> title;
};

// "Idea": the level of a concept whose answer gives none.
std::string default_concept_level();
// Exactly "High" and "Low"; any other text is Medium.
SurpriseLevel surprise_from_payload(std::string_view text);

Decoded<ExtractPayload> decode_extract_payload(const nlohmann::json& value);
Decoded<SummarizePayload> decode_summarize_payload(const nlohmann::json& value);
Decoded<RespondPayload> decode_respond_payload(const nlohmann::json& value);
Decoded<JudgeDuplicateCandidatesResponse> decode_duplicate_judgements(const nlohmann::json& value);

}  // namespace qv::llm::codex_cli_provider
