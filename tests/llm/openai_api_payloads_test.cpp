/*
 * Checks the OpenAI provider's readers, which turn the model's JSON into records, and the schemas
 * that describe that JSON. Tables of answers go through parsed and then run_cases, which compares
 * the whole message of a failed read and otherwise hands the JSON to the case's own check. The
 * readers accept more than the schemas allow, such as absent lists and out-of-range numbers, so
 * the two sides are pinned by separate tests and a changed field has to be followed up in both.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/duplicate_judgement.hpp"
#include "llm/infrastructure/openai_api_provider.hpp"
#include "llm/llm_test_support.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
namespace oa = openai_api_provider;

// Answers of each task, written as the model would, and what reading them gives.
// A case either checks the read record or names the whole mismatch message.
struct Case {
  std::string name;
  std::string answer;
  std::string mismatch{};  // empty: the read succeeds
  // Optional. It is given the parsed answer and not the record, so a check that needs the record
  // reads it again.
  std::function<void(const json&)> check{};
};

json parsed(const std::string& text) {
  // Answers reach the readers through the same parser as the structured call.
  auto value = shared::parse_json(text);
  // Expected and not asserted, because a fatal GoogleTest assertion returns without a value and
  // this function has to return one. After a failure the caller carries on with a null value.
  EXPECT_TRUE(value) << text;
  return value ? *value : json();
}

// The fields of one concept without the braces, and without surprise, which each case adds for
// itself. The conceptId pair has to stay first and keep its length: the repeated-key case cuts it
// off with substr(17), which is 12 characters for the key and colon, 4 for the quoted c1 and 1 for
// the comma.
const std::string kConcept =
    R"("conceptId":"c1","name":"N","definition":"d","contextDescription":"x","citations":[],"tags":["t"])";

// Both arguments are pasted in directly after existing fields, so a non-empty one has to start
// with a comma. The first lands inside the concept, after its tags; the second lands after
// resolvedAnnotationIds, at the top level.
std::string extract_with(const std::string& concept_fields, const std::string& rest = "") {
  return R"({"concepts":[{)" + kConcept + concept_fields +
         R"(}],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[])" + rest + "}";
}

template <class Read>
void run_cases(const std::vector<Case>& cases, Read&& read) {
  for (const auto& c : cases) {
    auto result = read(parsed(c.answer));
    if (c.mismatch.empty()) {
      // A failed assertion returns from run_cases alone: the remaining cases of this table are
      // skipped, but the calling test goes on with its next table.
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      // Reached only once the same answer has been read with success, which is why the checks can
      // dereference their own result without testing it.
      if (c.check) c.check(parsed(c.answer));
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), LlmProviderError::Kind::InvalidResponse) << c.name;
    EXPECT_EQ(result.error().provider(), LlmProviderKind::OpenAiApi) << c.name;
    EXPECT_EQ(result.error().message(), c.mismatch) << c.name;
  }
}

TEST(OpenAiExtractPayload, ReadsTheExtractionAnswerWithItsDefaultsAndRequiredKeys) {
  // Returns a copy: the deduced return type is not a reference, so nothing points into the
  // temporary result after the call.
  const auto concept_of = [](const std::string& answer) {
    return oa::read_extract_payload(parsed(answer))->concepts.at(0);
  };
  const std::string prefix = "OpenAI API extract payload mismatch: ";
  // Absent and null are different things here. A concept without a level becomes an Idea, but a
  // level of null is a mismatch, while a standaloneReason may be either absent or null. Tags,
  // links and resolvedAnnotationIds have to be present even when empty, whereas foldedExamples,
  // relationships and duplicateCandidates may be left out. Annotation ids may be negative but not
  // fractional: -1 is read, 4.5 is refused.
  const std::vector<Case> cases = {
      {"level, standalone reason and custom sections default", extract_with(R"(,"surprise":"Medium")"), "",
       [&](const json&) {
         const auto concept_record = concept_of(extract_with(R"(,"surprise":"Medium")"));
         EXPECT_EQ(concept_record.level, "Idea");
         EXPECT_EQ(concept_record.standalone_reason, std::nullopt);
         EXPECT_TRUE(concept_record.custom_sections.empty());
       }},
      {"a standalone reason of null is none", extract_with(R"(,"surprise":"Low","standaloneReason":null)"), "",
       [&](const json&) {
         EXPECT_EQ(concept_of(extract_with(R"(,"surprise":"Low","standaloneReason":null)")).standalone_reason,
                   std::nullopt);
       }},
      {"a level of null is not text", extract_with(R"(,"surprise":"Low","level":null)"),
       prefix + "invalid type: null, expected a string"},
      {"tags are required",
       R"({"concepts":[{"conceptId":"c1","name":"N","definition":"d","contextDescription":"x","citations":[],"surprise":"Low"}],)"
       R"("updatedConcepts":[],"links":[],"resolvedAnnotationIds":[]})",
       prefix + "missing field `tags`"},
      {"links are required", R"({"concepts":[],"updatedConcepts":[],"resolvedAnnotationIds":[]})",
       prefix + "missing field `links`"},
      {"resolved annotation ids are required", R"({"concepts":[],"updatedConcepts":[],"links":[]})",
       prefix + "missing field `resolvedAnnotationIds`"},
      {"annotation ids are integers",
       R"({"concepts":[],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[3,4.5]})",
       prefix + "invalid type: floating point `4.5`, expected i64"},
      {"negative annotation ids", R"({"concepts":[],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[3,-1]})",
       "",
       [](const json& value) {
         EXPECT_EQ(oa::read_extract_payload(value)->resolved_annotation_ids, (std::vector<std::int64_t>{3, -1}));
       }},
      {"the three optional lists default to empty",
       R"({"concepts":[],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[]})", "",
       [](const json& value) {
         const auto read = *oa::read_extract_payload(value);
         EXPECT_TRUE(read.folded_examples.empty());
         EXPECT_TRUE(read.relationships.empty());
         EXPECT_TRUE(read.duplicate_candidates.empty());
       }},
      {"updated concept without level, relationship with null confidence, lists in order",
       R"({"concepts":[],"updatedConcepts":[{"conceptId":"u","historyDescription":"h","newCitations":[{"sourceId":"s","quote":"q"}]}],)"
       R"("links":[{"fromConceptId":"a","toConceptId":"b","reason":"r"},{"fromConceptId":"b","toConceptId":"c","reason":"r2"}],)"
       R"("relationships":[{"fromConceptId":"a","toConceptId":"b","relationType":"duplicate_candidate","confidence":null,"sourceEvidence":"e"}],)"
       R"("foldedExamples":[{"parentConceptId":"p","summary":"s","evidence":"e","sourceCitation":{"sourceId":"s","quote":"q"}}],)"
       R"("duplicateCandidates":[{"conceptIdA":"a","conceptIdB":"b","confidence":1.5}],"resolvedAnnotationIds":[]})",
       "",
       [](const json& value) {
         const auto read = *oa::read_extract_payload(value);
         // A missing level stays unset on an update, unlike on a new concept, where it becomes
         // Idea.
         EXPECT_EQ(read.updated_concepts, (std::vector<LlmUpdatedConcept>{{"u", std::nullopt, "h", {{"s", "q"}}}}));
         ASSERT_EQ(read.links.size(), 2u);
         EXPECT_EQ(read.links[1], (LlmConceptLink{"b", "c", "r2"}));
         // Values the schema does not allow pass here; extraction judges them later.
         EXPECT_EQ(read.relationships,
                   (std::vector<LlmConceptRelationship>{{"a", "b", "duplicate_candidate", std::nullopt, "e"}}));
         EXPECT_EQ(read.folded_examples, (std::vector<LlmFoldedExample>{{"p", "s", "e", {"s", "q"}}}));
         // The confidence of 1.5 lies above the schema's maximum of 1.0 and comes through neither
         // clamped nor refused.
         EXPECT_EQ(read.duplicate_candidates, (std::vector<LlmDuplicateCandidate>{{"a", "b", 1.5}}));
       }},
      {"unknown keys are skipped and a repeated key keeps its later value",
       R"({"concepts":[{"conceptId":"first","conceptId":"later","extra":{"x":1},)" + kConcept.substr(17) +
           R"(,"surprise":"High"}],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[],"notes":"x"})",
       "", [](const json& value) { EXPECT_EQ(oa::read_extract_payload(value)->concepts.at(0).concept_id, "later"); }},
      {"a citation given positionally",
       R"({"concepts":[],"updatedConcepts":[{"conceptId":"u","historyDescription":"h","newCitations":[["s","q"]]}],)"
       R"("links":[],"resolvedAnnotationIds":[]})",
       "",
       [](const json& value) {
         // An array fills the citation's fields by position, sourceId first and quote second, so
         // ["s","q"] equals the object form used in the case before.
         EXPECT_EQ(oa::read_extract_payload(value)->updated_concepts.at(0).new_citations,
                   (std::vector<LlmCitation>{{"s", "q"}}));
       }},
      {"not an object", R"("concepts")", prefix + "invalid type: string \"concepts\", expected struct ExtractPayload"},
  };
  run_cases(cases, [](const json& value) { return oa::read_extract_payload(value); });
}

TEST(OpenAiExtractPayload, SurpriseIsHighOrLowInAnyCaseAndAnyOtherWordIsMedium) {
  const std::vector<std::pair<std::string, SurpriseLevel>> cases = {
      {"High", SurpriseLevel::High},   {"Low", SurpriseLevel::Low}, {"Medium", SurpriseLevel::Medium},
      {"high", SurpriseLevel::High},   {"LOW", SurpriseLevel::Low}, {"", SurpriseLevel::Medium},
      {"wild", SurpriseLevel::Medium},
  };
  for (const auto& [text, expected] : cases) {
    // The dump puts the word in quotes and escapes it, so the pasted field is valid JSON for
    // whatever word the table holds.
    auto read = oa::read_extract_payload(parsed(extract_with(R"(,"surprise":)" + json(text).dump())));
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->concepts.at(0).surprise, expected) << text;
  }
}

TEST(OpenAiAnswerPayloads, ReadSummariesAnswersAndDuplicateJudgements) {
  // A null title and an absent one give the same record. The summary has to be there but may be
  // empty.
  const std::vector<Case> summaries = {
      {"null title", R"({"summary":"x","title":null})", "",
       [](const json& value) {
         EXPECT_EQ(*oa::read_summarize_payload(value), (SummarizeTextResponse{"x", std::nullopt}));
       }},
      {"absent title, empty summary", R"({"summary":""})", "",
       [](const json& value) {
         EXPECT_EQ(*oa::read_summarize_payload(value), (SummarizeTextResponse{"", std::nullopt}));
       }},
      {"no summary", R"({"title":"t"})", "OpenAI API summarize payload mismatch: missing field `summary`"},
      {"a title that is not text", R"({"summary":"x","title":5})",
       "OpenAI API summarize payload mismatch: invalid type: integer `5`, expected a string"},
  };
  run_cases(summaries, [](const json& value) { return oa::read_summarize_payload(value); });

  // The reader checks types and presence, not content, so blank texts and empty tool names pass.
  // The array case fails on its length and not on its type, because an array is read by position
  // and three elements are needed.
  const std::vector<Case> answers = {
      {"blank answer text and empty tool texts",
       R"({"answerText":" ","referencedConceptIds":[],"requestedTools":[{"toolName":"","argumentsJson":""}]})", "",
       [](const json& value) {
         const auto read = *oa::read_respond_payload(value, LlmUsage{1, 1, 2});
         EXPECT_EQ(read.answer_text, " ");
         EXPECT_EQ(read.requested_tools, (std::vector<LlmToolCallRequest>{{"", ""}}));
         // The usage is not part of the model's answer; it is passed in beside it and has to reach
         // the response unchanged.
         EXPECT_EQ(read.usage, (LlmUsage{1, 1, 2}));
       }},
      {"no requested tools", R"({"answerText":"a","referencedConceptIds":[]})",
       "OpenAI API respond payload mismatch: missing field `requestedTools`"},
      {"arguments as an object",
       R"({"answerText":"a","referencedConceptIds":[],"requestedTools":[{"toolName":"t","argumentsJson":{}}]})",
       "OpenAI API respond payload mismatch: invalid type: map, expected a string"},
      {"an empty array", "[]",
       "OpenAI API respond payload mismatch: invalid length 0, expected struct RespondPayload with 3 elements"},
  };
  run_cases(answers, [](const json& value) { return oa::read_respond_payload(value, std::nullopt); });

  // In the good case the confidence is written as the integer 0 and still read as the number 0.0.
  const std::vector<Case> judgements = {
      {"one judgement",
       R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","isDuplicate":false,"confidence":0,"reason":"r"}]})", "",
       [](const json& value) {
         EXPECT_EQ(oa::read_duplicate_judgement_payload(value)->judgements,
                   (std::vector<LlmDuplicateJudgement>{{"a", "b", false, 0.0, "r"}}));
       }},
      {"no reason", R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","isDuplicate":false,"confidence":0}]})",
       "OpenAI API duplicate judgement payload mismatch: missing field `reason`"},
      {"no verdict", R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","confidence":0,"reason":"r"}]})",
       "OpenAI API duplicate judgement payload mismatch: missing field `isDuplicate`"},
      {"no list", "{}", "OpenAI API duplicate judgement payload mismatch: missing field `judgements`"},
  };
  run_cases(judgements, [](const json& value) { return oa::read_duplicate_judgement_payload(value); });
}

TEST(OpenAiSchemas, AreClosedObjectsWithEveryPropertyRequiredInTheirOrder) {
  const auto schema = oa::extract_schema();
  // Two separate calls have to give equal schemas.
  EXPECT_EQ(schema, oa::extract_schema());
  EXPECT_EQ(schema["required"], json::parse(R"(["concepts","updatedConcepts","foldedExamples","links","relationships",
                                                "duplicateCandidates","resolvedAnnotationIds"])"));
  // The written form matters as well as the value: properties come out in alphabetical order,
  // while a required list keeps the order it was given. In the citation below, quote is written
  // before sourceId, but required names sourceId first.
  const auto written = schema.dump();
  EXPECT_LT(written.find(R"("concepts":)"), written.find(R"("duplicateCandidates":)"));
  EXPECT_TRUE(written.starts_with(R"({"additionalProperties":false,"properties":)")) << written;

  // The schema is const, so operator[] must be given a key that exists; nlohmann adds no null
  // entry for a missing key on a const value. Renaming a property in the schema means changing
  // these paths too.
  const auto& concept_item = schema["properties"]["concepts"]["items"];
  EXPECT_EQ(concept_item["required"], json::parse(R"(["conceptId","name","level","standaloneReason","definition",
                                                      "contextDescription","citations","customSections","tags","surprise"])"));
  EXPECT_EQ(concept_item["properties"]["surprise"]["enum"], json::parse(R"(["High","Medium","Low"])"));
  EXPECT_EQ(concept_item["properties"]["level"]["enum"], json::parse(R"(["Theme","Idea","Example"])"));
  // Since each property has to be listed as required, a value that may be missing is expressed by
  // allowing null, not by leaving the key out.
  EXPECT_EQ(concept_item["properties"]["standaloneReason"]["type"], json::parse(R"(["string","null"])"));
  EXPECT_EQ(concept_item["properties"]["citations"]["items"].dump(),
            R"({"additionalProperties":false,"properties":{"quote":{"type":"string"},"sourceId":{"type":"string"}},)"
            R"("required":["sourceId","quote"],"type":"object"})");
  const auto& relationship = schema["properties"]["relationships"]["items"]["properties"];
  EXPECT_EQ(relationship["relationType"]["enum"],
            json::parse(R"(["narrower_than","example_of","similar_to","related_to","contrasts_with"])"));
  // This confidence may be null and has no bounds, unlike the one of a duplicate candidate, which
  // has to be a number from 0.0 to 1.0. The text comparison also tells 1.0 from 1, which comparing
  // the JSON values would treat as equal.
  EXPECT_EQ(relationship["confidence"].dump(), R"({"type":["number","null"]})");
  EXPECT_EQ(schema["properties"]["duplicateCandidates"]["items"]["properties"]["confidence"].dump(),
            R"({"maximum":1.0,"minimum":0.0,"type":"number"})");
  EXPECT_EQ(schema["properties"]["resolvedAnnotationIds"]["items"], json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(schema["properties"]["foldedExamples"]["items"]["properties"]["sourceCitation"]["type"], "object");

  EXPECT_EQ(
      oa::summarize_schema().dump(),
      R"({"additionalProperties":false,"properties":{"summary":{"type":"string"},"title":{"type":["string","null"]}},)"
      R"("required":["summary","title"],"type":"object"})");
  // The argumentsJson property is a string that holds JSON, not a nested object. This agrees with
  // the reader, which refuses arguments given as an object.
  EXPECT_EQ(
      oa::respond_schema().dump(),
      R"({"additionalProperties":false,"properties":{"answerText":{"type":"string"},)"
      R"("referencedConceptIds":{"items":{"type":"string"},"type":"array"},)"
      R"("requestedTools":{"items":{"additionalProperties":false,"properties":{"argumentsJson":{"type":"string"},)"
      R"("toolName":{"type":"string"}},"required":["toolName","argumentsJson"],"type":"object"},"type":"array"}},)"
      R"("required":["answerText","referencedConceptIds","requestedTools"],"type":"object"})");
}

}  // namespace
}  // namespace qv::llm
