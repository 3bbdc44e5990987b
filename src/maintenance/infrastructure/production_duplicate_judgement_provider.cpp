/*
 * Translates a batch of candidate pairs into one provider request and the provider's answer into
 * raw judgements. The two free functions copy concepts and pairs field by field, and judge adds
 * the schema prompt and locale, makes the call and moves the results out. Judgements are passed on
 * as received, without being matched against the candidates.
 */
#include "maintenance/infrastructure/production_duplicate_judgement_provider.hpp"

namespace qv::maintenance {

llm::LlmDuplicateJudgementConcept llm_duplicate_judgement_concept(const ConceptSummary& summary) {
  return llm::LlmDuplicateJudgementConcept{summary.concept_id, summary.name, std::string(summary.level.as_str()),
                                           summary.tags, summary.description};
}

// The a and b sides keep their order, so ids and summaries stay paired.
llm::LlmDuplicateJudgementCandidate llm_duplicate_judgement_candidate(const DuplicateJudgementCandidate& candidate) {
  return llm::LlmDuplicateJudgementCandidate{
      candidate.concept_id_a, candidate.concept_id_b, llm_duplicate_judgement_concept(candidate.concept_a),
      llm_duplicate_judgement_concept(candidate.concept_b), candidate.similarity};
}

shared::Result<std::vector<RawDuplicateJudgement>> ProductionDuplicateJudgementProvider::judge(
    DuplicateJudgementRequest request) {
  llm::JudgeDuplicateCandidatesRequest llm_request;
  llm_request.candidates.reserve(request.candidates.size());
  for (const DuplicateJudgementCandidate& candidate : request.candidates) {
    llm_request.candidates.push_back(llm_duplicate_judgement_candidate(candidate));
  }
  // The request was taken by value, so its text can be moved instead of copied.
  llm_request.workspace_schema_prompt = std::move(request.workspace_schema_fragment);
  llm_request.locale = locale_;
  auto answer = provider_.judge_duplicates(llm_request);
  // One failed call fails the whole batch; no partial list is returned.
  if (!answer) {
    return std::unexpected(
        shared::DomainError::infrastructure("duplicate judgement provider failed: " + answer.error().display()));
  }
  std::vector<RawDuplicateJudgement> judgements;
  judgements.reserve(answer->judgements.size());
  for (llm::LlmDuplicateJudgement& judgement : answer->judgements) {
    judgements.push_back(RawDuplicateJudgement{std::move(judgement.concept_id_a), std::move(judgement.concept_id_b),
                                               std::move(judgement.reason), judgement.confidence,
                                               judgement.is_duplicate});
  }
  return judgements;
}

}  // namespace qv::maintenance
