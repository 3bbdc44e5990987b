/*
 * Drives the OpenAI adapter from two sides: over HTTP against a local fake server, to pin what
 * goes on the wire, and through a scripted client that keeps each request object, to pin prompts,
 * parsing, error mapping, logging and streaming without a network. In both setups answers are
 * queued first and consumed in call order, so the order of the scripted replies must match the
 * order of the provider calls. Expected failures are compared as whole error values where
 * possible, which fixes kind, provider and message together.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/infrastructure/duplicate_judgement.hpp"
#include "llm/infrastructure/openai_api_provider.hpp"
#include "llm/infrastructure/structured_answer_support.hpp"
#include "llm/llm_test_support.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/fake_openai_responses_server.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using test::FakeOpenAiResponsesServer;
namespace oa = openai_api_provider;

// Expected twice in a request: alone as the instructions, and again at the head of the input,
// followed by a blank line. Changing the adapter's wording means changing this copy too, because
// the comparisons are exact.
constexpr std::string_view kSentence =
    "You are quorvellin's structured LLM adapter. Return only JSON that matches the schema exactly.";

// Answers each send_message with the next scripted result and keeps the requests.
class ScriptedOpenAiClient final : public OpenAiApiClient {
 public:
  // The request is stored before the queue is checked, so a call with no answer left still shows
  // up in requests. An empty queue gives an execution_failed error instead of blocking or
  // crashing, which makes an unexpected extra call visible as a failed result. The lock covers
  // both containers, so recording a request and taking its answer form one step.
  OpenAiApiResult<OpenAiApiResponse> send_message(const OpenAiApiRequest& request) const override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (answers.empty()) return std::unexpected(OpenAiApiError::execution_failed("no scripted answer"));
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  // Leaving usage out queues an answer without token counts, so a test that expects usage in the
  // result has to pass it here.
  void answer_text(std::string text, std::optional<LlmUsage> usage = std::nullopt) {
    std::lock_guard lock(mutex_);
    answers.push_back(OpenAiApiResponse{std::move(text), usage});
  }
  void fail(OpenAiApiError error) {
    std::lock_guard lock(mutex_);
    answers.push_back(std::unexpected(std::move(error)));
  }

  // Mutable because send_message is const yet has to record the request and pop an answer. The
  // tests read requests without the lock, which relies on the provider call having returned first.
  mutable std::mutex mutex_;
  mutable std::deque<OpenAiApiResult<OpenAiApiResponse>> answers;
  mutable std::vector<OpenAiApiRequest> requests;
};

// Member order matters: the provider's initializer copies client, so client has to be declared,
// and therefore built, before it. The two nullopt arguments leave model and effort unset, which is
// why requests from this pair carry the default model.
struct Scripted {
  std::shared_ptr<ScriptedOpenAiClient> client = std::make_shared<ScriptedOpenAiClient>();
  OpenAiApiProvider provider{client, std::nullopt, std::nullopt};
};

// The content keeps two leading spaces and a trailing newline on purpose: the prompt test compares
// the full text and so shows that the source is passed on untrimmed.
SummarizeTextRequest summarize_request(std::optional<std::string> title) {
  return SummarizeTextRequest{{"src-1", "note", std::move(title), "  the content\n"}, LlmLocale::Ja};
}

TEST(OpenAiApiProvider, EveryOperationMakesOneStructuredCallAgainstTheResponsesEndpoint) {
  FakeOpenAiResponsesServer fake;
  // The concept has no level field, and the assertions below expect "Idea" for it, so a missing
  // level is filled in rather than rejected. The annotation id is negative to show that ids are
  // read as signed numbers.
  fake.reply_text(R"({"concepts":[{"conceptId":"c1","name":"N","definition":"d","contextDescription":"x",
                     "citations":[{"sourceId":"s","quote":"q"}],"tags":["t"],"surprise":"High"}],
                     "updatedConcepts":[],"links":[],"resolvedAnnotationIds":[-5]})");
  fake.reply_text(R"({"summary":"short","title":null})");
  // The answer text and the tool's arguments are both empty strings and must come back as empty
  // strings, not as errors. The usage 3, 4, 9 is not a sum (3 + 4 is 7), so the check on the
  // response proves that the total is taken from the reply and not computed.
  fake.reply_json(
      200,
      FakeOpenAiResponsesServer::text_answer(
          R"({"answerText":"","referencedConceptIds":["c1"],"requestedTools":[{"toolName":"wiki_search","argumentsJson":""}]})",
          FakeOpenAiResponsesServer::Usage{3, 4, 9}));
  fake.reply_text(
      R"({"judgements":[{"conceptIdA":"a","conceptIdB":"b","isDuplicate":true,"confidence":0.9,"reason":"r"}]})");
  HttpOpenAiApiClientOptions options;
  options.base_url = fake.base_url();
  auto provider = OpenAiApiProvider::new_with_model_and_effort("sk-openai", std::nullopt, std::nullopt, options);
  ASSERT_EQ(provider->provider_kind(), LlmProviderKind::OpenAiApi);

  ExtractConceptsRequest extract;
  extract.source = {"", "note", std::nullopt, "body"};  // a blank source id is still sent
  auto extracted = provider->extract(extract);
  ASSERT_TRUE(extracted) << extracted.error().display();
  ASSERT_EQ(extracted->concepts.size(), 1u);
  EXPECT_EQ(extracted->concepts[0].level, "Idea");
  EXPECT_EQ(extracted->concepts[0].surprise, SurpriseLevel::High);
  EXPECT_EQ(extracted->concepts[0].citations, (std::vector<LlmCitation>{{"s", "q"}}));
  EXPECT_EQ(extracted->resolved_annotation_ids, (std::vector<std::int64_t>{-5}));
  EXPECT_TRUE(extracted->folded_examples.empty());

  auto summary = provider->summarize(summarize_request(std::nullopt));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, (SummarizeTextResponse{"short", std::nullopt}));

  RespondRequest respond;
  respond.query = "what?";
  auto answer = provider->respond(respond);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer,
            (RespondResponse{"", {"c1"}, {{"wiki_search", ""}}, LlmUsage{3, 4, 9}, LlmFinishReason::Completed}));

  // An empty request is not refused here: it still produces a call, which is why four requests are
  // expected below.
  auto judged = provider->judge_duplicates({});
  ASSERT_TRUE(judged) << judged.error().display();
  EXPECT_EQ(judged->judgements, (std::vector<LlmDuplicateJudgement>{{"a", "b", true, 0.9, "r"}}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Listed in the order of the calls above, since request i is compared with schema i.
  const std::vector<json> schemas = {oa::extract_schema(), oa::summarize_schema(), oa::respond_schema(),
                                     duplicate_judgement_schema()};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto body = requests[i].json();
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-openai");
    EXPECT_EQ(body["model"], "gpt-5.4");
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_EQ(body["instructions"], kSentence);
    EXPECT_EQ(body["text"]["format"]["schema"], schemas[i]) << i;
    const auto input = body["input"][0]["content"][0]["text"].get<std::string>();
    // The first three inputs must open with the adapter sentence. The duplicate judgement, at
    // index 3, is left out of this check, although its instructions are still compared above.
    if (i < 3) {
      EXPECT_TRUE(input.starts_with(std::string(kSentence) + "\n\n")) << input;
    }
  }
}

// Whitespace counts as blank: " \n\t" and three spaces are both refused. Validation has to happen
// before the client is used, and in the streaming case before the started event, so both the sink
// and the request list must stay empty at the end.
TEST(OpenAiApiProvider, BlankInputsFailValidationWithoutSendingAnything) {
  Scripted s;
  ExtractConceptsRequest extract;
  extract.source = {"src", "note", std::nullopt, " \n\t"};
  EXPECT_EQ(s.provider.extract(extract).error(), LlmProviderError::validation("source content must not be empty"));
  SummarizeTextRequest summarize;
  summarize.source = extract.source;
  EXPECT_EQ(s.provider.summarize(summarize).error(), LlmProviderError::validation("source content must not be empty"));
  RespondRequest respond;
  respond.query = "   ";
  EXPECT_EQ(s.provider.respond(respond).error(), LlmProviderError::validation("query must not be empty"));
  testing::RecordingStreamSink sink;
  EXPECT_EQ(s.provider.stream_respond(respond, sink).error(), LlmProviderError::validation("query must not be empty"));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(s.client->requests.empty());
}

TEST(OpenAiApiProvider, PromptsStartWithTheAdapterSentenceAndTheSummaryPromptIsPlainText) {
  Scripted s;
  s.client->answer_text(R"({"summary":"x"})");
  s.client->answer_text(R"({"summary":"x","title":"T"})");
  ASSERT_TRUE(s.provider.summarize(summarize_request(std::nullopt)));
  auto titled = s.provider.summarize(summarize_request("My title"));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "T");
  ASSERT_EQ(s.client->requests.size(), 2u);
  // The whole prompt is compared, so spacing and line breaks are part of the contract. A missing
  // title is written as "(untitled)", and the locale Ja of the request turns into the rule to
  // write in Japanese.
  EXPECT_EQ(s.client->requests[0].input,
            std::string(kSentence) +
                "\n\nTask: summarize the source below.\nRules:\n- Write human-facing summary/title text in Japanese.\n"
                "Source ID: src-1\nTitle: (untitled)\nSource Type: note\n\nContent:\n  the content\n");
  EXPECT_NE(s.client->requests[1].input.find("\nTitle: My title\n"), std::string::npos);
  EXPECT_EQ(s.client->requests[0].instructions, kSentence);
  EXPECT_EQ(s.client->requests[0].model, "gpt-5.4");

  ExtractConceptsRequest extract;
  extract.source = {"src", "note", std::nullopt, "body"};
  extract.pending_annotations = {{-5, "c1", "fix"}};
  s.client->answer_text(R"({"concepts":[],"updatedConcepts":[],"links":[],"resolvedAnnotationIds":[]})");
  ASSERT_TRUE(s.provider.extract(extract));
  // Index 2, because the two summaries above used 0 and 1. The reference points into the client's
  // vector, and another call could reallocate it, so no request may be made while prompt is in
  // use.
  const auto& prompt = s.client->requests[2].input;
  EXPECT_TRUE(prompt.starts_with(std::string(kSentence) + "\n\n")) << prompt;
  // Pins the two-space indentation and existingConcepts as the first key, even when that list is
  // empty. The pending annotation's id must reach the model unchanged, since the answer names
  // resolved annotations by the same id.
  EXPECT_NE(prompt.find("\n\nInput JSON:\n{\n  \"existingConcepts\": [],"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("\"annotationId\": -5"), std::string::npos) << prompt;
}

TEST(OpenAiApiProvider, ModelAndEffortGoIntoEveryRequest) {
  auto client = std::make_shared<ScriptedOpenAiClient>();
  client->answer_text(R"({"summary":"x"})");
  OpenAiApiProvider provider(client, "gpt-5.4-mini", "low");
  ASSERT_TRUE(provider.summarize(summarize_request(std::nullopt)));
  EXPECT_EQ(client->requests[0].model, "gpt-5.4-mini");
  EXPECT_EQ(client->requests[0].reasoning_effort, "low");
}

// Whitespace around the value is accepted, but prose, a code fence or a second object after the
// first makes the answer invalid. A default nlohmann parse accepts repeated keys, so the duplicate
// key error needs a check of its own. "[]" is valid JSON of the wrong shape and therefore gets the
// payload mismatch message instead of the invalid JSON one.
TEST(OpenAiApiProvider, AnswerTextIsParsedAsExactlyOneJsonValue) {
  struct Case {
    std::string text;
    std::optional<std::string> error_prefix;
  };
  const std::vector<Case> cases = {
      {" \n {\"summary\":\"s\",\"title\":null}\n\t", std::nullopt},
      {"Here it is: {\"summary\":\"s\"}", "OpenAI API returned invalid JSON: "},
      {"```json\n{\"summary\":\"s\"}\n```", "OpenAI API returned invalid JSON: "},
      {"{\"summary\":\"s\"} {\"summary\":\"t\"}", "OpenAI API returned invalid JSON: "},
      {"{\"summary\":\"s\",\"summary\":\"t\"}", "OpenAI API returned invalid JSON: duplicate key 'summary'"},
      {"[]", "OpenAI API summarize payload mismatch: "},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.client->answer_text(c.text);
    auto summary = s.provider.summarize(summarize_request(std::nullopt));
    if (!c.error_prefix) {
      ASSERT_TRUE(summary) << c.text << ": " << summary.error().display();
      EXPECT_EQ(summary->summary, "s");
      continue;
    }
    ASSERT_FALSE(summary) << c.text;
    EXPECT_EQ(summary.error().kind(), LlmProviderError::Kind::InvalidResponse) << c.text;
    EXPECT_EQ(summary.error().provider(), LlmProviderKind::OpenAiApi) << c.text;
    EXPECT_TRUE(summary.error().message().starts_with(*c.error_prefix)) << summary.error().message();
  }
}

TEST(OpenAiApiProvider, ClientErrorsBecomeThePortsErrorsOfThisProvider) {
  // Three kinds map one to one and keep their message. A transport error has no counterpart of its
  // own: it becomes execution_failed, with the timeout flag appended to the text, so a timeout
  // reads "Timeout was reached; timeout=true".
  const std::vector<std::pair<OpenAiApiError, LlmProviderError>> cases = {
      {OpenAiApiError::authentication_required("bad key"),
       LlmProviderError::authentication_required(LlmProviderKind::OpenAiApi, "bad key")},
      {OpenAiApiError::execution_failed("I can't"),
       LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "I can't")},
      {OpenAiApiError::invalid_response("missing output_text content"),
       LlmProviderError::invalid_response(LlmProviderKind::OpenAiApi, "missing output_text content")},
      {OpenAiApiError::transport({shared::HttpErrorKind::Timeout, "Timeout was reached"}),
       LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "Timeout was reached; timeout=true")},
  };
  for (const auto& [client_error, expected] : cases) {
    Scripted s;
    s.client->fail(client_error);
    RespondRequest respond;
    respond.query = "q";
    EXPECT_EQ(s.provider.respond(respond).error(), expected) << client_error.debug();
  }
}

TEST(OpenAiApiProvider, StructuredCallsAreNumberedAndLoggedWithoutPromptOrAnswer) {
  Scripted s;
  s.client->answer_text("{}");
  s.client->answer_text("not json");
  test::CollectedDiagnostics diagnostics;
  // The prompt has three characters but nine UTF-8 bytes, so prompt_chars=3 in the log proves that
  // characters are counted. The answer "{}" gives text_chars=2 and is accepted, since this level
  // parses JSON without checking the fields of a summary.
  ASSERT_TRUE(s.provider.execute_structured(LlmTask::Summarize, "src-9", "日本語", json::object()));
  ASSERT_FALSE(s.provider.execute_structured(LlmTask::JudgeDuplicates, std::nullopt, "secret prompt", json::object()));
  const auto log = diagnostics.take();
  std::smatch first;
  ASSERT_TRUE(std::regex_search(
      log, first,
      std::regex(
          R"(\[openai-api\] execute_structured start call_id=(\d+) task=Summarize context=src-9 model=gpt-5\.4 prompt_chars=3 thread_id=ThreadId\(\d+\))")))
      << log;
  // The first id is read from the log instead of being assumed, because earlier calls in the same
  // process may have advanced the counter. The second call must then use exactly id + 1.
  const auto id = std::stoull(first[1]);
  EXPECT_NE(
      log.find(fmt::format("execute_structured raw result call_id={} task=Summarize context=src-9 text_chars=2", id)),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("execute_structured start call_id={} task=JudgeDuplicates context=- ", id + 1)),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find(fmt::format("execute_structured parse failed call_id={} task=JudgeDuplicates context=- error=", id + 1)),
      std::string::npos)
      << log;
  // The failed parse is the risky path, because a parser message can quote its input. Neither the
  // prompt nor the raw answer may appear anywhere in the log.
  EXPECT_EQ(log.find("secret prompt"), std::string::npos);
  EXPECT_EQ(log.find("not json"), std::string::npos);
}

TEST(OpenAiApiProvider, StreamingReplaysTheFinishedAnswerAsOneJsonDelta) {
  Scripted s;
  s.client->answer_text(R"({"answerText":"Hi","referencedConceptIds":[],"requestedTools":[]})", LlmUsage{1, 2, 3});
  RespondRequest request;
  request.query = "hello";
  testing::RecordingStreamSink sink;
  // The answer is complete before the first event is sent, so the stream is the fixed sequence
  // started, one delta, finished. The delta carries the whole JSON object, and usage travels with
  // the finished event. The nullopt result means that there is no native session to continue.
  auto streamed = s.provider.stream_respond(request, sink);
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(*streamed, std::nullopt);
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0], LlmStreamEvent(LlmStreamStarted{LlmProviderKind::OpenAiApi, LlmTask::Respond}));
  EXPECT_EQ(sink.events[1],
            LlmStreamEvent(LlmStreamTextDelta{R"({"answerText":"Hi","referencedConceptIds":[],"requestedTools":[]})"}));
  EXPECT_EQ(sink.events[2], LlmStreamEvent(LlmStreamFinished{LlmFinishReason::Completed, LlmUsage{1, 2, 3}}));

  RespondResponse with_tool{"a", {"c1"}, {{"wiki_search", R"({"q":"x"})"}}, std::nullopt, LlmFinishReason::Completed};
  EXPECT_EQ(
      respond_answer_json(with_tool),
      R"({"answerText":"a","referencedConceptIds":["c1"],"requestedTools":[{"argumentsJson":"{\"q\":\"x\"}","toolName":"wiki_search"}]})");
  // The byte 0xff cannot occur in valid UTF-8, and nlohmann refuses to dump such a string by
  // default. The helper must report that as an empty or failed result instead of letting an
  // exception escape.
  EXPECT_FALSE(respond_answer_json(RespondResponse{"\xff", {}, {}, std::nullopt, LlmFinishReason::Completed}));
}

TEST(OpenAiApiProvider, AFailedAnswerStreamsNothingAndASinkFailureEndsTheStream) {
  Scripted failing;
  failing.client->fail(OpenAiApiError::execution_failed("refused"));
  RespondRequest request;
  request.query = "hello";
  testing::RecordingStreamSink sink;
  EXPECT_EQ(failing.provider.stream_respond(request, sink).error(),
            LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "refused"));
  EXPECT_TRUE(sink.events.empty());

  // Each round breaks the stream at a different one of the three events. With fail_from 1, the
  // started event passes, the delta fails and attempts ends at 2, so the finished event was not
  // tried.
  for (std::size_t fail_from : {0u, 1u, 2u}) {
    Scripted s;
    s.client->answer_text(R"({"answerText":"Hi","referencedConceptIds":[],"requestedTools":[]})");
    testing::RecordingStreamSink closing;
    closing.fail_from = fail_from;
    auto streamed = s.provider.stream_respond(request, closing);
    ASSERT_FALSE(streamed) << fail_from;
    EXPECT_EQ(streamed.error().kind(), LlmProviderError::Kind::StreamTransport);
    EXPECT_EQ(closing.attempts, fail_from + 1) << "nothing is sent after the failed event";
  }
}

}  // namespace
}  // namespace qv::llm
