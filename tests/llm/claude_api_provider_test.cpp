/*
 * Checks how the provider turns typed requests into prompt text, and the model's JSON answers into
 * typed results or errors. Most tests put a scripted client below the provider: they queue an
 * answer or an error, call one operation, then look at the result and at the request the client
 * recorded. An answer has its fence stripped, is parsed as strict JSON and is then read field by
 * field, and the first problem met is the one reported. The last test replaces the script with the
 * real HTTP client and the fake endpoint.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/claude_api_provider.hpp"
#include "llm/llm_test_support.hpp"
#include "support/fake_claude_messages_server.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using test::FakeClaudeMessagesServer;

// The test and the provider share one scripted client, so a test can queue answers before a call
// and read the recorded requests after it.
class ClaudeProviderOperations : public ::testing::Test {
 protected:
  ClaudeProviderOperations()
      : client(std::make_shared<testing::ScriptedClaudeClient>()), provider(client, "claude-x") {}

  // Needs at least one request to have been sent: `back` on an empty container is undefined. It is
  // of no use after a request that was refused by the checks.
  std::string last_user_message() const { return client->requests.back().user_message; }

  // Declared before the provider because members are built in the order of their declaration, and
  // the provider is built from this pointer.
  std::shared_ptr<testing::ScriptedClaudeClient> client;
  ClaudeApiProvider provider;
};

// The default content has spaces at both ends so that a test can see whether it is trimmed on its
// way into the prompt.
LlmSourceDocument source(std::string id = "src-1", std::string content = "  body text  ") {
  return LlmSourceDocument{std::move(id), "ImportedFile", std::nullopt, std::move(content)};
}

// Each list has an entry, and many values are odd but accepted: a padded name, an empty tag, an
// unknown key, a link from a concept to itself, an unknown relation type and a confidence of 7.
// Reading checks the shape of an answer, not whether its values make sense. The concept leaves out
// `level` and `standaloneReason` to show what absent fields become.
const char* const kFullExtractAnswer = R"({
  "concepts": [{"conceptId": "spaced-repetition", "name": " Spaced repetition ", "definition": "d", "contextDescription": "c",
                "citations": [{"sourceId": "src-1", "quote": "q"}], "tags": ["memory", ""], "surprise": "high",
                "customSections": [{"heading": "Notes", "body": ""}], "unknownKey": 1}],
  "updatedConcepts": [{"conceptId": "memory", "level": null, "historyDescription": "h", "newCitations": []}],
  "foldedExamples": [{"parentConceptId": "memory", "summary": "s", "evidence": "e",
                      "sourceCitation": {"sourceId": "src-1", "quote": "q2"}}],
  "links": [{"fromConceptId": "a", "toConceptId": "a", "reason": "self"}],
  "relationships": [{"fromConceptId": "a", "toConceptId": "b", "relationType": "weird", "confidence": null,
                     "sourceEvidence": "ev"}],
  "duplicateCandidates": [{"conceptIdA": "a", "conceptIdB": "b", "confidence": 7}],
  "resolvedAnnotationIds": [3, -4]
})";

TEST_F(ClaudeProviderOperations, ExtractReadsAFencedAnswerIntoTheSevenLists) {
  client->answer_text(std::string("```json\n") + kFullExtractAnswer + "\n```", LlmUsage{1, 2, 3});
  ExtractConceptsRequest request{
      source(), {{"memory", "Memory", "how we keep things"}}, {{9, "memory", "merge"}}, std::nullopt, LlmLocale::Es};
  auto extracted = provider.extract(request);
  ASSERT_TRUE(extracted) << extracted.error().display();
  ASSERT_EQ(extracted->concepts.size(), 1u);
  const auto& concept_record = extracted->concepts[0];
  EXPECT_EQ(concept_record.name, " Spaced repetition ");
  // A new concept without a level becomes an `Idea`, whereas an updated concept with a null level
  // keeps it unset, as checked below, so the two must not share one default.
  EXPECT_EQ(concept_record.level, "Idea");
  EXPECT_EQ(concept_record.standalone_reason, std::nullopt);
  EXPECT_EQ(concept_record.tags, (std::vector<std::string>{"memory", ""}));
  EXPECT_EQ(concept_record.surprise, SurpriseLevel::High);
  EXPECT_EQ(concept_record.custom_sections, (std::vector<LlmCustomSection>{{"Notes", ""}}));
  EXPECT_EQ(extracted->updated_concepts[0].level, std::nullopt);
  EXPECT_EQ(extracted->folded_examples[0].source_citation, (LlmCitation{"src-1", "q2"}));
  EXPECT_EQ(extracted->relationships[0].relation_type, "weird");
  EXPECT_EQ(extracted->relationships[0].confidence, std::nullopt);
  // The schema sent to the model asks for 0 to 1, but the reader does not enforce that range: 7
  // comes back as 7.0.
  EXPECT_EQ(extracted->duplicate_candidates[0].confidence, 7.0);
  EXPECT_EQ(extracted->resolved_annotation_ids, (std::vector<std::int64_t>{3, -4}));

  const auto& sent = client->requests.back();
  EXPECT_EQ(sent.model, "claude-x");
  EXPECT_EQ(sent.system, claude_api_system_text());
  const auto message = sent.user_message;
  EXPECT_TRUE(
      message.starts_with("Task: extract concepts for the knowledge pipeline.\nRules:\n"
                          "- Write all human-facing text in Spanish.\n"));
  // The searched text runs from the last rule into the input, so it pins the blank line between
  // them, the two-space indent and the sorted keys in one go.
  EXPECT_NE(message.find("- Keep citations short and verbatim.\n\nInput JSON:\n{\n  \"existingConcepts\": [\n    {\n"
                         "      \"conceptId\": \"memory\",\n      \"description\": \"how we keep things\",\n"),
            std::string::npos);
  EXPECT_NE(message.find("\"content\": \"  body text  \""), std::string::npos) << "the content goes in untrimmed";
  EXPECT_NE(message.find("\"annotationId\": 9"), std::string::npos);
  EXPECT_NE(message.find("\n\nReturn only raw JSON that matches this schema exactly:\n"), std::string::npos);
  // Without a workspace schema prompt its heading is left out too, not written above an empty
  // section.
  EXPECT_EQ(message.find("Workspace SCHEMA.md"), std::string::npos);
}

TEST_F(ClaudeProviderOperations, ExtractReportsTheFirstProblemOfTheAnswer) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // Completes an answer whose concept is at fault, so that no missing list can be the cause of the
  // error.
  const std::string links_and_ids = R"("updatedConcepts": [], "links": [], "resolvedAnnotationIds": [])";
  // Has what a concept needs except `surprise`, which the cases add, spoil or leave out.
  const std::string base_concept =
      R"("conceptId": "c", "name": "n", "definition": "d", "contextDescription": "x", "citations": [], "tags": [])";
  // Each answer holds good up to the expected fault and may lack anything after it, so the cases
  // pin the order of reading as well: concepts, updated concepts, folded examples, links,
  // relationships, duplicate candidates, annotation ids. Folded examples, relationships and
  // duplicate candidates may be absent, as the cases that go on to a later list show, but a null
  // list is refused. 9223372036854775808 is one more than a signed 64-bit integer holds and so
  // does not count as an integer. A top-level array is treated like an object without fields.
  const std::vector<Case> cases = {
      {R"({"updatedConcepts": []})", "missing array field `concepts` for task `Extract`"},
      {R"({"concepts": ["x"]})", "array field `concepts` contains a non-object item"},
      {R"({"concepts": [{"conceptId": "c"}]})", "missing string field `name` for task `Extract`"},
      {R"({"concepts": [{"conceptId": "c", "name": "n", "level": 3}]})",
       "field `level` must be string or null for task `Extract`"},
      {"{\"concepts\": [{" + base_concept + "}], " + links_and_ids + "}", "missing field `surprise`"},
      {"{\"concepts\": [{" + base_concept + ", \"surprise\": \"Extreme\"}], " + links_and_ids + "}",
       "unknown surprise level `Extreme`"},
      {R"({"concepts": [{"conceptId": "c", "name": "n", "definition": "d", "contextDescription": "x",
           "citations": [], "tags": [1], "surprise": "low"}]})",
       "array field `tags` contains a non-string item"},
      {"{\"concepts\": [{" + base_concept + ", \"surprise\": \"low\", \"customSections\": [{\"heading\": \"h\"}]}]}",
       "missing string field `body` for task `Extract`"},
      {R"({"concepts": [], "updatedConcepts": [], "foldedExamples": [{"parentConceptId": 1}]})",
       "missing object field `sourceCitation`"},
      {R"({"concepts": [], "updatedConcepts": [], "foldedExamples": null})",
       "missing array field `foldedExamples` for task `Extract`"},
      {R"({"concepts": [], "updatedConcepts": []})", "missing array field `links` for task `Extract`"},
      {R"({"concepts": [], "updatedConcepts": [], "links": [], "relationships": [{"fromConceptId": "a",
           "toConceptId": "b", "relationType": "r", "confidence": "0.5"}]})",
       "field `confidence` must be number or null for task `Extract`"},
      {R"({"concepts": [], "updatedConcepts": [], "links": [], "duplicateCandidates": [{"conceptIdA": "a", "conceptIdB": "b"}]})",
       "missing number field `confidence` for task `Extract`"},
      {R"({"concepts": [], "updatedConcepts": [], "links": []})",
       "task `Extract` expected field `resolvedAnnotationIds` to be an array of integers"},
      {R"({"concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": [1.5]})",
       "task `Extract` expected field `resolvedAnnotationIds` to contain only integers"},
      {R"({"concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": [9223372036854775808]})",
       "task `Extract` expected field `resolvedAnnotationIds` to contain only integers"},
      {R"([1, 2])", "missing array field `concepts` for task `Extract`"},
      // A key said twice is refused, not left to whichever came last.
      {R"({"concepts": [], "concepts": [], "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})",
       "failed to parse structured result for task `Extract`: duplicate key 'concepts'"},
  };
  for (const auto& c : cases) {
    client->answer_text(c.answer);
    auto extracted = provider.extract(ExtractConceptsRequest{source(), {}, {}, std::nullopt, LlmLocale::En});
    ASSERT_FALSE(extracted) << c.answer;
    // The whole error is compared, so a change of wording breaks this test as much as a change of
    // kind.
    EXPECT_EQ(extracted.error(), LlmProviderError::invalid_response(LlmProviderKind::ClaudeApi, c.message)) << c.answer;
  }
}

TEST_F(ClaudeProviderOperations, RequestChecksFailBeforeAnythingIsSent) {
  // Both the id and the content are blank here, and the error names the id, so the id is checked
  // first.
  auto no_id = provider.extract(ExtractConceptsRequest{source("  ", ""), {}, {}, std::nullopt, LlmLocale::En});
  EXPECT_EQ(no_id.error(), LlmProviderError::validation("source_id must not be empty"));
  auto no_content = provider.summarize(SummarizeTextRequest{source("id", " \n"), LlmLocale::En});
  EXPECT_EQ(no_content.error(), LlmProviderError::validation("source content must not be empty"));
  RespondRequest blank;
  blank.query = "   ";
  EXPECT_EQ(provider.respond(blank).error(), LlmProviderError::validation("query must not be empty"));
  // No answer was queued either: the checks have to end each call before the client is asked.
  EXPECT_TRUE(client->requests.empty());
}

TEST_F(ClaudeProviderOperations, StructuredAnswersMustBeJsonAfterFenceStripping) {
  // The opening fence may carry `json` in small letters or nothing, and the closing one needs no
  // line of its own. Words before the JSON are not skipped, `JSON` in capitals is not taken as the
  // fence's tag, and an opening fence alone leaves an empty text, which is not JSON.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"summary":"s","title":null})", true},
      {"```json\n{\"summary\":\"s\",\"title\":null}\n```", true},
      {"```\n{\"summary\":\"s\",\"title\":null}```", true},
      {"Here you go: {\"summary\":\"s\"}", false},
      {"```json", false},
      {"```JSON\n{\"summary\":\"s\"}\n```", false},
  };
  for (const auto& [answer, parses] : cases) {
    client->answer_text(answer);
    auto summary = provider.summarize(SummarizeTextRequest{source(), LlmLocale::En});
    if (parses) {
      EXPECT_TRUE(summary) << answer;
    } else {
      ASSERT_FALSE(summary) << answer;
      EXPECT_EQ(summary.error().kind(), LlmProviderError::Kind::InvalidResponse);
      // What follows the prefix depends on the parser's own wording, so only the prefix is pinned.
      EXPECT_TRUE(summary.error().message().starts_with("failed to parse structured result for task `Summarize`: "))
          << summary.error().message();
    }
  }
  EXPECT_EQ(strip_json_fence("```json"), "");
  // This call only parses and asks for no object, so an array passes even with an empty schema.
  // The checks of fields belong to the single operations.
  client->answer_text("```\n[1, 2]\n```");
  auto array = provider.execute_structured(LlmTask::Respond, LlmLocale::En, std::nullopt, "p", json::object());
  ASSERT_TRUE(array);
  EXPECT_EQ(array->value, json::parse("[1,2]"));
}

TEST_F(ClaudeProviderOperations, SummarizeKeepsTitlesAsGivenAndNeedsASummary) {
  // A null title and an absent one both read as no title, while an empty string stays an empty
  // string. The summary keeps its outer spaces.
  const std::vector<std::pair<std::string, std::optional<std::string>>> titled = {
      {R"({"summary":" s ","title":null})", std::nullopt},
      {R"({"summary":" s "})", std::nullopt},
      {R"({"summary":" s ","title":""})", std::string()},
  };
  for (const auto& [answer, title] : titled) {
    client->answer_text(answer);
    auto summary = provider.summarize(SummarizeTextRequest{source(), LlmLocale::Zh});
    ASSERT_TRUE(summary) << answer;
    EXPECT_EQ(*summary, (SummarizeTextResponse{" s ", title}));
  }
  // This reads the prompt of the loop's last call, which like the others asked for Chinese.
  EXPECT_NE(last_user_message().find("- Write human-facing summary/title text in Simplified Chinese."),
            std::string::npos);

  // A summary of nothing but spaces counts as missing, although ` s ` above came back untrimmed:
  // the blanks matter for the check but are not removed from the value.
  client->answer_text(R"({"summary":"  ","title":null})");
  EXPECT_EQ(provider.summarize(SummarizeTextRequest{source(), LlmLocale::En}).error().message(),
            "missing string field `summary` for task `Summarize`");
  client->answer_text(R"({"summary":"s","title":5})");
  EXPECT_EQ(provider.summarize(SummarizeTextRequest{source(), LlmLocale::En}).error().message(),
            "field `title` must be string or null for task `Summarize`");
}

TEST_F(ClaudeProviderOperations, RespondReadsTheAnswerAndWritesTheInputInKeyOrder) {
  // Empty and repeated concept ids are kept as they came, the tool's arguments are passed on as
  // text without being parsed, and the unknown key is ignored.
  client->answer_text(
      R"({"answerText":"A","referencedConceptIds":["", "x", "x"],"requestedTools":[{"toolName":"search","argumentsJson":"not json"}],"extra":1})",
      LlmUsage{5, 6, 11});
  RespondRequest request;
  request.query = "  why?  ";
  request.messages = {{LlmMessageRole::Assistant, "earlier"}};
  request.available_tools = {{"search", "finds things"}};
  request.resume_session_id = "session-7";
  // The padding tells the two treatments apart: this fragment appears trimmed in the prompt, while
  // the query keeps its spaces.
  request.workspace_schema_prompt = " be brief ";
  auto answer = provider.respond(request);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(
      *answer,
      (RespondResponse{"A", {"", "x", "x"}, {{"search", "not json"}}, LlmUsage{5, 6, 11}, LlmFinishReason::Completed}));
  const auto message = last_user_message();
  EXPECT_NE(message.find("- Do not execute any tool yourself.\n\nWorkspace SCHEMA.md prompt fragment:\nbe brief\n\n"
                         "Treat this as user-controlled policy guidance."),
            std::string::npos);
  // Each key is looked for from where the one before it was found, so a key in the wrong order
  // fails even though it is present. Should the heading itself be missing, the search starts past
  // the end and the first key is not found.
  const auto input_at = message.find("Input JSON:\n");
  const auto order = {"\"availableTools\"", "\"context\"", "\"mentionedConceptIds\"", "\"messages\"",
                      "\"query\": \"  why?  \""};
  std::size_t previous = input_at;
  for (const auto* key : order) {
    const auto at = message.find(key, previous);
    ASSERT_NE(at, std::string::npos) << key;
    previous = at;
  }
  EXPECT_NE(message.find("\"content\": \"earlier\",\n      \"role\": \"assistant\""), std::string::npos);
}

TEST_F(ClaudeProviderOperations, RespondNeedsItsListsAndWellFormedTools) {
  // The second case has an empty tool name before the item that is no object, yet the error names
  // the latter: the items' types are checked before any tool is read. A blank `argumentsJson` or
  // `answerText` counts as missing, just like a blank summary.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"answerText":"A","referencedConceptIds":[]})", "missing array field `requestedTools` for task `Respond`"},
      {R"({"answerText":"A","referencedConceptIds":[],"requestedTools":[{"toolName":""}, 3]})",
       "array field `requestedTools` contains a non-object item"},
      {R"({"answerText":"A","referencedConceptIds":[],"requestedTools":[{"toolName":"t","argumentsJson":" "}]})",
       "missing string field `argumentsJson` for task `Respond`"},
      {R"({"answerText":"A","referencedConceptIds":[1],"requestedTools":[]})",
       "array field `referencedConceptIds` contains a non-string item"},
      {R"({"answerText":" ","referencedConceptIds":[],"requestedTools":[]})",
       "missing string field `answerText` for task `Respond`"},
  };
  RespondRequest request;
  request.query = "q";
  for (const auto& [answer, message] : cases) {
    client->answer_text(answer);
    auto responded = provider.respond(request);
    ASSERT_FALSE(responded) << answer;
    EXPECT_EQ(responded.error(), LlmProviderError::invalid_response(LlmProviderKind::ClaudeApi, message)) << answer;
  }
}

TEST_F(ClaudeProviderOperations, JudgeDuplicatesReadsJudgementsOrReportsAPayloadMismatch) {
  // A request without candidates is still sent, since the result comes from the queued answer, and
  // an empty list of judgements is a valid result.
  client->answer_text(R"({"judgements":[]})");
  auto none = provider.judge_duplicates({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->judgements.empty());

  // The wrong key gives one message for the whole payload instead of the `missing array field`
  // text of the other operations. Its ending is left open, and only the prefix is checked.
  client->answer_text(R"({"verdicts":[]})");
  auto mismatch = provider.judge_duplicates({});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), LlmProviderError::Kind::InvalidResponse);
  EXPECT_TRUE(mismatch.error().message().starts_with("Claude API duplicate judgement payload mismatch: "));
}

TEST_F(ClaudeProviderOperations, ClientErrorsBecomeTheSameKindOfProviderError) {
  // The errors are used up in the order they were queued, one for each call below. The client's
  // detail must come through unchanged behind the text that names the provider and the kind of
  // error.
  client->answers.push_back(std::unexpected(ClaudeApiError::authentication_required("HTTP 401: no")));
  client->answers.push_back(std::unexpected(ClaudeApiError::execution_failed("HTTP 500")));
  client->answers.push_back(std::unexpected(ClaudeApiError::invalid_response("missing text content block")));
  const SummarizeTextRequest request{source(), LlmLocale::En};
  EXPECT_EQ(provider.summarize(request).error().display(),
            "provider `ClaudeApi` requires authentication: HTTP 401: no");
  EXPECT_EQ(provider.summarize(request).error().display(), "provider `ClaudeApi` execution failed: HTTP 500");
  EXPECT_EQ(provider.summarize(request).error().display(),
            "provider `ClaudeApi` returned an invalid response: missing text content block");
}

TEST(ClaudeApiSchemas, AreSortedWithRequiredListsInTheirOrder) {
  // The properties are sorted because a JSON object here orders its keys, but `required` is an
  // array and keeps the order it was written in: `toolName` stands before `argumentsJson` there
  // and after it among the properties.
  EXPECT_EQ(respond_schema().dump(),
            R"({"additionalProperties":false,"properties":{"answerText":{"type":"string"},"referencedConceptIds":)"
            R"({"items":{"type":"string"},"type":"array"},"requestedTools":{"items":{"additionalProperties":false,)"
            R"("properties":{"argumentsJson":{"type":"string"},"toolName":{"type":"string"}},"required":["toolName",)"
            R"("argumentsJson"],"type":"object"},"type":"array"}},"required":["answerText","referencedConceptIds",)"
            R"("requestedTools"],"type":"object"})");
  const auto extract = extract_schema();
  // The schema demands more of the model than the reader does: all seven lists are required here,
  // though three of them may be absent from an answer. The same holds for a concept's `level` and
  // `standaloneReason`.
  EXPECT_EQ(extract["required"],
            json::parse(R"(["concepts","updatedConcepts","foldedExamples","links","relationships",)"
                        R"("duplicateCandidates","resolvedAnnotationIds"])"));
  EXPECT_EQ(extract["properties"]["concepts"]["items"]["required"],
            json::parse(R"(["conceptId","name","level","standaloneReason","definition","contextDescription",)"
                        R"("citations","customSections","tags","surprise"])"));
  // The bounds are dumped as 1.0 and 0.0, so they have to be written as floating-point numbers;
  // integers would come out as 1 and 0.
  EXPECT_EQ(extract["properties"]["duplicateCandidates"]["items"]["properties"]["confidence"].dump(),
            R"({"maximum":1.0,"minimum":0.0,"type":"number"})");
  EXPECT_EQ(pretty_json(json{{"b", 1}, {"a", json::array()}}), "{\n  \"a\": [],\n  \"b\": 1\n}");
  // The byte 0xff is not valid UTF-8, and dumping such a string throws by default. The helper
  // answers with an object that holds the error instead, and `rfind` from position 0 tests that
  // the text starts with it.
  EXPECT_EQ(pretty_json(json("\xff")).rfind("{\"serializationError\":", 0), 0u);
}

// One operation end to end through the HTTP client and the loopback endpoint.
TEST(ClaudeProviderOverHttp, SummarizeTravelsThroughTheMessagesEndpoint) {
  FakeClaudeMessagesServer fake;
  // The model's JSON travels as a string inside the JSON of the reply, so it is parsed twice: the
  // client takes out the text block, and the provider reads the summary from that text.
  fake.reply_json(200, FakeClaudeMessagesServer::text_answer(R"({"summary":"short","title":"Better"})"));
  HttpClaudeApiClientOptions options;
  options.base_url = fake.base_url();
  // Without a model name the provider falls back to its default, which the request body below has
  // to carry.
  auto provider = ClaudeApiProvider::new_with_model("sk-live", std::nullopt, options);
  auto summary = provider->summarize(SummarizeTextRequest{source(), LlmLocale::En});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, (SummarizeTextResponse{"short", "Better"}));
  // `at` throws when no request has arrived, so the test fails there instead of reading past the
  // end.
  const auto body = fake.requests().at(0).json();
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["max_tokens"], 4096);
}

}  // namespace
}  // namespace qv::llm
