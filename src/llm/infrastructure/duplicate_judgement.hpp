#pragma once

// The duplicate judgement prompt, its input JSON and the answer schema, shared by
// every provider: each adapter builds them here, makes one structured call and
// reads the answer with read_duplicate_judgement_response.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm {

nlohmann::json duplicate_judgement_schema();
nlohmann::json duplicate_judgement_concept_json(const LlmDuplicateJudgementConcept& concept_record);
nlohmann::json duplicate_judgement_candidate_json(const LlmDuplicateJudgementCandidate& candidate);
std::string build_duplicate_judgement_prompt(const JudgeDuplicateCandidatesRequest& request);

// Reads {"judgements": [...]}; every judgement needs its five keys, other keys
// are ignored. The error names the first mismatch.
std::expected<JudgeDuplicateCandidatesResponse, std::string> read_duplicate_judgement_response(
    const nlohmann::json& value);

}  // namespace qv::llm
