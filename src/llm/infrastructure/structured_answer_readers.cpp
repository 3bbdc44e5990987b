/*
 * Decodes a parsed JSON answer into the port's records, checking the type of each field it reads.
 * The three answer functions at the end are the entry points: they read plain fields directly and
 * send arrays through object_list and then items, which applies one record reader to each element.
 * The first field that does not fit ends the whole read with an invalid-response error, so a
 * caller gets a complete record or none. The readers change no state; they share only the provider
 * named in errors and the wording choice for missing arrays.
 */
#include "llm/infrastructure/structured_answer_readers.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::llm {

using nlohmann::json;

namespace {

// Names the task in the error texts of the records nested in an extraction answer.
constexpr LlmTask kExtract = LlmTask::Extract;

}  // namespace

// Null means either that the value is no object or that the key is absent. A key holding JSON null
// gives a valid pointer, which lets callers tell the two apart. The pointer refers into the given
// object and must not outlive it.
const json* json_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Takes a fenced block down to its content. For "```json", a line with {} and a closing "```", the
// prefix goes first, then the suffix, and the second trim removes the line breaks, leaving {}.
// Text without fences is only trimmed.
std::string strip_json_fence(std::string_view text) {
  constexpr std::string_view kFence = "```";
  auto rest = shared::trim_white_space(text);
  // The longer prefix must be tested first: it also starts with the bare fence, and removing just
  // three characters would leave the word json in front of the value.
  if (rest.starts_with("```json")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with(kFence)) {
    rest.remove_prefix(3);
  }
  // The closing fence is handled on its own, whether or not an opening one was found. Without it
  // the second trim is skipped, so a line break after the opening fence stays.
  if (rest.size() >= 3 && rest.ends_with(kFence)) {
    rest.remove_suffix(3);
    rest = shared::trim_white_space(rest);
  }
  return std::string(rest);
}

// The readers' own errors are built here, so each of them carries this reader's provider.
LlmProviderError StructuredAnswerReader::invalid(std::string message) const {
  return LlmProviderError::invalid_response(provider_, std::move(message));
}

// Takes the list still wrapped in its result, so a call to object_list can be passed in directly
// and its error is handed on unchanged. Elements are read in order and the first failure discards
// those already read. An empty list gives an empty vector.
template <class T>
LlmResult<std::vector<T>> StructuredAnswerReader::items(LlmResult<std::vector<json>> list,
                                                        LlmResult<T> (StructuredAnswerReader::*read)(const json&)
                                                            const) const {
  if (!list) return std::unexpected(std::move(list).error());
  std::vector<T> out;
  out.reserve(list->size());
  for (const auto& item : *list) out.push_back(QV_TRY((this->*read)(item)));
  return out;
}

// An absent key, a value of another type and a blank string all give the same error. Trimming is
// only for the test: "  a " is returned with its spaces, while "   " is refused.
LlmResult<std::string> StructuredAnswerReader::required_string(const json& object, std::string_view key,
                                                               LlmTask task) const {
  const json* value = json_member(object, key);
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (!value || !value->is_string() || shared::trim_white_space(value->get_ref<const std::string&>()).empty()) {
    return std::unexpected(invalid(fmt::format("missing string field `{}` for task `{}`", key, variant_name(task))));
  }
  return value->get<std::string>();
}

// Absent and null both give an empty optional. A blank string is kept as a present value, unlike
// in required_string.
LlmResult<std::optional<std::string>> StructuredAnswerReader::optional_string(const json& object, std::string_view key,
                                                                              LlmTask task) const {
  const json* value = json_member(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(
        invalid(fmt::format("field `{}` must be string or null for task `{}`", key, variant_name(task))));
  }
  return std::optional<std::string>(value->get<std::string>());
}

// The array must be present but may be empty, and blank strings in it are accepted. One item of
// another type fails the whole list.
LlmResult<std::vector<std::string>> StructuredAnswerReader::string_list(const json& object, std::string_view key,
                                                                        LlmTask task) const {
  const json* value = json_member(object, key);
  if (!value || !value->is_array()) {
    return std::unexpected(invalid(fmt::format("missing array field `{}` for task `{}`", key, variant_name(task))));
  }
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) {
      return std::unexpected(invalid(fmt::format("array field `{}` contains a non-string item", key)));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Like string_list, needs the key to be present and accepts an empty array.
LlmResult<std::vector<std::int64_t>> StructuredAnswerReader::integer_list(const json& object, std::string_view key,
                                                                          LlmTask task) const {
  const json* value = json_member(object, key);
  if (!value || !value->is_array()) {
    return std::unexpected(
        invalid(fmt::format("task `{}` expected field `{}` to be an array of integers", variant_name(task), key)));
  }
  std::vector<std::int64_t> out;
  for (const auto& item : *value) {
    // The JSON library keeps parsed non-negative integers as unsigned 64-bit values, so the range
    // is checked before the conversion to signed. 9223372036854775807 passes and
    // 9223372036854775808 is refused instead of wrapping to a negative number. A value written as
    // 1.0 is a floating-point number and is refused too.
    const bool fits =
        item.is_number_integer() &&
        (!item.is_number_unsigned() ||
         item.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      return std::unexpected(
          invalid(fmt::format("task `{}` expected field `{}` to contain only integers", variant_name(task), key)));
    }
    out.push_back(item.get<std::int64_t>());
  }
  return out;
}

// The missing-array text comes in two forms, picked by object_list_wording_: one names only the
// key, the other also the task.
LlmResult<std::vector<json>> StructuredAnswerReader::object_list(const json& object, std::string_view key,
                                                                 LlmTask task) const {
  const json* value = json_member(object, key);
  if (!value || !value->is_array()) {
    if (object_list_wording_ == ObjectListWording::KeyOnly) {
      return std::unexpected(invalid(fmt::format("missing array field `{}`", key)));
    }
    return std::unexpected(invalid(fmt::format("missing array field `{}` for task `{}`", key, variant_name(task))));
  }
  // All elements are checked before any is returned, so the record readers receive objects only.
  for (const auto& item : *value) {
    if (!item.is_object()) {
      return std::unexpected(invalid(fmt::format("array field `{}` contains a non-object item", key)));
    }
  }
  // Copies the elements, so the list does not depend on the lifetime of the answer.
  return std::vector<json>(value->begin(), value->end());
}

// Only an absent key counts as an empty list. A key that is present with null or another non-array
// value goes on to object_list and fails there.
LlmResult<std::vector<json>> StructuredAnswerReader::optional_object_list(const json& object, std::string_view key,
                                                                          LlmTask task) const {
  if (!json_member(object, key)) return std::vector<json>{};
  return object_list(object, key, task);
}

// Ignores case and surrounding white space, so " High " gives High. There is no default level:
// other text is an error, which quotes the input untrimmed.
LlmResult<SurpriseLevel> StructuredAnswerReader::surprise_level(std::string_view text) const {
  const std::string_view trimmed = shared::trim_white_space(text);
  if (shared::equals_ignoring_case(trimmed, "high")) return SurpriseLevel::High;
  if (shared::equals_ignoring_case(trimmed, "medium")) return SurpriseLevel::Medium;
  if (shared::equals_ignoring_case(trimmed, "low")) return SurpriseLevel::Low;
  return std::unexpected(invalid(fmt::format("unknown surprise level `{}`", text)));
}

// The arguments stay JSON text and are not parsed here. Blank text is refused, so a call without
// arguments has to send something like "{}".
LlmResult<LlmToolCallRequest> StructuredAnswerReader::tool_call_request(const json& item) const {
  LlmToolCallRequest request;
  request.tool_name = QV_TRY(required_string(item, "toolName", LlmTask::Respond));
  request.arguments_json = QV_TRY(required_string(item, "argumentsJson", LlmTask::Respond));
  return request;
}

// Serves concept citations, the new citations of updated concepts and the single citation of a
// folded example.
LlmResult<LlmCitation> StructuredAnswerReader::citation(const json& item) const {
  LlmCitation citation;
  citation.source_id = QV_TRY(required_string(item, "sourceId", kExtract));
  citation.quote = QV_TRY(required_string(item, "quote", kExtract));
  return citation;
}

// The heading goes through required_string, but the body is checked by hand because that helper
// would refuse blank text.
LlmResult<LlmCustomSection> StructuredAnswerReader::custom_section(const json& item) const {
  LlmCustomSection section;
  section.heading = QV_TRY(required_string(item, "heading", kExtract));
  // An empty body is allowed: the source may ground nothing for a section.
  const json* body = json_member(item, "body");
  if (!body || !body->is_string()) return std::unexpected(invalid("missing string field `body` for task `Extract`"));
  section.body = body->get<std::string>();
  return section;
}

// Fields are read in a fixed order, so when several are wrong the error names the first one in
// that order.
LlmResult<LlmExtractedConcept> StructuredAnswerReader::extracted_concept(const json& item) const {
  LlmExtractedConcept concept_record;
  concept_record.concept_id = QV_TRY(required_string(item, "conceptId", kExtract));
  concept_record.name = QV_TRY(required_string(item, "name", kExtract));
  // Absent and null both become "Idea"; a string is taken as it is, without a check against known
  // levels.
  concept_record.level = QV_TRY(optional_string(item, "level", kExtract)).value_or("Idea");
  concept_record.standalone_reason = QV_TRY(optional_string(item, "standaloneReason", kExtract));
  concept_record.definition = QV_TRY(required_string(item, "definition", kExtract));
  concept_record.context_description = QV_TRY(required_string(item, "contextDescription", kExtract));
  concept_record.citations = QV_TRY(items(object_list(item, "citations", kExtract), &StructuredAnswerReader::citation));
  concept_record.tags = QV_TRY(string_list(item, "tags", kExtract));
  const json* surprise = json_member(item, "surprise");
  // Checked by hand for type only, so a blank string gets past this line and is reported by
  // surprise_level as unknown, not as missing.
  if (!surprise || !surprise->is_string()) return std::unexpected(invalid("missing field `surprise`"));
  concept_record.surprise = QV_TRY(surprise_level(surprise->get_ref<const std::string&>()));
  concept_record.custom_sections =
      QV_TRY(items(optional_object_list(item, "customSections", kExtract), &StructuredAnswerReader::custom_section));
  return concept_record;
}

// Here an absent level stays empty and gets no default as it does in extracted_concept, so the
// record still shows that no level was given. The newCitations array must be present but may be
// empty.
LlmResult<LlmUpdatedConcept> StructuredAnswerReader::updated_concept(const json& item) const {
  LlmUpdatedConcept updated;
  updated.concept_id = QV_TRY(required_string(item, "conceptId", kExtract));
  updated.level = QV_TRY(optional_string(item, "level", kExtract));
  updated.history_description = QV_TRY(required_string(item, "historyDescription", kExtract));
  updated.new_citations = QV_TRY(items(object_list(item, "newCitations", kExtract), &StructuredAnswerReader::citation));
  return updated;
}

LlmResult<LlmFoldedExample> StructuredAnswerReader::folded_example(const json& item) const {
  // The nested object is checked before the text fields, so its absence is reported first. Its own
  // fields are read later by citation.
  const json* source_citation = json_member(item, "sourceCitation");
  if (!source_citation || !source_citation->is_object()) {
    return std::unexpected(invalid("missing object field `sourceCitation`"));
  }
  LlmFoldedExample example;
  example.parent_concept_id = QV_TRY(required_string(item, "parentConceptId", kExtract));
  example.summary = QV_TRY(required_string(item, "summary", kExtract));
  example.evidence = QV_TRY(required_string(item, "evidence", kExtract));
  example.source_citation = QV_TRY(citation(*source_citation));
  return example;
}

// Both ids are taken as plain text; whether they match a concept in the same answer is not checked
// here.
LlmResult<LlmConceptLink> StructuredAnswerReader::concept_link(const json& item) const {
  LlmConceptLink link;
  link.from_concept_id = QV_TRY(required_string(item, "fromConceptId", kExtract));
  link.to_concept_id = QV_TRY(required_string(item, "toConceptId", kExtract));
  link.reason = QV_TRY(required_string(item, "reason", kExtract));
  return link;
}

LlmResult<LlmConceptRelationship> StructuredAnswerReader::concept_relationship(const json& item) const {
  LlmConceptRelationship relationship;
  relationship.from_concept_id = QV_TRY(required_string(item, "fromConceptId", kExtract));
  relationship.to_concept_id = QV_TRY(required_string(item, "toConceptId", kExtract));
  relationship.relation_type = QV_TRY(required_string(item, "relationType", kExtract));
  const json* confidence = json_member(item, "confidence");
  // Absent and null both leave the record's confidence as it was constructed. Any JSON number is
  // accepted, so 1 is read as 1.0, and no range is applied.
  if (confidence && !confidence->is_null()) {
    if (!confidence->is_number()) {
      return std::unexpected(invalid("field `confidence` must be number or null for task `Extract`"));
    }
    relationship.confidence = confidence->get<double>();
  }
  relationship.source_evidence = QV_TRY(required_string(item, "sourceEvidence", kExtract));
  return relationship;
}

LlmResult<LlmDuplicateCandidate> StructuredAnswerReader::duplicate_candidate(const json& item) const {
  LlmDuplicateCandidate candidate;
  candidate.concept_id_a = QV_TRY(required_string(item, "conceptIdA", kExtract));
  candidate.concept_id_b = QV_TRY(required_string(item, "conceptIdB", kExtract));
  const json* confidence = json_member(item, "confidence");
  // The confidence is required here, while concept_relationship lets it be absent or null.
  if (!confidence || !confidence->is_number()) {
    return std::unexpected(invalid("missing number field `confidence` for task `Extract`"));
  }
  candidate.confidence = confidence->get<double>();
  return candidate;
}

// The keys concepts, updatedConcepts, links and resolvedAnnotationIds must be present, though
// their arrays may be empty; foldedExamples, relationships and duplicateCandidates may be left
// out. A failure in one nested record fails the whole extraction.
LlmResult<ExtractConceptsResponse> StructuredAnswerReader::extract_answer(const json& answer) const {
  using R = StructuredAnswerReader;
  ExtractConceptsResponse response;
  response.concepts = QV_TRY(items(object_list(answer, "concepts", kExtract), &R::extracted_concept));
  response.updated_concepts = QV_TRY(items(object_list(answer, "updatedConcepts", kExtract), &R::updated_concept));
  response.folded_examples =
      QV_TRY(items(optional_object_list(answer, "foldedExamples", kExtract), &R::folded_example));
  response.links = QV_TRY(items(object_list(answer, "links", kExtract), &R::concept_link));
  response.relationships =
      QV_TRY(items(optional_object_list(answer, "relationships", kExtract), &R::concept_relationship));
  response.duplicate_candidates =
      QV_TRY(items(optional_object_list(answer, "duplicateCandidates", kExtract), &R::duplicate_candidate));
  response.resolved_annotation_ids = QV_TRY(integer_list(answer, "resolvedAnnotationIds", kExtract));
  return response;
}

LlmResult<RespondResponse> StructuredAnswerReader::respond_answer(const json& answer,
                                                                  std::optional<LlmUsage> usage) const {
  RespondResponse response;
  // Text is needed even when the answer also requests tools; a blank answerText fails the read.
  response.answer_text = QV_TRY(required_string(answer, "answerText", LlmTask::Respond));
  response.referenced_concept_ids = QV_TRY(string_list(answer, "referencedConceptIds", LlmTask::Respond));
  response.requested_tools = QV_TRY(
      items(object_list(answer, "requestedTools", LlmTask::Respond), &StructuredAnswerReader::tool_call_request));
  // Usage comes from the caller, not from the answer, and is passed through unchanged. The finish
  // reason is fixed because this point is reached only after the whole answer has been decoded.
  response.usage = usage;
  response.finish_reason = LlmFinishReason::Completed;
  return response;
}

// The summary must not be blank. The title may be absent or null, which leaves it empty.
LlmResult<SummarizeTextResponse> StructuredAnswerReader::summarize_answer(const json& answer) const {
  SummarizeTextResponse response;
  response.summary = QV_TRY(required_string(answer, "summary", LlmTask::Summarize));
  response.title = QV_TRY(optional_string(answer, "title", LlmTask::Summarize));
  return response;
}

}  // namespace qv::llm
