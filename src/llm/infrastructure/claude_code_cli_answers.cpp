#include "llm/infrastructure/claude_code_cli_answers.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm::claude_code_cli_provider {

using nlohmann::json;

namespace {

constexpr LlmTask kExtract = LlmTask::Extract;

LlmProviderError invalid(std::string message) {
  return LlmProviderError::invalid_response(LlmProviderKind::ClaudeCodeCli, std::move(message));
}

const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

template <class T, class Reader>
LlmResult<std::vector<T>> read_items(LlmResult<std::vector<json>> items, Reader&& reader) {
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(QV_TRY(reader(item)));
  return out;
}

std::uint64_t count_member(const json& usage, const char* key) {
  const json* value = find_member(usage, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

std::uint32_t clamp32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

LlmResult<LlmCitation> parse_citation(const json& item) {
  LlmCitation citation;
  citation.source_id = QV_TRY(required_string_field(item, "sourceId", kExtract));
  citation.quote = QV_TRY(required_string_field(item, "quote", kExtract));
  return citation;
}

LlmResult<LlmCustomSection> parse_custom_section(const json& item) {
  LlmCustomSection section;
  section.heading = QV_TRY(required_string_field(item, "heading", kExtract));
  const json* body = find_member(item, "body");
  if (!body || !body->is_string()) return std::unexpected(invalid("missing string field `body` for task `Extract`"));
  section.body = body->get<std::string>();
  return section;
}

LlmResult<LlmExtractedConcept> parse_extracted_concept(const json& item) {
  LlmExtractedConcept concept_record;
  concept_record.concept_id = QV_TRY(required_string_field(item, "conceptId", kExtract));
  concept_record.name = QV_TRY(required_string_field(item, "name", kExtract));
  concept_record.level = QV_TRY(optional_string_field(item, "level", kExtract)).value_or("Idea");
  concept_record.standalone_reason = QV_TRY(optional_string_field(item, "standaloneReason", kExtract));
  concept_record.definition = QV_TRY(required_string_field(item, "definition", kExtract));
  concept_record.context_description = QV_TRY(required_string_field(item, "contextDescription", kExtract));
  concept_record.citations = QV_TRY(read_items<LlmCitation>(object_array_field(item, "citations"), parse_citation));
  concept_record.tags = QV_TRY(string_array_field(item));
  const json* surprise = find_member(item, "surprise");
  if (!surprise || !surprise->is_string()) return std::unexpected(invalid("missing field `surprise`"));
  concept_record.surprise = QV_TRY(parse_surprise_level(surprise->get_ref<const std::string&>()));
  concept_record.custom_sections =
      QV_TRY(read_items<LlmCustomSection>(optional_object_array_field(item, "customSections"), parse_custom_section));
  return concept_record;
}

LlmResult<LlmUpdatedConcept> parse_updated_concept(const json& item) {
  LlmUpdatedConcept updated;
  updated.concept_id = QV_TRY(required_string_field(item, "conceptId", kExtract));
  updated.level = QV_TRY(optional_string_field(item, "level", kExtract));
  updated.history_description = QV_TRY(required_string_field(item, "historyDescription", kExtract));
  updated.new_citations = QV_TRY(read_items<LlmCitation>(object_array_field(item, "newCitations"), parse_citation));
  return updated;
}

LlmResult<LlmFoldedExample> parse_folded_example(const json& item) {
  const json* citation = find_member(item, "sourceCitation");
  if (!citation || !citation->is_object()) return std::unexpected(invalid("missing object field `sourceCitation`"));
  LlmFoldedExample example;
  example.parent_concept_id = QV_TRY(required_string_field(item, "parentConceptId", kExtract));
  example.summary = QV_TRY(required_string_field(item, "summary", kExtract));
  example.evidence = QV_TRY(required_string_field(item, "evidence", kExtract));
  example.source_citation = QV_TRY(parse_citation(*citation));
  return example;
}

LlmResult<LlmConceptLink> parse_concept_link(const json& item) {
  LlmConceptLink link;
  link.from_concept_id = QV_TRY(required_string_field(item, "fromConceptId", kExtract));
  link.to_concept_id = QV_TRY(required_string_field(item, "toConceptId", kExtract));
  link.reason = QV_TRY(required_string_field(item, "reason", kExtract));
  return link;
}

LlmResult<LlmConceptRelationship> parse_concept_relationship(const json& item) {
  LlmConceptRelationship relationship;
  relationship.from_concept_id = QV_TRY(required_string_field(item, "fromConceptId", kExtract));
  relationship.to_concept_id = QV_TRY(required_string_field(item, "toConceptId", kExtract));
  relationship.relation_type = QV_TRY(required_string_field(item, "relationType", kExtract));
  const json* confidence = find_member(item, "confidence");
  if (confidence && !confidence->is_null()) {
    if (!confidence->is_number()) {
      return std::unexpected(invalid("field `confidence` must be number or null for task `Extract`"));
    }
    relationship.confidence = confidence->get<double>();
  }
  relationship.source_evidence = QV_TRY(required_string_field(item, "sourceEvidence", kExtract));
  return relationship;
}

LlmResult<LlmDuplicateCandidate> parse_duplicate_candidate(const json& item) {
  LlmDuplicateCandidate candidate;
  candidate.concept_id_a = QV_TRY(required_string_field(item, "conceptIdA", kExtract));
  candidate.concept_id_b = QV_TRY(required_string_field(item, "conceptIdB", kExtract));
  const json* confidence = find_member(item, "confidence");
  if (!confidence || !confidence->is_number()) {
    return std::unexpected(invalid("missing number field `confidence` for task `Extract`"));
  }
  candidate.confidence = confidence->get<double>();
  return candidate;
}

}  // namespace

LlmResult<StructuredOutcome> parse_structured_result(LlmTask task, const json& payload) {
  const json* type = find_member(payload, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "result") {
    return std::unexpected(invalid(fmt::format("expected result envelope for task `{}`", variant_name(task))));
  }
  const json* is_error = find_member(payload, "is_error");
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
    return std::unexpected(
        LlmProviderError::execution_failed(LlmProviderKind::ClaudeCodeCli, error_detail_from_payload(payload)));
  }
  StructuredOutcome outcome;
  if (const json* structured = find_member(payload, "structured_output")) {
    if (!structured->is_object() && !structured->is_array()) {
      return std::unexpected(invalid(
          fmt::format("field `structured_output` must be an object or array for task `{}`", variant_name(task))));
    }
    outcome.answer = *structured;
  } else if (const json* result = find_member(payload, "result")) {
    outcome.answer = QV_TRY(parse_json_from_result_value(*result, task));
  } else {
    return std::unexpected(invalid(fmt::format("missing result body for task `{}`", variant_name(task))));
  }
  outcome.usage = usage_from_payload(payload);
  return outcome;
}

LlmResult<json> parse_json_from_result_value(const json& value, LlmTask task) {
  if (value.is_object() || value.is_array()) return value;
  if (!value.is_string()) {
    return std::unexpected(invalid(fmt::format("unexpected result type for task `{}`", variant_name(task))));
  }
  constexpr std::string_view kFence = "```";
  auto text = shared::trim_white_space(value.get_ref<const std::string&>());
  if (text.size() >= 7 && text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with(kFence)) {
    text.remove_prefix(3);
  }
  if (text.size() >= 3 && text.ends_with(kFence)) {
    text.remove_suffix(3);
    text = shared::trim_white_space(text);
  }
  auto parsed = shared::parse_json(text);
  if (!parsed) {
    return std::unexpected(invalid(
        fmt::format("failed to parse structured result for task `{}`: {}", variant_name(task), parsed.error())));
  }
  return std::move(*parsed);
}

std::string error_detail_from_payload(const json& payload) {
  if (const json* errors = find_member(payload, "errors"); errors && errors->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : *errors) {
      if (!item.is_string()) continue;
      if (any) joined += "; ";
      joined += item.get<std::string>();
      any = true;
    }
    if (any) return joined;
  }
  if (const json* subtype = find_member(payload, "subtype"); subtype && subtype->is_string()) {
    return fmt::format("claude code returned subtype `{}`", subtype->get<std::string>());
  }
  return "claude code returned an unknown execution error";
}

std::optional<LlmUsage> usage_from_payload(const json& payload) {
  const json* usage = find_member(payload, "usage");
  if (!usage) return std::nullopt;
  const auto input = count_member(*usage, "input_tokens");
  const auto output = count_member(*usage, "output_tokens");
  const auto cache_creation = count_member(*usage, "cache_creation_input_tokens");
  const auto cache_read = count_member(*usage, "cache_read_input_tokens");
  const auto all_input = saturating_add(saturating_add(input, cache_creation), cache_read);
  return LlmUsage{clamp32(all_input), clamp32(output), clamp32(saturating_add(all_input, output))};
}

LlmResult<std::string> required_string_field(const json& object, std::string_view key, LlmTask task) {
  const json* value = find_member(object, key);
  if (!value || !value->is_string() || shared::trim_white_space(value->get_ref<const std::string&>()).empty()) {
    return std::unexpected(invalid(fmt::format("missing string field `{}` for task `{}`", key, variant_name(task))));
  }
  return value->get<std::string>();
}

LlmResult<std::optional<std::string>> optional_string_field(const json& object, std::string_view key, LlmTask task) {
  const json* value = find_member(object, key);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(
        invalid(fmt::format("field `{}` must be string or null for task `{}`", key, variant_name(task))));
  }
  return std::optional<std::string>(value->get<std::string>());
}

LlmResult<std::vector<json>> object_array_field(const json& object, std::string_view key) {
  const json* value = find_member(object, key);
  if (!value || !value->is_array()) return std::unexpected(invalid(fmt::format("missing array field `{}`", key)));
  for (const auto& item : *value) {
    if (!item.is_object())
      return std::unexpected(invalid(fmt::format("array field `{}` contains a non-object item", key)));
  }
  return std::vector<json>(value->begin(), value->end());
}

LlmResult<std::vector<json>> optional_object_array_field(const json& object, std::string_view key) {
  if (!find_member(object, key)) return std::vector<json>{};
  return object_array_field(object, key);
}

LlmResult<std::vector<std::string>> string_list_field(const json& object, std::string_view key, LlmTask task) {
  const json* value = find_member(object, key);
  if (!value || !value->is_array()) {
    return std::unexpected(invalid(fmt::format("missing array field `{}` for task `{}`", key, variant_name(task))));
  }
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string())
      return std::unexpected(invalid(fmt::format("array field `{}` contains a non-string item", key)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

LlmResult<std::vector<std::string>> string_array_field(const json& object) {
  return string_list_field(object, "tags", kExtract);
}

LlmResult<std::vector<std::int64_t>> integer_array_field(const json& object) {
  const json* value = find_member(object, "resolvedAnnotationIds");
  if (!value || !value->is_array()) {
    return std::unexpected(invalid("task `Extract` expected field `resolvedAnnotationIds` to be an array of integers"));
  }
  std::vector<std::int64_t> out;
  for (const auto& item : *value) {
    const bool fits =
        item.is_number_integer() &&
        (!item.is_number_unsigned() ||
         item.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      return std::unexpected(invalid("task `Extract` expected field `resolvedAnnotationIds` to contain only integers"));
    }
    out.push_back(item.get<std::int64_t>());
  }
  return out;
}

LlmResult<SurpriseLevel> parse_surprise_level(std::string_view text) {
  if (text == "high") return SurpriseLevel::High;
  if (text == "medium") return SurpriseLevel::Medium;
  if (text == "low") return SurpriseLevel::Low;
  return std::unexpected(invalid(fmt::format("unknown surprise level `{}`", text)));
}

LlmResult<ExtractConceptsResponse> read_extract_answer(const json& answer) {
  ExtractConceptsResponse response;
  response.concepts =
      QV_TRY(read_items<LlmExtractedConcept>(object_array_field(answer, "concepts"), parse_extracted_concept));
  response.updated_concepts =
      QV_TRY(read_items<LlmUpdatedConcept>(object_array_field(answer, "updatedConcepts"), parse_updated_concept));
  response.folded_examples =
      QV_TRY(read_items<LlmFoldedExample>(optional_object_array_field(answer, "foldedExamples"), parse_folded_example));
  response.links = QV_TRY(read_items<LlmConceptLink>(object_array_field(answer, "links"), parse_concept_link));
  response.relationships = QV_TRY(read_items<LlmConceptRelationship>(
      optional_object_array_field(answer, "relationships"), parse_concept_relationship));
  response.duplicate_candidates = QV_TRY(read_items<LlmDuplicateCandidate>(
      optional_object_array_field(answer, "duplicateCandidates"), parse_duplicate_candidate));
  response.resolved_annotation_ids = QV_TRY(integer_array_field(answer));
  return response;
}

LlmResult<SummarizeTextResponse> read_summarize_answer(const json& answer) {
  SummarizeTextResponse response;
  response.summary = QV_TRY(required_string_field(answer, "summary", LlmTask::Summarize));
  response.title = QV_TRY(optional_string_field(answer, "title", LlmTask::Summarize));
  return response;
}

LlmResult<LlmToolCallRequest> parse_tool_call_request(const json& item) {
  LlmToolCallRequest request;
  request.tool_name = QV_TRY(required_string_field(item, "toolName", LlmTask::Respond));
  request.arguments_json = QV_TRY(required_string_field(item, "argumentsJson", LlmTask::Respond));
  return request;
}

LlmResult<RespondResponse> read_respond_answer(const json& answer, std::optional<LlmUsage> usage) {
  RespondResponse response;
  response.answer_text = QV_TRY(required_string_field(answer, "answerText", LlmTask::Respond));
  response.referenced_concept_ids = QV_TRY(string_list_field(answer, "referencedConceptIds", LlmTask::Respond));
  response.requested_tools =
      QV_TRY(read_items<LlmToolCallRequest>(object_array_field(answer, "requestedTools"), parse_tool_call_request));
  response.usage = usage;
  response.finish_reason = LlmFinishReason::Completed;
  return response;
}

LlmResult<void> validate_respond_structured_payload(const json& answer) {
  QV_TRY(read_respond_answer(answer, std::nullopt));
  return {};
}

}  // namespace qv::llm::claude_code_cli_provider
