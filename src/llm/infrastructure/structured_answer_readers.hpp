#pragma once

// The readers of the answer objects the two Claude adapters receive. The
// Messages API carries an answer as the text of its reply, the `claude` tool
// inside its JSON result envelope, but the objects are the same and so are
// their readers: they check shape only (concept extraction judges the values)
// and stop at the first problem. What differs between the adapters is the
// provider their errors name and whether a missing list of objects names the
// task; both are parameters of the reader, so each adapter keeps its own words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm {

// The member under key, or null when object is no object or has no such member.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);

// Removes a surrounding fence of three backticks (with an optional "json" tag).
std::string strip_json_fence(std::string_view text);

class StructuredAnswerReader {
 public:
  // How a missing (or non-list) list of objects is reported: "missing array
  // field `{key}` for task `{task}`", or only "missing array field `{key}`".
  enum class ObjectListWording { WithTask, KeyOnly };

  constexpr StructuredAnswerReader(LlmProviderKind provider, ObjectListWording object_list_wording)
      : provider_(provider), object_list_wording_(object_list_wording) {}

  // InvalidResponse for this reader's provider.
  LlmProviderError invalid(std::string message) const;

  LlmResult<std::string> required_string(const nlohmann::json& object, std::string_view key, LlmTask task) const;
  LlmResult<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key,
                                                        LlmTask task) const;
  LlmResult<std::vector<std::string>> string_list(const nlohmann::json& object, std::string_view key,
                                                  LlmTask task) const;
  LlmResult<std::vector<std::int64_t>> integer_list(const nlohmann::json& object, std::string_view key,
                                                    LlmTask task) const;
  // Every item must be an object.
  LlmResult<std::vector<nlohmann::json>> object_list(const nlohmann::json& object, std::string_view key,
                                                     LlmTask task) const;
  // A missing member is an empty list; null is not missing.
  LlmResult<std::vector<nlohmann::json>> optional_object_list(const nlohmann::json& object, std::string_view key,
                                                              LlmTask task) const;
  // Exactly "high", "medium" or "low".
  LlmResult<SurpriseLevel> surprise_level(std::string_view text) const;
  LlmResult<LlmToolCallRequest> tool_call_request(const nlohmann::json& item) const;

  // The answers as the port's records.
  LlmResult<ExtractConceptsResponse> extract_answer(const nlohmann::json& answer) const;
  // answerText, referencedConceptIds and requestedTools, in that order.
  LlmResult<RespondResponse> respond_answer(const nlohmann::json& answer, std::optional<LlmUsage> usage) const;
  LlmResult<SummarizeTextResponse> summarize_answer(const nlohmann::json& answer) const;

 private:
  LlmResult<LlmCitation> citation(const nlohmann::json& item) const;
  LlmResult<LlmCustomSection> custom_section(const nlohmann::json& item) const;
  LlmResult<LlmExtractedConcept> extracted_concept(const nlohmann::json& item) const;
  LlmResult<LlmUpdatedConcept> updated_concept(const nlohmann::json& item) const;
  LlmResult<LlmFoldedExample> folded_example(const nlohmann::json& item) const;
  LlmResult<LlmConceptLink> concept_link(const nlohmann::json& item) const;
  LlmResult<LlmConceptRelationship> concept_relationship(const nlohmann::json& item) const;
  LlmResult<LlmDuplicateCandidate> duplicate_candidate(const nlohmann::json& item) const;

  // Reads every object of a list with one of the item readers above.
  template <class T>
  LlmResult<std::vector<T>> items(LlmResult<std::vector<nlohmann::json>> list,
                                  LlmResult<T> (StructuredAnswerReader::*read)(const nlohmann::json&) const) const;

  LlmProviderKind provider_;
  ObjectListWording object_list_wording_;
};

}  // namespace qv::llm
