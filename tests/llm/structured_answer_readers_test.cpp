/*
 * Feeds JSON answers to two sets of Claude reader functions and compares what comes back, records
 * for well-formed answers and provider-tagged errors for malformed ones. Small builders produce a
 * plain answer for extract and respond, and two editing helpers change one place in it by JSON
 * pointer. The malformed answers sit in a table whose operation value picks the reader, and each
 * row goes through both sets. The helpers share no state, so rows can be added or reordered
 * freely.
 */
#include "llm/infrastructure/structured_answer_readers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/claude_code_cli_answers.hpp"
#include "llm/llm_test_support.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
namespace cc = claude_code_cli_provider;

enum class Operation { Extract, Respond, Summarize };

// The error of reading answer as the operation's answer, or none when it reads.
template <class ReadExtract, class ReadRespond, class ReadSummarize>
std::optional<LlmProviderError> failure(Operation operation, const json& answer, ReadExtract extract,
                                        ReadRespond respond, ReadSummarize summarize) {
  // The readers arrive as callables, so this one switch serves both carriers. A successful read is
  // thrown away, because callers here look at the error alone.
  switch (operation) {
    case Operation::Extract:
      if (auto read = extract(answer); !read) return read.error();
      return std::nullopt;
    case Operation::Respond:
      // The respond reader also takes a usage. None is given here, while the first test below
      // passes a real one.
      if (auto read = respond(answer, std::nullopt); !read) return read.error();
      return std::nullopt;
    case Operation::Summarize:
      if (auto read = summarize(answer); !read) return read.error();
      return std::nullopt;
  }
  // Reached just for a value outside the three enumerators, since each case returns. Without it
  // such a value would run off the end of a non-void function.
  return std::nullopt;
}

// The unqualified names find the readers in qv::llm, while cli_failure names the cc ones. Each
// name must stand for a single function, because a template parameter cannot be deduced from an
// overload set.
std::optional<LlmProviderError> api_failure(Operation operation, const json& answer) {
  return failure(operation, answer, read_extract_answer, read_respond_answer, read_summarize_answer);
}

std::optional<LlmProviderError> cli_failure(Operation operation, const json& answer) {
  return failure(operation, answer, cc::read_extract_answer, cc::read_respond_answer, cc::read_summarize_answer);
}

// Level and custom sections are left out here, and the first test adds them with the pointer
// helper.
json concept_item() {
  return json{{"conceptId", "c"},           {"name", "N"},
              {"definition", "D"},          {"contextDescription", "X"},
              {"citations", json::array()}, {"tags", json::array({"t"})},
              {"surprise", "low"}};
}

// The rows below break one place of this answer at a time, so the rest has to stay readable or
// another error could be reported first.
json extract_answer() {
  return json{{"concepts", json::array({concept_item()})},
              {"updatedConcepts", json::array()},
              {"links", json::array()},
              {"resolvedAnnotationIds", json::array()}};
}

json respond_answer() {
  // The library reads a braced list of string-keyed pairs as an object, so json::array marks what
  // must stay a list. The inner braces of requestedTools then form one object with two members.
  return json{{"answerText", "A"},
              {"referencedConceptIds", json::array({"c"})},
              {"requestedTools", json::array({{{"toolName", "wiki_search"}, {"argumentsJson", "{}"}}})}};
}

json with(json answer, const char* pointer, json value) {
  // Assigning through a pointer replaces an existing value and creates a missing object member, so
  // "/level" adds a field while "/concepts/0/tags" overwrites one. The answer is a by-value copy,
  // which leaves the caller's object unchanged.
  answer[json::json_pointer(pointer)] = std::move(value);
  return answer;
}

json without(json answer, const char* pointer) {
  const json::json_pointer at(pointer);
  // For "/concepts/0/surprise" the parent is "/concepts/0" and the erased key is "surprise"; for
  // "/concepts" the parent is the whole answer. The parent must be an object, as erasing by key
  // throws on an array. Erasing an absent key does nothing, so a misspelled pointer would leave
  // the answer intact.
  answer[at.parent_pointer()].erase(at.back());
  return answer;
}

TEST(StructuredAnswerReaders, BothClaudeCarriersReadTheSameAnswersIntoTheSameRecords) {
  // Optional values appear both set and null: level is "Theme" in the new concept and null in the
  // update, and confidence is null in the relationship and 0.5 in the duplicate pair.
  const json full{
      {"concepts", json::array({with(with(concept_item(), "/level", "Theme"), "/customSections",
                                     json::array({{{"heading", "H"}, {"body", ""}}}))})},
      {"updatedConcepts", json::array({{{"conceptId", "u"},
                                        {"level", nullptr},
                                        {"historyDescription", "h"},
                                        {"newCitations", json::array({{{"sourceId", "s"}, {"quote", "q"}}})}}})},
      {"foldedExamples", json::array({{{"parentConceptId", "c"},
                                       {"summary", "s"},
                                       {"evidence", "e"},
                                       {"sourceCitation", {{"sourceId", "s"}, {"quote", "q"}}}}})},
      {"links", json::array({{{"fromConceptId", "a"}, {"toConceptId", "b"}, {"reason", "r"}}})},
      {"relationships", json::array({{{"fromConceptId", "a"},
                                      {"toConceptId", "b"},
                                      {"relationType", "similar_to"},
                                      {"confidence", nullptr},
                                      {"sourceEvidence", "e"}}})},
      {"duplicateCandidates", json::array({{{"conceptIdA", "a"}, {"conceptIdB", "b"}, {"confidence", 0.5}}})},
      {"resolvedAnnotationIds", json::array({7})}};
  const auto api = read_extract_answer(full);
  // Stops the test on a failed read, since the checks below look inside the record.
  ASSERT_TRUE(api) << api.error().display();
  EXPECT_EQ(cc::read_extract_answer(full), api);
  // An empty section body is kept as an empty string, whereas the next test has a blank
  // argumentsJson rejected.
  EXPECT_EQ(api->concepts.at(0).custom_sections, (std::vector<LlmCustomSection>{{"H", ""}}));
  EXPECT_EQ(api->relationships.at(0).confidence, std::nullopt);

  const LlmUsage usage{1, 2, 3};
  EXPECT_EQ(cc::read_respond_answer(respond_answer(), usage), read_respond_answer(respond_answer(), usage));
  const json summary{{"summary", "S"}, {"title", nullptr}};
  EXPECT_EQ(cc::read_summarize_answer(summary), read_summarize_answer(summary));
}

// Each carrier names its own provider; they word only a missing list of
// objects differently (the Messages API adds the task, the tool does not).
TEST(StructuredAnswerReaders, EachCarrierKeepsItsProviderAndItsWordsForAMissingList) {
  struct Case {
    Operation operation;
    json answer;
    std::string api_message;
    std::string cli_message;  // empty: the same as api_message
  };
  // A null or an object in place of a list counts as a missing array, and a string of one space
  // counts as a missing string. The lists of strings, tags and referencedConceptIds, are worded
  // alike by both carriers, so their last column is empty.
  const Case cases[] = {
      {Operation::Extract, without(extract_answer(), "/concepts"), "missing array field `concepts` for task `Extract`",
       "missing array field `concepts`"},
      {Operation::Extract, with(extract_answer(), "/concepts/0/citations", nullptr),
       "missing array field `citations` for task `Extract`", "missing array field `citations`"},
      {Operation::Extract,
       with(extract_answer(), "/updatedConcepts", json::array({{{"conceptId", "u"}, {"historyDescription", "h"}}})),
       "missing array field `newCitations` for task `Extract`", "missing array field `newCitations`"},
      {Operation::Extract, with(extract_answer(), "/relationships", json::object()),
       "missing array field `relationships` for task `Extract`", "missing array field `relationships`"},
      {Operation::Extract, with(extract_answer(), "/concepts/0/tags", nullptr),
       "missing array field `tags` for task `Extract`", ""},
      {Operation::Extract, with(extract_answer(), "/links", json::array({1})),
       "array field `links` contains a non-object item", ""},
      {Operation::Extract,
       with(extract_answer(), "/duplicateCandidates",
            json::array({{{"conceptIdA", "a"}, {"conceptIdB", "b"}, {"confidence", "1"}}})),
       "missing number field `confidence` for task `Extract`", ""},
      {Operation::Extract, without(extract_answer(), "/resolvedAnnotationIds"),
       "task `Extract` expected field `resolvedAnnotationIds` to be an array of integers", ""},
      {Operation::Extract, without(extract_answer(), "/concepts/0/surprise"), "missing field `surprise`", ""},
      {Operation::Respond, without(respond_answer(), "/requestedTools"),
       "missing array field `requestedTools` for task `Respond`", "missing array field `requestedTools`"},
      {Operation::Respond, without(respond_answer(), "/referencedConceptIds"),
       "missing array field `referencedConceptIds` for task `Respond`", ""},
      {Operation::Respond, with(respond_answer(), "/requestedTools/0/argumentsJson", " "),
       "missing string field `argumentsJson` for task `Respond`", ""},
      {Operation::Summarize, json{{"summary", " "}}, "missing string field `summary` for task `Summarize`", ""},
      {Operation::Summarize, json{{"summary", "S"}, {"title", 3}},
       "field `title` must be string or null for task `Summarize`", ""},
  };
  for (const auto& c : cases) {
    const auto cli_message = c.cli_message.empty() ? c.api_message : c.cli_message;
    // An empty optional does not equal an error, so a reader that wrongly accepts the answer fails
    // here too. The dumped JSON tells which row it was.
    EXPECT_EQ(api_failure(c.operation, c.answer),
              LlmProviderError::invalid_response(LlmProviderKind::ClaudeApi, c.api_message))
        << c.answer.dump();
    EXPECT_EQ(cli_failure(c.operation, c.answer),
              LlmProviderError::invalid_response(LlmProviderKind::ClaudeCodeCli, cli_message))
        << c.answer.dump();
  }
}

}  // namespace
}  // namespace qv::llm
