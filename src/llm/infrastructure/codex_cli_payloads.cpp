/*
 * Turns parsed JSON answers into typed payload records and those into the domain's response types.
 * A record's read_value overload lists its fields as key, member and missing rule; decode_record
 * walks that list over an object or an array, and each field calls read_value again for its
 * member, so nested records and lists are read by recursion. The first error ends the read and
 * travels up unchanged, so the caller gets a whole record or a message. The order of a field list
 * is part of the format, because the array form is read by position.
 */
#include "llm/infrastructure/codex_cli_payloads.hpp"
#include "shared/domain/ascii_case.hpp"
#include "shared/domain/unicode.hpp"

#include <functional>
#include <limits>

#include <fmt/format.h>

namespace qv::llm::codex_cli_provider {

using nlohmann::json;

namespace {

// What a missing key (object form) or a missing trailing value (array form) gives.
enum class Missing {
  Error,       // the answer is rejected
  Default,     // the field's default, in both forms
  ObjectOnly,  // absent in object form; in array form the position must be there
};

// Describes the value found, for the first half of a type error. Scalars show their content, so 3
// gives integer `3`, while null, lists and objects are named by kind alone, which keeps the
// message short for large ones.
std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // cases occur and must print alike.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(value), expected);
}

// One entry of a record's field list. The reader is type-erased so that members of different types
// fit into one vector. The key is only a view, so its text must outlive the entry, as string
// literals do.
template <class Record>
struct Field {
  std::string_view key;
  Missing missing;
  std::function<Decoded<void>(const json&, Record&)> read;
};

// Starts from the record passed in and overwrites what the answer supplies, so that argument
// carries the defaults of absent fields. Fields are visited in list order, not in the answer's
// order, which decides the problem reported when there are several.
template <class Record>
Decoded<Record> decode_record(const json& value, std::string_view name, const std::vector<Field<Record>>& fields,
                              Record record = {}) {
  if (value.is_object()) {
    for (const auto& field : fields) {
      const auto found = value.find(field.key);
      if (found == value.end()) {
        // Default and ObjectOnly behave alike here: the field keeps the starting record's value.
        // An explicit null is not an absent key; it goes to the reader and fails unless the member
        // is optional.
        if (field.missing == Missing::Error) return std::unexpected(fmt::format("missing field `{}`", field.key));
        continue;
      }
      if (auto read = field.read(*found, record); !read) return std::unexpected(read.error());
    }
    return record;
  }
  if (value.is_array()) {
    const auto length_error = [&] {
      return fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, fields.size());
    };
    if (value.size() > fields.size()) return std::unexpected(length_error());
    for (std::size_t index = 0; index < fields.size(); ++index) {
      if (index >= value.size()) {
        // The loop checks each position past the end, so a short array passes only if all the
        // fields it lacks are Default. Of ExtractConceptPayload's ten fields, nine elements are
        // enough because customSections comes last; with eight, surprise is missing too and the
        // length error is returned.
        if (fields[index].missing != Missing::Default) return std::unexpected(length_error());
        continue;
      }
      if (auto read = fields[index].read(value[index], record); !read) return std::unexpected(read.error());
    }
    return record;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

Decoded<void> read_value(const json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

// Integers count as numbers too, so a confidence written as 1 becomes 1.0; a number in quotes is
// rejected.
Decoded<void> read_value(const json& value, double& out) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  out = value.get<double>();
  return {};
}

Decoded<void> read_value(const json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Decoded<void> read_value(const json& value, std::int64_t& out) {
  // This check must come first: is_number_integer() is also true for unsigned values, and the
  // conversion below would not keep a value above the signed maximum. 9223372036854775808, one too
  // large, is rejected here. A value such as 3.0 is stored as floating point and fails the next
  // check.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", value.get<std::uint64_t>()));
  }
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, "i64"));
  out = value.get<std::int64_t>();
  return {};
}

// A null gives an empty optional, the same result as an absent key that the field list allows. The
// value is built in a local first, so a failed read leaves the target as it was.
template <class T>
Decoded<void> read_value(const json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto read = read_value(value, inner); !read) return read;
  out = std::move(inner);
  return {};
}

// These declarations must stand before the vector overload and field(). Both are templates that
// see the overloads declared above them, and argument-dependent lookup does not reach into an
// unnamed namespace, so a record overload declared only later would not be found. A new record
// type used as a member or list element needs its line here.
Decoded<void> read_value(const json& value, CitationPayload& out);
Decoded<void> read_value(const json& value, CustomSectionPayload& out);
Decoded<void> read_value(const json& value, ExtractConceptPayload& out);
Decoded<void> read_value(const json& value, UpdatedConceptPayload& out);
Decoded<void> read_value(const json& value, FoldedExamplePayload& out);
Decoded<void> read_value(const json& value, ConceptLinkPayload& out);
Decoded<void> read_value(const json& value, ConceptRelationshipPayload& out);
Decoded<void> read_value(const json& value, DuplicateCandidatePayload& out);
Decoded<void> read_value(const json& value, RespondToolPayload& out);
Decoded<void> read_value(const json& value, LlmDuplicateJudgement& out);

// One bad element rejects the list. The target then holds the elements read before it, which
// decode_record discards together with the record.
template <class T>
Decoded<void> read_value(const json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const auto& item : value) {
    T element{};
    if (auto read = read_value(item, element); !read) return read;
    out.push_back(std::move(element));
  }
  return {};
}

// The member's type picks the read_value overload at compile time, so changing that type also
// changes which JSON kind the key accepts. A field is required unless its list entry says
// otherwise.
template <class Record, class Member>
Field<Record> field(std::string_view key, Member Record::* member, Missing missing = Missing::Error) {
  return Field<Record>{key, missing,
                       [member](const json& value, Record& record) { return read_value(value, record.*member); }};
}

// Joins the two shapes used here: decode_record returns a record, while read_value fills a
// reference. The target is written only on success.
template <class Record>
Decoded<void> assign(Decoded<Record> decoded, Record& out) {
  if (!decoded) return std::unexpected(std::move(decoded).error());
  out = std::move(*decoded);
  return {};
}

Decoded<void> read_value(const json& value, CitationPayload& out) {
  return assign(decode_record<CitationPayload>(
                    value, "CitationPayload",
                    {field("sourceId", &CitationPayload::source_id), field("quote", &CitationPayload::quote)}),
                out);
}

Decoded<void> read_value(const json& value, CustomSectionPayload& out) {
  return assign(decode_record<CustomSectionPayload>(
                    value, "CustomSectionPayload",
                    {field("heading", &CustomSectionPayload::heading), field("body", &CustomSectionPayload::body)}),
                out);
}

Decoded<void> read_value(const json& value, ExtractConceptPayload& out) {
  ExtractConceptPayload defaults;
  // The level is a plain string, so its default has to sit in the starting record. An absent level
  // becomes "Idea", but a null one is rejected as not a string.
  defaults.level = default_concept_level();
  return assign(
      decode_record<ExtractConceptPayload>(
          value, "ExtractConceptPayload",
          {field("conceptId", &ExtractConceptPayload::concept_id), field("name", &ExtractConceptPayload::name),
           field("level", &ExtractConceptPayload::level, Missing::Default),
           field("standaloneReason", &ExtractConceptPayload::standalone_reason, Missing::Default),
           field("definition", &ExtractConceptPayload::definition),
           field("contextDescription", &ExtractConceptPayload::context_description),
           field("citations", &ExtractConceptPayload::citations), field("tags", &ExtractConceptPayload::tags),
           field("surprise", &ExtractConceptPayload::surprise),
           field("customSections", &ExtractConceptPayload::custom_sections, Missing::Default)},
          std::move(defaults)),
      out);
}

// An absent or null level stays empty here instead of becoming "Idea". In array form all four
// positions are needed, because required fields follow the level.
Decoded<void> read_value(const json& value, UpdatedConceptPayload& out) {
  return assign(
      decode_record<UpdatedConceptPayload>(value, "UpdatedConceptPayload",
                                           {field("conceptId", &UpdatedConceptPayload::concept_id),
                                            field("level", &UpdatedConceptPayload::level, Missing::Default),
                                            field("historyDescription", &UpdatedConceptPayload::history_description),
                                            field("newCitations", &UpdatedConceptPayload::new_citations)}),
      out);
}

// The nested sourceCitation may be an object or an array, whatever form the outer record has.
Decoded<void> read_value(const json& value, FoldedExamplePayload& out) {
  return assign(decode_record<FoldedExamplePayload>(value, "FoldedExamplePayload",
                                                    {field("parentConceptId", &FoldedExamplePayload::parent_concept_id),
                                                     field("summary", &FoldedExamplePayload::summary),
                                                     field("evidence", &FoldedExamplePayload::evidence),
                                                     field("sourceCitation", &FoldedExamplePayload::source_citation)}),
                out);
}

Decoded<void> read_value(const json& value, ConceptLinkPayload& out) {
  return assign(decode_record<ConceptLinkPayload>(value, "ConceptLinkPayload",
                                                  {field("fromConceptId", &ConceptLinkPayload::from_concept_id),
                                                   field("toConceptId", &ConceptLinkPayload::to_concept_id),
                                                   field("reason", &ConceptLinkPayload::reason)}),
                out);
}

// An object may leave confidence out, and null is accepted in both forms. An array must still have
// all five positions, with null where there is no confidence.
Decoded<void> read_value(const json& value, ConceptRelationshipPayload& out) {
  return assign(decode_record<ConceptRelationshipPayload>(
                    value, "ConceptRelationshipPayload",
                    {field("fromConceptId", &ConceptRelationshipPayload::from_concept_id),
                     field("toConceptId", &ConceptRelationshipPayload::to_concept_id),
                     field("relationType", &ConceptRelationshipPayload::relation_type),
                     field("confidence", &ConceptRelationshipPayload::confidence, Missing::ObjectOnly),
                     field("sourceEvidence", &ConceptRelationshipPayload::source_evidence)}),
                out);
}

// Unlike a relationship's confidence, this one is required, and null is rejected.
Decoded<void> read_value(const json& value, DuplicateCandidatePayload& out) {
  return assign(decode_record<DuplicateCandidatePayload>(value, "DuplicateCandidatePayload",
                                                         {field("conceptIdA", &DuplicateCandidatePayload::concept_id_a),
                                                          field("conceptIdB", &DuplicateCandidatePayload::concept_id_b),
                                                          field("confidence", &DuplicateCandidatePayload::confidence)}),
                out);
}

// The arguments arrive as a string and are kept as text at this stage, not parsed.
Decoded<void> read_value(const json& value, RespondToolPayload& out) {
  return assign(decode_record<RespondToolPayload>(value, "RespondToolPayload",
                                                  {field("toolName", &RespondToolPayload::tool_name),
                                                   field("argumentsJson", &RespondToolPayload::arguments_json)}),
                out);
}

// Fills the domain type directly, with no payload type between, so a change to that struct's
// member types changes what is accepted here.
Decoded<void> read_value(const json& value, LlmDuplicateJudgement& out) {
  return assign(decode_record<LlmDuplicateJudgement>(value, "LlmDuplicateJudgement",
                                                     {field("conceptIdA", &LlmDuplicateJudgement::concept_id_a),
                                                      field("conceptIdB", &LlmDuplicateJudgement::concept_id_b),
                                                      field("isDuplicate", &LlmDuplicateJudgement::is_duplicate),
                                                      field("confidence", &LlmDuplicateJudgement::confidence),
                                                      field("reason", &LlmDuplicateJudgement::reason)}),
                out);
}

std::vector<LlmCitation> citations_into_domain(std::vector<CitationPayload> citations) {
  std::vector<LlmCitation> out;
  out.reserve(citations.size());
  for (auto& citation : citations) out.push_back({std::move(citation.source_id), std::move(citation.quote)});
  return out;
}

}  // namespace

std::string default_concept_level() {
  return "Idea";
}

// Surrounding white space and letter case are ignored, so " high " gives High. An empty or unknown
// text gives Medium rather than an error.
SurpriseLevel surprise_from_payload(std::string_view text) {
  const std::string_view trimmed = shared::trim_white_space(text);
  if (shared::equals_ignoring_case(trimmed, "High")) return SurpriseLevel::High;
  if (shared::equals_ignoring_case(trimmed, "Low")) return SurpriseLevel::Low;
  return SurpriseLevel::Medium;
}

// Callable only on a payload that is being given up: its texts and lists are moved out, so the
// caller must not rely on them afterwards.
LlmExtractedConcept ExtractConceptPayload::into_domain() && {
  LlmExtractedConcept out;
  out.concept_id = std::move(concept_id);
  out.name = std::move(name);
  out.level = std::move(level);
  out.standalone_reason = std::move(standalone_reason);
  out.definition = std::move(definition);
  out.context_description = std::move(context_description);
  out.citations = citations_into_domain(std::move(citations));
  out.tags = std::move(tags);
  out.surprise = surprise_from_payload(surprise);
  for (auto& section : custom_sections)
    out.custom_sections.push_back({std::move(section.heading), std::move(section.body)});
  return out;
}

ExtractConceptsResponse ExtractPayload::into_domain() && {
  ExtractConceptsResponse out;
  for (auto& concept_payload : concepts) out.concepts.push_back(std::move(concept_payload).into_domain());
  for (auto& updated : updated_concepts) {
    out.updated_concepts.push_back({std::move(updated.concept_id), std::move(updated.level),
                                    std::move(updated.history_description),
                                    citations_into_domain(std::move(updated.new_citations))});
  }
  for (auto& example : folded_examples) {
    out.folded_examples.push_back(
        {std::move(example.parent_concept_id),
         std::move(example.summary),
         std::move(example.evidence),
         {std::move(example.source_citation.source_id), std::move(example.source_citation.quote)}});
  }
  for (auto& link : links) {
    // Filled by position, and all three values are strings, so swapping the two ids would still
    // compile and turn the link round.
    out.links.push_back({std::move(link.from_concept_id), std::move(link.to_concept_id), std::move(link.reason)});
  }
  for (auto& relationship : relationships) {
    out.relationships.push_back({std::move(relationship.from_concept_id), std::move(relationship.to_concept_id),
                                 std::move(relationship.relation_type), relationship.confidence,
                                 std::move(relationship.source_evidence)});
  }
  for (auto& candidate : duplicate_candidates) {
    out.duplicate_candidates.push_back(
        {std::move(candidate.concept_id_a), std::move(candidate.concept_id_b), candidate.confidence});
  }
  out.resolved_annotation_ids = std::move(resolved_annotation_ids);
  return out;
}

// The lists without a Default must be present even when empty; the other three may be absent from
// an object and stay empty. In array form all seven positions are needed, because the last field
// is required.
Decoded<ExtractPayload> decode_extract_payload(const json& value) {
  return decode_record<ExtractPayload>(
      value, "ExtractPayload",
      {field("concepts", &ExtractPayload::concepts), field("updatedConcepts", &ExtractPayload::updated_concepts),
       field("foldedExamples", &ExtractPayload::folded_examples, Missing::Default),
       field("links", &ExtractPayload::links), field("relationships", &ExtractPayload::relationships, Missing::Default),
       field("duplicateCandidates", &ExtractPayload::duplicate_candidates, Missing::Default),
       field("resolvedAnnotationIds", &ExtractPayload::resolved_annotation_ids)});
}

// {"summary": "x"} and ["x", null] both decode without a title, while ["x"] fails with "invalid
// length 1, expected struct SummarizePayload with 2 elements".
Decoded<SummarizePayload> decode_summarize_payload(const json& value) {
  return decode_record<SummarizePayload>(
      value, "SummarizePayload",
      {field("summary", &SummarizePayload::summary), field("title", &SummarizePayload::title, Missing::ObjectOnly)});
}

// All three keys are required, so an answer that wants no tool has to say so with an empty list.
Decoded<RespondPayload> decode_respond_payload(const json& value) {
  return decode_record<RespondPayload>(value, "RespondPayload",
                                       {field("answerText", &RespondPayload::answer_text),
                                        field("referencedConceptIds", &RespondPayload::referenced_concept_ids),
                                        field("requestedTools", &RespondPayload::requested_tools)});
}

// The list must be wrapped in its record. A bare list is taken for the array form: with two
// judgements it fails on length, and with one judgement object it fails because a map stands where
// a sequence is expected.
Decoded<JudgeDuplicateCandidatesResponse> decode_duplicate_judgements(const json& value) {
  return decode_record<JudgeDuplicateCandidatesResponse>(
      value, "JudgeDuplicateCandidatesResponse", {field("judgements", &JudgeDuplicateCandidatesResponse::judgements)});
}

}  // namespace qv::llm::codex_cli_provider
