/*
 * Runs the HTTP client for the Claude messages endpoint against a fake server on the loopback
 * address. It checks what goes over the wire, how replies and transport failures become answers or
 * errors, and how often a request is sent. A typical test queues the fake's replies first, builds
 * a client from its address and a stepped clock, sends one request, then reads back what the fake
 * recorded and which sleeps were asked of the clock. The last two tests use no server and call the
 * body reader and the text helpers directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/llm_test_support.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/stepped_clock.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using test::FakeClaudeMessagesServer;

// The three values are the model, the system text and the user text, in that order, as the body
// expected in the first test shows.
const ClaudeApiRequest kRequest{"claude-test", "system text", "user text"};

// The options keep only a pointer to the clock, so the clock must outlive the client built from
// them. Time limits stay at their defaults unless a test sets them afterwards.
HttpClaudeApiClientOptions options_for(const std::string& base_url, const qv::test::SteppedClock& clock) {
  HttpClaudeApiClientOptions options;
  options.base_url = base_url;
  options.clock = &clock;
  return options;
}

TEST(ClaudeMessagesClient, SendsOneCompactRequestWithTheKeyHeadersAndReadsTheAnswer) {
  FakeClaudeMessagesServer fake;
  fake.reply_json(200, FakeClaudeMessagesServer::text_answer("answer text", std::pair{12, 34}));
  qv::test::SteppedClock clock;
  const HttpClaudeApiClient client("sk-test", options_for(fake.base_url(), clock));

  auto answer = client.send_message(kRequest);
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->text, "answer text");
  // The reply gives only 12 input and 34 output tokens; the total of 46 is the client's own sum.
  EXPECT_EQ(answer->usage, (LlmUsage{12, 34, 46}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The body is compared as text, not as parsed JSON, so this also pins the sorted keys and the
  // absence of spaces. A new request field has to be added here at its place in the alphabet.
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":4096,"messages":[{"content":"user text","role":"user"}],"model":"claude-test","system":"system text"})");
}

TEST(ClaudeMessagesClient, MapsStatusesOntoErrorsWithoutRetryingOrFollowingRedirects) {
  struct Case {
    int status;
    std::string body;
    ClaudeApiError expected;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  using State = LlmProviderError::ServiceState;
  // A body is trimmed and put behind the status, and a blank one leaves the status alone: 500 with
  // three spaces gives `HTTP 500`. 401 and 403 ask for authentication, 429 and 529 have states of
  // their own, and 302 is reported as a plain failure instead of being followed. A retry-after of
  // `20` becomes 20 seconds both in the text and as a number, while `soon` is no number and leaves
  // the delay out of both.
  const std::vector<Case> cases = {
      {401, " {\"error\":\"bad key\"} \n", ClaudeApiError::authentication_required(R"(HTTP 401: {"error":"bad key"})")},
      {403, "", ClaudeApiError::authentication_required("HTTP 403")},
      {500, "   ", ClaudeApiError::service(State::Failed, "the service failed: HTTP 500")},
      {503, "", ClaudeApiError::service(State::Failed, "the service failed: HTTP 503")},
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ClaudeApiError::service(
           State::Overloaded,
           R"(the service is overloaded: HTTP 529: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")},
      {429,
       "slow down\n",
       ClaudeApiError::service(State::RateLimited,
                               "rate limited by the service (retry after 20 seconds): HTTP 429: slow down", 20),
       {{"retry-after", "20"}}},
      {429,
       "",
       ClaudeApiError::service(State::RateLimited, "rate limited by the service: HTTP 429"),
       {{"retry-after", "soon"}}},
      {302, "moved", ClaudeApiError::execution_failed("HTTP 302: moved")},
  };
  for (const auto& c : cases) {
    // A new server and clock for each case keep the request count and the sleeps below from adding
    // up across cases.
    FakeClaudeMessagesServer fake;
    FakeClaudeMessagesServer::Reply reply{.status = c.status, .body = c.body, .headers = c.headers};
    fake.reply(reply);
    qv::test::SteppedClock clock;
    const HttpClaudeApiClient client("sk-test", options_for(fake.base_url(), clock));
    auto answer = client.send_message(kRequest);
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), c.expected) << c.status;
    EXPECT_EQ(fake.request_count(), 1u) << c.status;
    // Even the 429 that names a delay of 20 seconds leads to no sleep: the delay is handed to the
    // caller in the error, and waiting is the caller's decision.
    EXPECT_TRUE(clock.sleeps().empty()) << c.status;
  }
}

TEST(ClaudeMessagesClient, RetriesARefusedConnectionTwiceWithGrowingDelays) {
  std::string unused_address;
  {
    // The server is started only to obtain a port and is gone at the end of the block, so nothing
    // listens at the address when the client connects.
    test::LoopbackHttpServer closed;
    closed.start();
    unused_address = closed.base_url();
  }
  qv::test::SteppedClock clock;
  const HttpClaudeApiClient client("sk-test", options_for(unused_address, clock));
  auto answer = client.send_message(kRequest);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ClaudeApiError::Kind::ExecutionFailed);
  EXPECT_NE(answer.error().detail().find("connect=true"), std::string::npos) << answer.error().detail();
  // Two sleeps mean three attempts: one at once, one after 500 ms and a last one after a further
  // 1500 ms. The error of the last attempt is what the caller gets.
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}));
}

// Once the request went out the service may be at work on it, so a time-out
// then is never answered with a second (billed) request; and a one-shot answer
// gets far longer than a stream's head, as a model at a high effort needs.
TEST(ClaudeMessagesClient, AOneShotAnswerIsSentOnceAndMayArriveLongAfterTheHeadLimit) {
  FakeClaudeMessagesServer slow;
  slow.reply(FakeClaudeMessagesServer::Reply{.body = FakeClaudeMessagesServer::text_answer("late"),
                                             .delay = std::chrono::milliseconds(800)});
  // A second reply stands ready, so a repeated request would show up as the text `second` and a
  // count of two.
  slow.reply_json(200, FakeClaudeMessagesServer::text_answer("second"));
  qv::test::SteppedClock clock;
  auto options = options_for(slow.base_url(), clock);
  // The second value is the head limit. The reply comes after 800 ms, well past these 300 ms, and
  // is still accepted, so the head limit does not apply to a one-shot answer.
  options.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(300)};
  auto answer = HttpClaudeApiClient("sk-test", options).send_message(kRequest);
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->text, "late");
  EXPECT_EQ(slow.request_count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());

  FakeClaudeMessagesServer slower;
  slower.reply(FakeClaudeMessagesServer::Reply{.body = FakeClaudeMessagesServer::text_answer("too late"),
                                               .delay = std::chrono::milliseconds(800)});
  slower.reply_json(200, FakeClaudeMessagesServer::text_answer("second"));
  options.base_url = slower.base_url();
  // The head limit was already 300 ms in the first half, so this total is the only limit that
  // changed. The same 800 ms delay now ends in a time-out, and the reply queued second must stay
  // unused.
  options.one_shot_total = std::chrono::milliseconds(300);
  auto cut = HttpClaudeApiClient("sk-test", options).send_message(kRequest);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().detail().find("timeout=true"), std::string::npos) << cut.error().detail();
  EXPECT_EQ(slower.request_count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A streamed answer takes as long as the model writes: the head limit bounds
// the wait for the head only, so an answer still arriving after it is kept
// whole; a stream that goes quiet for longer than the idle limit is given up.
TEST(ClaudeMessagesClient, AStreamOutlivesTheHeadLimitWhileItMovesAndEndsWhenItGoesQuiet) {
  qv::test::SteppedClock clock;
  FakeClaudeMessagesServer fake;
  // The 250 ms between chunks stay below both the head limit of 600 ms and the idle limit of 1 s,
  // while the six pieces together take longer than the head limit. A limit on the whole stream
  // would cut the text short.
  fake.reply(FakeClaudeMessagesServer::Reply{
      .stream = true,
      .chunks = FakeClaudeMessagesServer::streamed_answer({"a", "b", "c", "d", "e", "f"}),
      .chunk_delay = std::chrono::milliseconds(250)});
  auto options = options_for(fake.base_url(), clock);
  options.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(600)};
  options.stream_idle = std::chrono::seconds(1);
  const HttpClaudeApiClient client("sk-test", options);
  std::string text;
  // The callback's result decides whether the stream goes on, and the empty return is success.
  // Events other than text deltas are let through unread, so `text` holds the answer's pieces in
  // the order they arrived.
  auto streamed = client.send_message_stream(kRequest, [&](ClaudeApiStreamEvent event) -> ClaudeApiResult<void> {
    if (const auto* delta = std::get_if<ClaudeStreamTextDelta>(&event)) text += delta->text;
    return {};
  });
  ASSERT_TRUE(streamed) << streamed.error().debug();
  EXPECT_EQ(text, "abcdef");

  // The head and then nothing for longer than the idle limit.
  FakeClaudeMessagesServer quiet;
  // A gap of 2500 ms is longer than the idle limit of 1 s. The message checked below names that
  // limit, which tells this end apart from a head that came too late.
  quiet.reply(FakeClaudeMessagesServer::Reply{.stream = true,
                                              .chunks = FakeClaudeMessagesServer::streamed_answer({"a"}),
                                              .chunk_delay = std::chrono::milliseconds(2500)});
  options.base_url = quiet.base_url();
  const HttpClaudeApiClient quiet_client("sk-test", options);
  auto cut = quiet_client.send_message_stream(kRequest, [](ClaudeApiStreamEvent) { return ClaudeApiResult<void>(); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(quiet.request_count(), 1u);
  EXPECT_NE(cut.error().detail().find("made no progress for 1 seconds"), std::string::npos) << cut.error().detail();
}

TEST(ClaudeMessagesClient, OtherTransportFailuresAreNotRetried) {
  qv::test::SteppedClock clock;
  // Only a refused connection is tried again. An address with a scheme the client does not speak
  // fails in another way, so the clock must see no sleep.
  const HttpClaudeApiClient refused_scheme("sk-test", options_for("ftp://127.0.0.1", clock));
  auto answer = refused_scheme.send_message(kRequest);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), ClaudeApiError::Kind::ExecutionFailed);
  EXPECT_TRUE(clock.sleeps().empty());

  FakeClaudeMessagesServer fake;
  // The hex escape stops at `t`, which is no hex digit, so the key is `sk-`, the byte 1 and
  // `test`. A control byte cannot stand in a header value, and the request fails before it reaches
  // the server. The detail is searched for the key's tail, so quoting even that part of the key
  // fails the test.
  const HttpClaudeApiClient bad_key("sk-\x01test", options_for(fake.base_url(), clock));
  auto refused = bad_key.send_message(kRequest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClaudeApiError::Kind::ExecutionFailed);
  EXPECT_EQ(refused.error().detail().find("test"), std::string::npos) << "the key must not appear in the detail";
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ClaudeMessageResponse, TakesTheFirstTextBlockAndReadsUsageStrictly) {
  // A case with `text` set expects a successful read and compares the usage too; without it only
  // `error` counts.
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::optional<LlmUsage> usage;
    std::string error;
  };
  // The first text block wins even when it is empty, and blocks of other types are passed over.
  // Usage may be absent or null, but an object with only one of the two counts is refused. The
  // total stops at the 32-bit maximum: 4294967295 + 1 stays 4294967295. A well-formed answer
  // without a text block has its own message; a wrong type, a repeated key or text after the JSON
  // is a decoding error.
  const std::vector<Case> cases = {
      {R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"first"},{"type":"text","text":"second"}]})",
       "first", std::nullopt, ""},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":"second"}],"usage":null})", "", std::nullopt, ""},
      {R"({"content":[{"type":"text","text":"t"}],"usage":{"input_tokens":4294967295,"output_tokens":1}})", "t",
       LlmUsage{4294967295u, 1, 4294967295u}, ""},
      {R"({"content":[{"type":"tool_use","id":"x"}]})", std::nullopt, std::nullopt, "missing text content block"},
      {R"({"id":"msg"})", std::nullopt, std::nullopt, "error decoding response body"},
      {R"({"content":[{"type":"text","text":"t"}],"usage":{"input_tokens":1}})", std::nullopt, std::nullopt,
       "error decoding response body"},
      {R"({"content":[{"type":7,"text":"t"}]})", std::nullopt, std::nullopt, "error decoding response body"},
      {R"({"content":[{"text":"t"}]})", std::nullopt, std::nullopt, "error decoding response body"},
      {R"({"content":[],"content":[{"type":"text","text":"t"}]})", std::nullopt, std::nullopt,
       "error decoding response body"},
      {R"({"content":[{"type":"text","text":"t"}]} trailing)", std::nullopt, std::nullopt,
       "error decoding response body"},
  };
  for (const auto& c : cases) {
    auto read = read_claude_message_response(c.body);
    if (c.text) {
      ASSERT_TRUE(read) << c.body;
      EXPECT_EQ(read->text, *c.text);
      EXPECT_EQ(read->usage, c.usage) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), ClaudeApiError::invalid_response(c.error)) << c.body;
    }
  }
}

TEST(ClaudeApiHelpers, NormalizeBodiesDescribeFailuresAndReadPartialUsage) {
  EXPECT_EQ(normalize_error_body(" \n", 503), "HTTP 503");
  EXPECT_EQ(normalize_error_body("  oops \n", 400), "HTTP 400: oops");
  // Only connection failures and time-outs get a mark behind the message; other failures keep the
  // message alone. The client tests above search for these marks.
  EXPECT_EQ(describe_http_error({shared::HttpErrorKind::Connect, "Couldn't connect to server"}),
            "Couldn't connect to server; connect=true");
  EXPECT_EQ(describe_http_error({shared::HttpErrorKind::Timeout, "Timeout was reached"}),
            "Timeout was reached; timeout=true");
  EXPECT_EQ(describe_http_error({shared::HttpErrorKind::Other, "SSL peer certificate"}), "SSL peer certificate");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");

  // Unlike the usage of a whole answer, partial usage never fails and reads each count by itself.
  // 5000000000 is cut to the 32-bit maximum, while a negative, fractional or quoted number leaves
  // its own count unset. A value that is no object gives an empty usage.
  EXPECT_EQ(extract_partial_usage(json::parse(R"({"input_tokens":5000000000,"output_tokens":-1})")),
            (ClaudeStreamUsage{4294967295u, std::nullopt}));
  EXPECT_EQ(extract_partial_usage(json::parse(R"({"input_tokens":1.5,"output_tokens":"3"})")), (ClaudeStreamUsage{}));
  EXPECT_EQ(extract_partial_usage(json::parse(R"([1,2])")), (ClaudeStreamUsage{}));
  EXPECT_EQ(extract_partial_usage(json::parse(R"({"output_tokens":40})")), (ClaudeStreamUsage{std::nullopt, 40u}));
}

}  // namespace
}  // namespace qv::llm
