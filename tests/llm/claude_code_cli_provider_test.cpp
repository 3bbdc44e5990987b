/*
 * Tests the provider that gets its answers by running the Claude Code command line tool, with a
 * scripted client in place of the real process. A test queues answers or stream lines, calls the
 * provider, and then inspects the returned value, the events in the sink and the prompts and
 * options the client recorded. The parsing helpers are also tested directly, without a provider.
 * Queues are used up in order, so each scripted entry must be pushed before the run that takes it,
 * and a repaired session takes two entries.
 */
#include "llm/infrastructure/claude_code_cli_provider.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/llm_test_support.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
namespace cc = claude_code_cli_provider;
using Strings = std::vector<std::string>;

// Lines of one scripted stream: a JSON value, or an error in place of a line.
using StreamLine = ClaudeCodeCliResult<json>;

// Hands out its lines one at a time. An empty optional means the stream ended normally, while an
// error stands for a line that could not be read, so the two must not be confused.
class ScriptedStream final : public ClaudeCodeCliJsonStream {
 public:
  explicit ScriptedStream(std::deque<StreamLine> lines) : lines_(std::move(lines)) {}
  ClaudeCodeCliResult<std::optional<json>> next_json() override {
    if (lines_.empty()) return std::optional<json>();
    auto next = std::move(lines_.front());
    // The line is removed before it is examined, so an error is given once and the following call
    // moves on to the next line.
    lines_.pop_front();
    if (!next) return std::unexpected(next.error());
    return std::optional<json>(std::move(*next));
  }

 private:
  std::deque<StreamLine> lines_;
};

// Answers each run with the next scripted result and keeps the options it was given.
class ScriptedClient final : public ClaudeCodeCliClient {
 public:
  // The interface method is const, which is why the queues and records below are mutable. Prompt
  // and options are recorded before the script is consulted, so runs that fail are counted too.
  ClaudeCodeCliResult<ClaudeCodeCliRunResult> run_once(const std::string& prompt,
                                                       const ClaudeCodeCliRunOptions& options) const override {
    prompts.push_back(prompt);
    runs.push_back(options);
    // An empty queue gives an ordinary error with its own text. That avoids taking the front of an
    // empty deque and makes an unexpected extra run easy to recognise.
    if (answers.empty()) return std::unexpected(ClaudeCodeCliError::execution_failed("no scripted answer"));
    auto next = std::move(answers.front());
    answers.pop_front();
    if (!next) return std::unexpected(next.error());
    // The same payload is supplied twice, as dumped text and as parsed JSON, so both views of the
    // run agree.
    return ClaudeCodeCliRunResult{next->dump(), "", *next};
  }
  ClaudeCodeCliResult<std::unique_ptr<ClaudeCodeCliJsonStream>> stream_json(
      const std::string& prompt, const ClaudeCodeCliRunOptions& options) const override {
    prompts.push_back(prompt);
    runs.push_back(options);
    // This is a failure to open the stream. A stream that opens and then fails on its first line
    // is scripted instead by making that line an error.
    if (streams.empty()) return std::unexpected(ClaudeCodeCliError::execution_failed("no scripted stream"));
    auto next = std::move(streams.front());
    streams.pop_front();
    return std::unique_ptr<ClaudeCodeCliJsonStream>(std::make_unique<ScriptedStream>(std::move(next)));
  }

  mutable std::deque<ClaudeCodeCliResult<json>> answers;
  mutable std::deque<std::deque<StreamLine>> streams;
  mutable Strings prompts;
  mutable std::vector<ClaudeCodeCliRunOptions> runs;
};

struct Fixture {
  // Not owned: the provider owns the client, so this pointer is valid only while the provider
  // lives.
  ScriptedClient* client;
  std::unique_ptr<ClaudeCodeCliProvider> provider;
};

Fixture make_provider(std::optional<std::string> model = std::nullopt,
                      std::optional<std::string> effort = std::nullopt) {
  auto client = std::make_unique<ScriptedClient>();
  // Taken before the unique_ptr is moved into the provider, since client is null afterwards.
  auto* raw = client.get();
  return {raw, std::make_unique<ClaudeCodeCliProvider>(std::move(client), std::move(model), std::move(effort))};
}

// Wraps an answer the way a successful run reports it, under `structured_output` in a line of type
// `result`.
json envelope(json structured) {
  return json{{"type", "result"}, {"structured_output", std::move(structured)}};
}

// A complete respond answer. Streaming tests place it both in a tool use and in the final result
// line, to show that it is sent once.
const json kAnswer{
    {"answerText", "Hi"}, {"referencedConceptIds", json::array({"a"})}, {"requestedTools", json::array()}};

RespondRequest query(std::string text) {
  RespondRequest request;
  request.query = std::move(text);
  return request;
}

TEST(ClaudeCodeCliEnvelope, ReadsTheAnswerTheFailureAndTheUsage) {
  // A case with an answer must succeed with exactly that value; otherwise the error text must
  // match in full.
  struct Case {
    json payload;
    std::optional<json> answer;
    std::string error;
  };
  const json object{{"a", 1}};
  // A `structured_output` object wins even when `result` is broken. A null one is an error and
  // does not fall back to `result`. The text in `result` may have surrounding whitespace or a code
  // fence, and any JSON value in it is accepted, so the string "42" gives the number 42 while a
  // bare number 42 is the wrong type. The last case shows that `is_error` counts only as a
  // boolean: the string "true" does not make a failure.
  const Case cases[] = {
      {envelope(object), object, ""},
      {json{{"type", "result"}, {"structured_output", object}, {"result", "```broken"}}, object, ""},
      {json{{"type", "result"}, {"structured_output", nullptr}, {"result", "{}"}}, std::nullopt,
       "field `structured_output` must be an object or array for task `Extract`"},
      {json{{"type", "result"}, {"result", "```json\n{\"a\":1}\n```"}}, object, ""},
      {json{{"type", "result"}, {"result", "```\n{\"a\":1}\n```"}}, object, ""},
      {json{{"type", "result"}, {"result", "  \n{\"a\":1}\n "}}, object, ""},
      {json{{"type", "result"}, {"result", "42"}}, json(42), ""},
      {json{{"type", "result"}, {"result", 42}}, std::nullopt, "unexpected result type for task `Extract`"},
      {json{{"type", "assistant"}}, std::nullopt, "expected result envelope for task `Extract`"},
      {json{{"type", "result"}}, std::nullopt, "missing result body for task `Extract`"},
      {json{{"type", "result"}, {"is_error", "true"}, {"result", "{}"}}, json::object(), ""},
  };
  for (const auto& c : cases) {
    auto outcome = cc::parse_structured_result(LlmTask::Extract, c.payload);
    if (c.answer) {
      ASSERT_TRUE(outcome) << c.payload.dump();
      EXPECT_EQ(outcome->answer, *c.answer) << c.payload.dump();
    } else {
      ASSERT_FALSE(outcome) << c.payload.dump();
      EXPECT_EQ(outcome.error().message(), c.error);
      EXPECT_EQ(outcome.error().provider(), LlmProviderKind::ClaudeCodeCli);
    }
  }
  // The fence label is matched in lower case only. With "JSON" the fence stays in the text and the
  // parse fails.
  auto capital =
      cc::parse_structured_result(LlmTask::Extract, json{{"type", "result"}, {"result", "```JSON\n{}\n```"}});
  EXPECT_TRUE(capital.error().message().starts_with("failed to parse structured result for task `Extract`: "));

  // Makes any payload a failed result. Calling error() directly relies on the parse failing, which
  // the boolean `is_error` brings about.
  const auto failed = [](json payload) {
    payload["type"] = "result";
    payload["is_error"] = true;
    return cc::parse_structured_result(LlmTask::Respond, payload).error();
  };
  // Non-string entries are skipped and the rest joined, so "one", 3, "two" becomes "one; two". An
  // empty list falls back to the general text, and without a list the subtype is named.
  EXPECT_EQ(failed(json{{"errors", json::array({"one", 3, "two"})}}),
            LlmProviderError::execution_failed(LlmProviderKind::ClaudeCodeCli, "one; two"));
  EXPECT_EQ(failed(json{{"errors", json::array()}}).message(), "claude code returned an unknown execution error");
  EXPECT_EQ(failed(json{{"subtype", "error_max_turns"}}).message(), "claude code returned subtype `error_max_turns`");

  // Cache tokens count as input: 10 + 5 + 100 = 115, and with 7 output tokens the total is 122.
  EXPECT_EQ(cc::usage_from_payload(json{{"usage",
                                         {{"input_tokens", 10},
                                          {"cache_creation_input_tokens", 5},
                                          {"cache_read_input_tokens", 100},
                                          {"output_tokens", 7}}}}),
            (LlmUsage{115, 7, 122}));
  // Unusable counts become zero, but the usage itself is still reported. Only a payload without
  // `usage` gives none.
  EXPECT_EQ(cc::usage_from_payload(json{{"usage", {{"input_tokens", -3}, {"output_tokens", 1.5}}}}),
            (LlmUsage{0, 0, 0}));
  // Counts are held in 32 bits: 5,000,000,000 is capped at 4,294,967,295 and does not wrap round
  // to a small number.
  EXPECT_EQ(cc::usage_from_payload(json{{"usage", {{"input_tokens", 5000000000LL}}}}),
            (LlmUsage{4294967295u, 0, 4294967295u}));
  EXPECT_EQ(cc::usage_from_payload(json::object()), std::nullopt);
}

TEST(ClaudeCodeCliAnswers, TheExtractionReadersCheckShapeInOrder) {
  // Leaves out `level` and `customSections`, and has spaces around the id, so the read below shows
  // how defaults and untrimmed text are handled.
  const json concept_item{{"conceptId", " spaced "},    {"name", "N"},
                          {"definition", "D"},          {"contextDescription", "C"},
                          {"citations", json::array()}, {"tags", json::array({"t"})},
                          {"surprise", "high"}};
  const json base{{"concepts", json::array({concept_item})},
                  {"updatedConcepts", json::array()},
                  {"links", json::array()},
                  {"resolvedAnnotationIds", json::array({1, -2})}};
  auto read = cc::read_extract_answer(base);
  ASSERT_TRUE(read) << read.error().display();
  // The id is kept as written, spaces included. Only an id that is entirely blank is rejected, as
  // a later case shows.
  EXPECT_EQ(read->concepts[0].concept_id, " spaced ");
  EXPECT_EQ(read->concepts[0].level, "Idea");
  EXPECT_EQ(read->concepts[0].surprise, SurpriseLevel::High);
  EXPECT_EQ(read->resolved_annotation_ids, (std::vector<std::int64_t>{1, -2}));
  // Lists missing from the answer altogether are read as empty. Compare the null `foldedExamples`
  // below, which is an error.
  EXPECT_TRUE(read->folded_examples.empty() && read->relationships.empty() && read->duplicate_candidates.empty());

  // Changes one place in a copy of the valid answer, so a failure can come only from that change.
  // Indexing by JSON pointer creates an object member that is absent, which lets the same helper
  // add optional fields.
  const auto with = [&](const char* pointer, json value) {
    json answer = base;
    answer[json::json_pointer(pointer)] = std::move(value);
    auto result = cc::read_extract_answer(answer);
    return result ? std::string("ok") : result.error().message();
  };
  EXPECT_EQ(with("/foldedExamples", nullptr), "missing array field `foldedExamples`");
  // The whole list is checked for non-objects before any item is read. If items were read first,
  // the empty object in front would fail with a missing field instead.
  EXPECT_EQ(with("/concepts", json::array({json::object(), 3})), "array field `concepts` contains a non-object item");
  EXPECT_EQ(with("/concepts/0/surprise", "Extreme"), "unknown surprise level `Extreme`");
  EXPECT_EQ(with("/concepts/0/surprise", "High"), "ok");  // the words are read in any case
  EXPECT_EQ(with("/concepts/0/conceptId", "   "), "missing string field `conceptId` for task `Extract`");
  EXPECT_EQ(with("/concepts/0/tags", json::array({"a", 1})), "array field `tags` contains a non-string item");
  // A null where a string is required is reported as missing, not as a wrong type.
  EXPECT_EQ(with("/concepts/0/customSections", json::array({{{"heading", "H"}, {"body", nullptr}}})),
            "missing string field `body` for task `Extract`");
  // 1.0 is stored as a floating-point number, so it is refused although its value is whole.
  EXPECT_EQ(with("/resolvedAnnotationIds", json::array({1.0})),
            "task `Extract` expected field `resolvedAnnotationIds` to contain only integers");
  // This is 2^63, one more than the largest signed 64-bit value. Reading it into an std::int64_t
  // would not keep the number, so it is refused with the same message.
  EXPECT_EQ(with("/resolvedAnnotationIds", json::array({9223372036854775808ULL})),
            "task `Extract` expected field `resolvedAnnotationIds` to contain only integers");
  EXPECT_EQ(with("/foldedExamples", json::array({{{"sourceCitation", json::array()}}})),
            "missing object field `sourceCitation`");
  EXPECT_EQ(with("/relationships", json::array({{{"fromConceptId", "a"},
                                                 {"toConceptId", "b"},
                                                 {"relationType", "x"},
                                                 {"confidence", "high"},
                                                 {"sourceEvidence", "e"}}})),
            "field `confidence` must be number or null for task `Extract`");
  // Unlike the optional lists, `links` has to be present even when there is nothing in it.
  json no_links = base;
  no_links.erase("links");
  EXPECT_EQ(cc::read_extract_answer(no_links).error().message(), "missing array field `links`");
  // An answer that is not an object fails on the first required field, with no special message for
  // the wrong outer type.
  EXPECT_EQ(cc::read_extract_answer(json::array()).error().message(), "missing array field `concepts`");
}

TEST(ClaudeCodeCliProvider, StructuredRunsUseTheSchemaTheAdapterPromptAndNoTools) {
  auto fixture = make_provider("opus", "high");
  fixture.client->answers.push_back(envelope({{"summary", " kept "}, {"title", nullptr}}));
  SummarizeTextRequest request;
  request.source = {"s1", "imported_file", std::nullopt, "Body"};
  auto summary = fixture.provider->summarize(request);
  ASSERT_TRUE(summary) << summary.error().display();
  // The summary keeps its spaces, and a null title becomes no title.
  EXPECT_EQ(*summary, (SummarizeTextResponse{" kept ", std::nullopt}));
  const auto& options = fixture.client->runs.at(0);
  // Compares the full argument list, because order matters here: "--" ends the options, so a
  // prompt that begins with a dash is still taken as the prompt.
  EXPECT_EQ(build_command_args("P", options),
            (Strings{"-p", "--append-system-prompt", std::string(cc::adapter_system_prompt()), "--model", "opus",
                     "--effort", "high", "--json-schema", summarize_schema().dump(), "--tools", "", "--output-format",
                     "json", "--", "P"}));

  request.source.source_id = " ";
  // The request is checked before the client runs. No answer is queued at this point, so reaching
  // the client would have given "no scripted answer" instead.
  EXPECT_EQ(fixture.provider->summarize(request).error(), LlmProviderError::validation("source_id must not be empty"));

  fixture.client->answers.push_back(std::unexpected(ClaudeCodeCliError::not_installed("claude")));
  request.source.source_id = "s1";
  EXPECT_EQ(fixture.provider->summarize(request).error().display(),
            "provider `ClaudeCodeCli` is unavailable: claude is not installed");
  // The judgement lacks its other fields. The envelope itself is valid, so the failure comes from
  // reading the payload and carries the prefix for that task.
  fixture.client->answers.push_back(envelope({{"judgements", json::array({{{"conceptIdA", "a"}}})}}));
  auto judged = fixture.provider->judge_duplicates({});
  EXPECT_TRUE(judged.error().message().starts_with("Claude Code CLI duplicate judgement payload mismatch: "));
}

TEST(ClaudeCodeCliProvider, RespondOffersWebSearchOnlyWhenAskedAndRepairsAStaleSession) {
  auto fixture = make_provider();
  EXPECT_EQ(fixture.provider->respond(query("  ")).error(), LlmProviderError::validation("query must not be empty"));
  // A blank query is refused without starting a process.
  EXPECT_TRUE(fixture.client->runs.empty());

  auto request = query("what?");
  request.resume_session_id = "old";
  request.allow_web_research = true;
  // The first run fails because the session is gone, and the second entry is the answer to the
  // repeat. The caller sees only the success.
  fixture.client->answers.push_back(
      std::unexpected(ClaudeCodeCliError::execution_failed("Error: session old was not found")));
  fixture.client->answers.push_back(
      envelope(json{{"answerText", "A"},
                    {"referencedConceptIds", json::array()},
                    {"requestedTools", json::array({{{"toolName", "wiki_search"}, {"argumentsJson", "{\"q\":1}"}}})}}));
  auto answered = fixture.provider->respond(request);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->requested_tools, (std::vector<LlmToolCallRequest>{{"wiki_search", "{\"q\":1}"}}));
  ASSERT_EQ(fixture.client->runs.size(), 2u);
  EXPECT_EQ(fixture.client->runs[0].resume_session_id, "old");
  // The repeat drops the session id; with the same id it would meet the same failure again.
  EXPECT_EQ(fixture.client->runs[1].resume_session_id, std::nullopt);
  // The web options are read from the first run, the one that still carried the old session.
  const auto& web = fixture.client->runs[0];
  // The `--tools` argument is left out when web research is allowed. Access is limited by the
  // permission mode, the allowed tool and the deny list instead.
  EXPECT_EQ(web.tools, std::nullopt);
  EXPECT_EQ(web.permission_mode, "dontAsk");
  EXPECT_EQ(web.allowed_tools, "WebSearch");
  const auto deny = json::parse(*web.settings)["permissions"]["deny"];
  // Web search and nothing else: every tool that reads, writes, runs or
  // fetches is denied, each named once.
  const auto denied = deny.get<std::vector<std::string>>();
  // A set drops duplicates, so equal sizes prove that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(denied.begin(), denied.end()).size(), denied.size());
  for (const char* tool : {"Agent", "Bash", "Edit", "Glob", "Grep", "NotebookEdit", "Read", "WebFetch", "Write"}) {
    EXPECT_NE(std::find(denied.begin(), denied.end(), tool), denied.end()) << tool;
  }
  EXPECT_EQ(std::find(denied.begin(), denied.end(), "WebSearch"), denied.end());
  EXPECT_NE(fixture.client->prompts[0].find("Claude Code built-in `WebSearch` is available"), std::string::npos);

  // Built without web research and with a nearly empty request, which fixes the exact end of the
  // rules and the layout of the input. Empty lists and texts are written out, not omitted, and the
  // keys are in sorted order.
  const auto prompt = cc::build_respond_prompt(query("q"));
  EXPECT_NE(prompt.find(
                "- Do not execute any tool yourself.\n- If `requestedTools` is used, return valid JSON in "
                "`argumentsJson`.\n\nInput JSON:\n{\n  \"availableTools\": [],\n  \"context\": {\n    "
                "\"coreText\": \"\",\n    \"mentionedSourceTexts\": [],\n    \"relatedWikiTexts\": [],\n    "
                "\"tokenCount\": 0\n  },\n  \"mentionedConceptIds\": [],\n  \"messages\": [],\n  \"query\": \"q\"\n}"),
            std::string::npos)
      << prompt;

  // A repair needs both an execution failure and text that points to a lost session. "session
  // expired" lacks the right words, and the second error has the right words but the wrong kind.
  // The third shows that letter case does not matter.
  EXPECT_FALSE(cc::should_repair_resume_session(ClaudeCodeCliError::execution_failed("session expired")));
  EXPECT_FALSE(cc::should_repair_resume_session(ClaudeCodeCliError::authentication_required("session not found")));
  EXPECT_TRUE(cc::should_repair_resume_session(ClaudeCodeCliError::execution_failed("Cannot RESUME: unknown id")));
}

// Builds an assistant line whose single content block is a call of the `StructuredOutput` tool,
// the form in which the answer arrives before the result line.
json assistant_tool_use(json input) {
  return json{{"type", "assistant"},
              {"message",
               {{"content", json::array({{{"type", "tool_use"}, {"name", "StructuredOutput"}, {"input", input}}})}}}};
}

TEST(ClaudeCodeCliStreaming, TheAnswerIsSentOnceInOrderAndTheFirstSessionIdIsKept) {
  auto fixture = make_provider();
  const json result{
      {"type", "result"}, {"structured_output", kAnswer}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}};
  // Each line tests one rule. The blank session id is passed over, so "s-new" is the first real
  // one, and the later "s-other" does not replace it. The block start has an empty input and sends
  // no text. The tool use sends the answer, and the result line, which repeats the answer, adds
  // only the usage.
  fixture.client->streams.push_back({
      json{{"type", "system"}, {"session_id", "  "}},
      json{{"type", "stream_event"},
           {"event",
            {{"type", "content_block_start"},
             {"content_block", {{"type", "tool_use"}, {"name", "StructuredOutput"}, {"input", json::object()}}}}}},
      json{{"type", "system"}, {"session_id", "s-new"}},
      assistant_tool_use(kAnswer),
      json{{"type", "system"}, {"sessionId", "s-other"}},
      result,
  });
  testing::RecordingStreamSink sink;
  auto session = fixture.provider->stream_respond(query("q"), sink);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(*session, "s-new");
  // One delta holds the entire answer as compact JSON, and the usage total is 3 + 4 = 7.
  const std::vector<LlmStreamEvent> expected{LlmStreamStarted{LlmProviderKind::ClaudeCodeCli, LlmTask::Respond},
                                             LlmStreamTextDelta{kAnswer.dump()},
                                             LlmStreamFinished{LlmFinishReason::Completed, LlmUsage{3, 4, 7}}};
  EXPECT_EQ(sink.events, expected);
  EXPECT_TRUE(fixture.client->runs[0].stream_json_output && fixture.client->runs[0].verbose);

  // With no tool use the result line's answer is sent, unchecked.
  fixture.client->streams.push_back({json{{"type", "result"}, {"result", "{\"answerText\":\"\"}"}}});
  testing::RecordingStreamSink from_result;
  ASSERT_TRUE(fixture.provider->stream_respond(query("q"), from_result));
  // Index 0 is the started event, so the text is at index 1. The answer lacks the two list fields
  // and is passed on all the same.
  EXPECT_EQ(std::get<LlmStreamTextDelta>(from_result.events.at(1)).text, "{\"answerText\":\"\"}");

  // A run that prints nothing: started and finished, no session.
  fixture.client->streams.push_back({});
  testing::RecordingStreamSink empty;
  EXPECT_EQ(*fixture.provider->stream_respond(query("q"), empty), std::nullopt);
  // A silent run counts as finished here, whereas the API provider treats an empty stream as a
  // failure.
  EXPECT_EQ(empty.events.size(), 2u);
}

TEST(ClaudeCodeCliStreaming, FailuresAreReportedAsErrorEventsOnlyOnceStarted) {
  auto fixture = make_provider();
  // The failure is in the result line itself, so the stream has already started and the sink gets
  // an error event after the started one.
  fixture.client->streams.push_back(
      {json{{"type", "result"}, {"is_error", true}, {"errors", json::array({"a", "b"})}}});
  testing::RecordingStreamSink failed;
  auto error = fixture.provider->stream_respond(query("q"), failed);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().display(), "provider `ClaudeCodeCli` execution failed: a; b");
  ASSERT_EQ(failed.events.size(), 2u);
  // This provider puts the full display text in the error event, the same text the returned error
  // shows.
  EXPECT_EQ(std::get<LlmStreamError>(failed.events[1]).message, "provider `ClaudeCodeCli` execution failed: a; b");

  // A later line that breaks: the error event follows what was sent.
  fixture.client->streams.push_back(
      {json{{"type", "system"}}, std::unexpected(ClaudeCodeCliError::invalid_response("bad"))});
  testing::RecordingStreamSink broken;
  EXPECT_FALSE(fixture.provider->stream_respond(query("q"), broken));
  // The started event and the error. The system line causes no event of its own.
  EXPECT_EQ(broken.events.size(), 2u);

  // A stale session failing the first line: one fresh run, no event before it.
  auto request = query("q");
  request.resume_session_id = "stale";
  // Two streams are queued because the repair opens a second one. The first line is read before
  // the started event is sent, which is what allows a silent change of session.
  fixture.client->streams.push_back({std::unexpected(ClaudeCodeCliError::execution_failed("session id not found"))});
  fixture.client->streams.push_back({json{{"type", "system"}, {"session_id", "fresh"}}});
  testing::RecordingStreamSink repaired;
  EXPECT_EQ(*fixture.provider->stream_respond(request, repaired), "fresh");
  // Counted from the end, since the earlier streams in this test also left their runs in the
  // record.
  const auto runs = fixture.client->runs.size();
  EXPECT_EQ(fixture.client->runs[runs - 2].resume_session_id, "stale");
  EXPECT_EQ(fixture.client->runs[runs - 1].resume_session_id, std::nullopt);

  // A first line that fails otherwise: no event at all.
  fixture.client->streams.push_back({std::unexpected(ClaudeCodeCliError::authentication_required("log in"))});
  testing::RecordingStreamSink refused;
  EXPECT_EQ(fixture.provider->stream_respond(query("q"), refused).error().kind(),
            LlmProviderError::Kind::AuthenticationRequired);
  EXPECT_TRUE(refused.events.empty());

  // The sink refusing the text delta ends the call with its error and no error event.
  fixture.client->streams.push_back({assistant_tool_use(kAnswer)});
  testing::RecordingStreamSink closing;
  // The sink accepts the event at index 0, the started one, and refuses from index 1 on. No error
  // event is attempted through a sink that has just refused, and the one recorded event is the
  // start.
  closing.fail_from = 1;
  EXPECT_EQ(fixture.provider->stream_respond(query("q"), closing).error().kind(),
            LlmProviderError::Kind::StreamTransport);
  EXPECT_EQ(closing.events.size(), 1u);
}

}  // namespace
}  // namespace qv::llm

namespace qv::llm {
namespace {

// Collects the call ids of the log lines that contain the marker, in log order. Each marker must
// be followed by "call_id=" and a number that ends at a space: "call_id=41 " gives 41. The 8 added
// to the position skips the length of "call_id=", and the search resumes one character past the
// last match so that it moves forward.
std::vector<std::uint64_t> call_ids(const std::string& log, std::string_view marker) {
  std::vector<std::uint64_t> ids;
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto id = log.find("call_id=", at) + 8;
    ids.push_back(std::stoull(log.substr(id, log.find(' ', id) - id)));
  }
  return ids;
}

TEST(ClaudeCodeCliProvider, ExtractionPromptLogLinesAndTheSharedCallCounter) {
  // Two separate providers, so consecutive ids can come only from a counter that they share.
  auto first = make_provider();
  auto second = make_provider();
  ExtractConceptsRequest request;
  request.source = {"src-1", "imported_file", std::nullopt, "Body"};
  request.locale = LlmLocale::Ja;
  // Whitespace only. The prompt check at the end expects the input JSON to follow directly after
  // the last rule.
  request.workspace_schema_prompt = " \n ";
  first.client->answers.push_back(envelope({{"concepts", json::array()},
                                            {"updatedConcepts", json::array()},
                                            {"links", json::array()},
                                            {"resolvedAnnotationIds", json::array()}}));
  // A run of 1300 letters is not JSON, so the parse fails, and it is long enough to force a
  // shortened preview in the log.
  second.client->answers.push_back(json{{"type", "result"}, {"result", std::string(1300, 'x')}});

  // Must exist before the calls, so that their log lines are collected, and is emptied after both
  // have run.
  test::CollectedDiagnostics diagnostics;
  ASSERT_TRUE(first.provider->extract(request));
  auto failed = second.provider->extract(request);
  const auto log = diagnostics.take();

  ASSERT_FALSE(failed);
  const auto starts = call_ids(log, "execute_structured start");
  ASSERT_EQ(starts.size(), 2u);
  // Compares the ids with each other and not with fixed numbers, because other tests in the same
  // process may already have advanced the counter.
  EXPECT_EQ(starts[1], starts[0] + 1);
  EXPECT_NE(log.find("task=Extract locale=Ja context=src-1 prompt_chars="), std::string::npos) << log;
  EXPECT_NE(log.find("[claude-cli] execute_structured parse failed"), std::string::npos) << log;
  const auto preview = log.find("preview=");
  // The marker must be found before the cut below: npos + 8 would wrap round and select unrelated
  // text.
  ASSERT_NE(preview, std::string::npos);
  // A cut of the long payload, marked as one.
  const auto shown = log.substr(preview + 8, log.find('\n', preview) - preview - 8);
  ASSERT_TRUE(shown.ends_with("...")) << shown;
  // Built again because the scripted payload was moved out of the queue when the client used it.
  const std::string payload = json{{"type", "result"}, {"result", std::string(1300, 'x')}}.dump();
  // Without its three dots the preview must be an exact beginning of the payload. The length of
  // the cut is left open, so changing that limit does not break the test.
  EXPECT_TRUE(payload.starts_with(shown.substr(0, shown.size() - 3))) << shown;
  EXPECT_LT(shown.size(), payload.size());

  const auto& prompt = first.client->prompts.at(0);
  // The locale Ja shows up as the first rule, ahead of the rules about the content.
  EXPECT_TRUE(
      prompt.starts_with("Task: extract concepts for the knowledge pipeline.\nRules:\n"
                         "- Write all human-facing text in Japanese.\n"));
  EXPECT_NE(prompt.find("- Keep citations short and verbatim.\n\nInput JSON:\n{\n  \"existingConcepts\": [],\n  "
                        "\"pendingAnnotations\": [],\n  \"source\": {"),
            std::string::npos)
      << prompt;
}

}  // namespace
}  // namespace qv::llm
