/*
 * Checks how a server-sent event stream becomes typed events, first in the reader alone and then
 * through the whole provider. The reader tests push raw bytes through read_stream and compare the
 * collected events and the final result. The provider tests run against a local fake server: a
 * reply is scripted first, then stream_respond is called, then the returned value is compared with
 * what reached the sink. The fixture's server, clock and sink are shared by the calls within one
 * test, so a test that makes several calls clears the sink where it needs a fresh list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/infrastructure/claude_api_provider.hpp"
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"
#include "llm/llm_test_support.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/stepped_clock.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using test::FakeClaudeMessagesServer;

// Reads a whole stream through the reader, fed one byte at a time so that
// every line is split across chunks.
struct ReadStream {
  // Holds the events accepted before any failure, so a test can check both the error and what was
  // delivered ahead of it.
  std::vector<ClaudeApiStreamEvent> events;
  ClaudeApiResult<void> result;
};
// The optional refuse_event is the zero-based index of the event the callback turns down. With 1,
// the first event is stored, and the second finds events.size() == 1 and gets an error instead of
// being stored.
ReadStream read_stream(const std::string& body, std::optional<std::size_t> refuse_event = std::nullopt) {
  ReadStream out{{}, {}};
  const ClaudeApiStreamCallback callback = [&](ClaudeApiStreamEvent event) -> ClaudeApiResult<void> {
    if (refuse_event && out.events.size() == *refuse_event) {
      return std::unexpected(ClaudeApiError::execution_failed("callback refused"));
    }
    out.events.push_back(std::move(event));
    return {};
  };
  ClaudeSseReader reader(callback);
  for (char c : body) {
    // The view points at the loop's own copy of one character, which is gone on the next pass, so
    // the reader has to keep its own copy of an unfinished line.
    if (auto fed = reader.feed(std::string_view(&c, 1)); !fed) {
      out.result = std::move(fed);
      return out;
    }
  }
  // Reached only when each feed succeeded. This is the step that can notice a stream that stopped
  // too early, since no single byte shows that.
  out.result = reader.finish();
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

TEST(ClaudeSseReader, TurnsFramesIntoEventsAcrossSplitLines) {
  // The answer is split in the middle of a JSON key, so the expected deltas show that text is
  // passed on piece by piece and not parsed or joined by the reader.
  auto read = read_stream(joined(FakeClaudeMessagesServer::streamed_answer({"{\"answer", "Text\":1}"})));
  ASSERT_TRUE(read.result) << read.result.error().debug();
  // Usage arrives in two parts: 12 input and 1 output token at the start, then 40 output tokens
  // with no input count. Two stops follow, one with the stop reason and one with the sentinel for
  // the closing frame.
  const std::vector<ClaudeApiStreamEvent> expected = {
      ClaudeStreamUsage{12u, 1u},         ClaudeStreamTextDelta{"{\"answer"},
      ClaudeStreamTextDelta{"Text\":1}"}, ClaudeStreamUsage{std::nullopt, 40u},
      ClaudeStreamStop{"end_turn"},       ClaudeStreamStop{std::string(kMessageStopSentinel)},
  };
  EXPECT_EQ(read.events, expected);
}

TEST(ClaudeSseReader, IgnoresWhatItDoesNotKnowAndDispatchesByTypeWithoutAnEventLine) {
  // A data line is handled as soon as it ends, without waiting for the blank line. The event name
  // outranks the JSON type, which is why a message_stop payload under content_block_delta gives
  // text. The name also holds for the later data lines of that frame, where empty text and a
  // non-text delta give nothing. The blank line clears the name; otherwise the final message_stop
  // would be read as a delta and the closing sentinel would not appear. Token counts of -3 and 2.5
  // are not whole non-negative numbers, so no usage event comes out.
  const std::string body =
      ": keep-alive comment\r\n"
      "retry: 100\n"
      "id: 7\n"
      "garbage line\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      "data: [DONE]\n"
      "data:   \n"
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"by type\"}}\n"
      "event: content_block_delta\n"
      "data: {\"type\":\"message_stop\",\"delta\":{\"type\":\"text_delta\",\"text\":\"name wins\"}}\n"
      "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}\n"
      "data: {\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n"
      "\n"
      "data: {\"no\":\"type\"}\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":-3,\"output_tokens\":2.5}}}\n"
      "data: {\"type\":\"message_stop\"}\n";
  auto read = read_stream(body);
  ASSERT_TRUE(read.result) << read.result.error().debug();
  const std::vector<ClaudeApiStreamEvent> expected = {
      ClaudeStreamTextDelta{"by type"},
      ClaudeStreamTextDelta{"name wins"},
      ClaudeStreamStop{std::string(kMessageStopSentinel)},
  };
  EXPECT_EQ(read.events, expected);
}

TEST(ClaudeSseReader, ErrorFramesUseTheFirstMessageTheyCarry) {
  // The message is looked up in order: inside the error object, then at the top level, then a
  // fixed text. The second frame has both a type and only an outer message, so it yields "outer"
  // with type "x".
  auto read = read_stream(
      "event: error\ndata: {\"error\":{\"message\":\"overloaded\"},\"message\":\"outer\"}\n\n"
      "event: error\ndata: {\"error\":{\"type\":\"x\"},\"message\":\"outer\"}\n\n"
      "event: error\ndata: {\"error\":{}}\n\n"
      "data: {\"type\":\"message_stop\"}\n");
  // To the reader an error frame is an ordinary event, not a failure: reading goes on to
  // message_stop and succeeds. Turning it into an error is left to the provider.
  ASSERT_TRUE(read.result);
  const std::vector<ClaudeApiStreamEvent> expected = {
      ClaudeStreamErrorFrame{"overloaded"},
      ClaudeStreamErrorFrame{"outer", "x"},
      ClaudeStreamErrorFrame{"Claude API streaming error"},
      ClaudeStreamStop{std::string(kMessageStopSentinel)},
  };
  EXPECT_EQ(read.events, expected);
}

TEST(ClaudeSseReader, FailsOnBadFramesBadTextAMissingStopOrARefusingCallback) {
  // Broken JSON is an invalid response, while the byte 0xff below, which cannot occur in UTF-8,
  // counts as a failure to read the stream. The two kinds must stay distinct.
  auto not_json = read_stream("event: content_block_delta\ndata: {oops\n\n");
  ASSERT_FALSE(not_json.result);
  EXPECT_EQ(not_json.result.error().kind(), ClaudeApiError::Kind::InvalidResponse);
  EXPECT_TRUE(not_json.result.error().detail().starts_with("failed to parse SSE data frame: "));

  auto bad_text = read_stream("data: {\"type\":\"ping\",\"x\":\"\xff\"}\n");
  ASSERT_FALSE(bad_text.result);
  EXPECT_EQ(bad_text.result.error().kind(), ClaudeApiError::Kind::ExecutionFailed);
  EXPECT_TRUE(bad_text.result.error().detail().starts_with("failed to read SSE stream: "));

  // A lone delta with no closing frame: the event is still delivered, and the failure appears only
  // at finish.
  auto unfinished = read_stream(joined({FakeClaudeMessagesServer::text_delta_event("partial")}));
  ASSERT_FALSE(unfinished.result);
  EXPECT_EQ(unfinished.result.error(), ClaudeApiError::execution_failed("stream ended before message_stop"));
  EXPECT_EQ(unfinished.events.size(), 1u);

  // A line that never ends stops the stream at 1 MiB instead of growing without bound.
  const ClaudeApiStreamCallback ignore = [](ClaudeApiStreamEvent) -> ClaudeApiResult<void> { return {}; };
  ClaudeSseReader endless(ignore);
  // Sixteen blocks of 64 KiB make exactly 1 MiB, so with the 6 bytes of "data: " the line is over
  // the limit after the sixteenth. The loop allows seventeen and ends at the first refusal.
  const std::string block(64 * 1024, 'x');
  ClaudeApiResult<void> fed = endless.feed("data: ");
  for (int i = 0; i < 17 && fed; ++i) fed = endless.feed(block);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), ClaudeApiError::execution_failed("failed to read SSE stream: a line exceeds 1 MiB"));

  // The first event of a streamed answer is usage, so index 1 refuses the first text delta. The
  // callback's own error must come back unchanged, without a reader prefix.
  auto refused = read_stream(joined(FakeClaudeMessagesServer::streamed_answer({"a", "b"})), 1);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), ClaudeApiError::execution_failed("callback refused"));
  EXPECT_EQ(refused.events.size(), 1u);
}

// The streaming answer of the provider, against the loopback endpoint.
class ClaudeStreamRespond : public ::testing::Test {
 protected:
  // Builds a new client and provider for each call, while the server and clock stay those of the
  // fixture. Requests and sleeps therefore add up over a test, and the provider must not outlive
  // the fixture because it holds a pointer to the clock.
  ClaudeApiProvider provider() {
    HttpClaudeApiClientOptions options;
    options.base_url = fake.base_url();
    options.clock = &clock;
    return ClaudeApiProvider(std::make_shared<HttpClaudeApiClient>("sk-test", options), std::nullopt);
  }
  static RespondRequest request(std::string query = "what is a concept?") {
    RespondRequest respond;
    respond.query = std::move(query);
    return respond;
  }

  FakeClaudeMessagesServer fake;
  qv::test::SteppedClock clock;
  testing::RecordingStreamSink sink;
};

TEST_F(ClaudeStreamRespond, SendsStartedTheDeltasAndFinishedWithTheUsage) {
  fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":", "\"hi\"}"}));
  auto streamed = provider().stream_respond(request(), sink);
  ASSERT_TRUE(streamed) << streamed.error().display();
  // Success carries an optional session id, and this provider has none to hand back.
  EXPECT_EQ(*streamed, std::nullopt);
  // The later output count of 40 replaces the 1 reported at the start, so the total is 12 + 40 =
  // 52 and not 53.
  const std::vector<LlmStreamEvent> expected = {
      LlmStreamStarted{LlmProviderKind::ClaudeApi, LlmTask::Respond},
      LlmStreamTextDelta{"{\"answerText\":"},
      LlmStreamTextDelta{"\"hi\"}"},
      LlmStreamFinished{LlmFinishReason::Completed, LlmUsage{12, 40, 52}},
  };
  EXPECT_EQ(sink.events, expected);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
  const auto body = requests[0].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["system"], claude_api_system_text());
  // The schema is part of the user message, printed with an indent of two. The JSON library sorts
  // object keys, which puts "additionalProperties" first and makes the text stable enough to
  // search for.
  const auto user_message = body["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(user_message.starts_with("Task: answer the user's question for the dialogue context."));
  EXPECT_NE(
      user_message.find("\n\nReturn only raw JSON that matches this schema exactly:\n{\n  \"additionalProperties\""),
      std::string::npos);
}

TEST_F(ClaudeStreamRespond, ABlankQuerySendsNothing) {
  // Whitespace alone counts as empty, and the check comes before both the started event and the
  // HTTP request.
  auto streamed = provider().stream_respond(request("  \n"), sink);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), LlmProviderError::validation("query must not be empty"));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(fake.request_count(), 0u);
}

// The service ends the stream with an error frame and no closing frame; the
// frame's type says what happened, and the page gets that as a code.
TEST_F(ClaudeStreamRespond, AnErrorFrameMidStreamEndsWithTheCodeOfItsType) {
  using State = LlmProviderError::ServiceState;
  struct Case {
    std::string type;
    State state;
    std::string message;
    std::string code;
  };
  // The frame's type selects the state, and the state selects both the message prefix and the
  // code. A type with no state of its own keeps the bare message and the general code.
  const std::vector<Case> cases = {
      {"overloaded_error", State::Overloaded, "the service is overloaded: Overloaded", "provider.overloaded"},
      {"rate_limit_error", State::RateLimited, "rate limited by the service: Overloaded", "provider.rate_limited"},
      {"api_error", State::Failed, "the service failed: Overloaded", "provider.service_failed"},
      {"invalid_request_error", State::Unstated, "Overloaded", "provider.request_failed"},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    // The delta after the error frame must not reach the sink: the provider stops at the error
    // even though more data is waiting.
    fake.reply_stream(
        {FakeClaudeMessagesServer::text_delta_event("part"),
         FakeClaudeMessagesServer::sse(
             "error",
             nlohmann::json{{"type", "error"}, {"error", {{"type", c.type}, {"message", "Overloaded"}}}}.dump()),
         FakeClaudeMessagesServer::text_delta_event("dropped")});
    auto streamed = provider().stream_respond(request(), sink);
    ASSERT_FALSE(streamed) << c.type;
    EXPECT_EQ(streamed.error(),
              LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, c.message).with_service_state(c.state))
        << c.type;
    // Text already sent stays sent. The error event carries the short code, while the detailed
    // message is only in the returned error.
    const std::vector<LlmStreamEvent> expected = {
        LlmStreamStarted{LlmProviderKind::ClaudeApi, LlmTask::Respond},
        LlmStreamTextDelta{"part"},
        LlmStreamError{c.code},
    };
    EXPECT_EQ(sink.events, expected) << c.type;
  }
}

// The stop reason says whether the streamed text is the whole answer: one cut
// at the length limit or declined by the model is not finished as an answer.
TEST_F(ClaudeStreamRespond, TheStopReasonSaysWhetherTheAnswerIsWhole) {
  using State = LlmProviderError::ServiceState;
  struct Case {
    std::string reason;
    std::optional<State> state;  // none: finished as a whole answer
    std::string code;
  };
  const std::vector<Case> cases = {
      {"end_turn", std::nullopt, ""},
      {"stop_sequence", std::nullopt, ""},
      {"max_tokens", State::AnswerCut, "provider.answer_cut"},
      {"refusal", State::Declined, "provider.declined"},
  };
  for (const auto& c : cases) {
    sink.events.clear();
    // The text is unclosed JSON in all four cases, yet end_turn and stop_sequence succeed. The
    // stop reason alone decides, as the provider does not check the streamed text.
    fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":", "\"hi"}, 12, 40, c.reason));
    auto streamed = provider().stream_respond(request(), sink);
    ASSERT_FALSE(sink.events.empty()) << c.reason;
    if (!c.state) {
      ASSERT_TRUE(streamed) << c.reason << ": " << streamed.error().display();
      EXPECT_TRUE(std::holds_alternative<LlmStreamFinished>(sink.events.back())) << c.reason;
      continue;
    }
    ASSERT_FALSE(streamed) << c.reason;
    EXPECT_EQ(streamed.error().service_state(), *c.state) << c.reason;
    EXPECT_EQ(provider_error_code(streamed.error()), c.code) << c.reason;
    EXPECT_EQ(sink.events.back(), LlmStreamEvent{LlmStreamError{c.code}}) << c.reason;
    // Looks through the whole list, because a finished event anywhere before the error would
    // already have told the page that the answer is complete.
    for (const auto& event : sink.events) {
      EXPECT_FALSE(std::holds_alternative<LlmStreamFinished>(event)) << c.reason;
    }
  }
}

TEST_F(ClaudeStreamRespond, ACutOffOrUnfinishedStreamIsAFailureNotACompleteAnswer) {
  // The connection breaks after two chunks. Two events get out before the break and the error
  // event is the third, so a page that has seen the start also learns of the end.
  FakeClaudeMessagesServer::Reply cut{
      .stream = true, .chunks = FakeClaudeMessagesServer::streamed_answer({"a", "b"}), .cut_after_chunks = 2};
  fake.reply(cut);
  auto cut_off = provider().stream_respond(request(), sink);
  ASSERT_FALSE(cut_off);
  EXPECT_EQ(cut_off.error().kind(), LlmProviderError::Kind::ExecutionFailed);
  EXPECT_TRUE(cut_off.error().message().starts_with("failed to read SSE stream: ")) << cut_off.error().message();
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<LlmStreamError>(sink.events.back()));

  sink.events.clear();
  // A reply without chunks opens normally but holds no frames. The started event waits for the
  // first stream event, so here neither a start nor an error is sent and only the return value
  // reports the failure.
  fake.reply_stream({});
  auto empty = provider().stream_respond(request(), sink);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, "stream ended before message_stop"));
  EXPECT_TRUE(sink.events.empty()) << "a stream that produced no event sends none";
}

TEST_F(ClaudeStreamRespond, RefusalsAndTransportFailuresSendNoEvent) {
  fake.reply_json(401, R"({"error":"invalid x-api-key"})");
  auto refused = provider().stream_respond(request(), sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LlmProviderError::authentication_required(LlmProviderKind::ClaudeApi,
                                                                       R"(HTTP 401: {"error":"invalid x-api-key"})"));
  // HTTP status 529 ends in the same overloaded state as an overloaded_error frame, so callers can
  // treat both alike.
  fake.reply_json(529, "overloaded");
  auto failed = provider().stream_respond(request(), sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi,
                                                               "the service is overloaded: HTTP 529: overloaded")
                                .with_service_state(LlmProviderError::ServiceState::Overloaded));
  EXPECT_TRUE(sink.events.empty());

  // With the server stopped, the next call cannot connect. The list of sleeps below covers all
  // three calls in this test, since they share the clock, and the stepped clock records the waits.
  fake.stop();
  auto unreachable = provider().stream_respond(request(), sink);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), LlmProviderError::Kind::ExecutionFailed);
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}));
  EXPECT_TRUE(sink.events.empty());
}

// A window channel that the page closes after a number of messages.
class ClosingChannel final : public platform::IpcChannel {
 public:
  explicit ClosingChannel(std::size_t open_for) : open_for_(open_for) {}
  shared::Result<void> send(std::string_view message_json) override {
    // The limit counts accepted messages, and a refused one is not recorded. With a limit of 2,
    // the third send and those after it fail.
    if (messages.size() >= open_for_) return std::unexpected(shared::DomainError::infrastructure("channel closed"));
    messages.push_back(json::parse(message_json));
    return {};
  }
  std::vector<json> messages;

 private:
  std::size_t open_for_;
};

TEST_F(ClaudeStreamRespond, AClosedChannelStopsTheProviderWithAStreamTransportError) {
  fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"one", "two", "three"}));
  // Room for two messages: the started event and "one" get through, and "two" is refused. That
  // refusal must surface as a transport error, so it is not mistaken for a failure of the service.
  auto channel = std::make_shared<ClosingChannel>(2);
  IpcLlmStreamChannel sink_over_channel(channel);
  auto streamed = provider().stream_respond(request(), sink_over_channel);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), LlmProviderError::stream_transport("infrastructure error: channel closed"));
  ASSERT_EQ(channel->messages.size(), 2u);
  // Comparing the dumped text is stable because parsing into the JSON type sorts the keys,
  // whatever order the channel wrote them in.
  EXPECT_EQ(channel->messages[0].dump(), R"({"data":{"provider":"claudeApi","task":"respond"},"event":"started"})");
  EXPECT_EQ(channel->messages[1]["data"]["text"], "one");
}

}  // namespace
}  // namespace qv::llm
