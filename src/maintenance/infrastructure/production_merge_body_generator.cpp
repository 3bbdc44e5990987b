/*
 * Builds a text prompt from two concept bodies and a policy fragment, sends it in a single respond
 * call and returns the trimmed answer as the merged body. A failed call, an unfinished answer and
 * an empty one each become an error, so a caller that gets a value has non-empty text.
 */
#include "maintenance/infrastructure/production_merge_body_generator.hpp"

#include <nlohmann/json.hpp>

#include "shared/domain/unicode.hpp"

namespace qv::maintenance {

namespace {

// Encoding the bodies as JSON escapes their quotes and line breaks, which keeps the two inputs
// distinct within the prompt.
std::string input_json(const MergeBodyRequest& request) {
  nlohmann::ordered_json input;
  input["canonicalBody"] = request.canonical_body;
  input["canonicalConceptId"] = request.canonical_concept_id;
  input["mergedBody"] = request.merged_body;
  input["mergedConceptId"] = request.merged_concept_id;
  // Ill-formed UTF-8 in a page becomes U+FFFD rather than ending the merge.
  return input.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ProductionMergeBodyGenerator::prompt_for(const MergeBodyRequest& request) const {
  std::string prompt;
  prompt += "Task: merge two wiki concept bodies into one canonical wiki body.\n";
  prompt += "Rules:\n";
  prompt += "- Write the merged body in ";
  prompt += llm::language_name(locale_);
  prompt += ".\n";
  prompt += "- Return only the markdown body, with no frontmatter and no prose wrapper.\n";
  prompt += "- Preserve grounded information and citations from both inputs.\n";
  prompt += "- Do not include concept names or ids in logs.\n";
  prompt += "- Follow the SCHEMA.md policy fragment below.\n";
  prompt += "\n";
  prompt += "SCHEMA.md merge body policy:\n";
  // Inserted verbatim, ahead of the input.
  prompt += request.policy_text;
  prompt += "\n\n";
  prompt += "Input JSON:\n";
  prompt += input_json(request);
  return prompt;
}

shared::Result<std::string> ProductionMergeBodyGenerator::generate(const MergeBodyRequest& request) {
  llm::RespondRequest respond_request;
  respond_request.query = prompt_for(request);
  respond_request.locale = locale_;
  auto answer = provider_.respond(respond_request);
  if (!answer) {
    return std::unexpected(
        shared::DomainError::infrastructure("merge body provider failed: " + answer.error().display()));
  }
  // An answer that stopped early may lack part of the text, so it is refused even if it is not
  // empty.
  if (answer->finish_reason != llm::LlmFinishReason::Completed) {
    return std::unexpected(shared::DomainError::infrastructure("merge body provider did not complete"));
  }
  // This is a view into the answer, so the result is copied into a string before the answer goes
  // out of scope.
  const std::string_view body = shared::trim_white_space(answer->answer_text);
  if (body.empty())
    return std::unexpected(shared::DomainError::validation("merge body provider returned an empty body"));
  return std::string(body);
}

}  // namespace qv::maintenance
