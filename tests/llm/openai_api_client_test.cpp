/*
 * Exercises the OpenAI Responses client over loopback HTTP, then its answer and error readers as
 * plain functions on strings. In the client tests a fake server hands out queued replies and
 * records the requests, while a stepped clock passed in through the options records the pauses
 * between attempts; the request count and the list of sleeps together show whether anything was
 * retried. The reader tests are tables of bodies and expected results, and the last one sets the
 * Claude reader beside the OpenAI one, comparing both through the port's error codes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/infrastructure/openai_api_client.hpp"
#include "llm/llm_test_support.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/stepped_clock.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using test::FakeOpenAiResponsesServer;

// The required list is out of alphabetical order, so a client that sorted it would fail the exact
// body comparison in the first test.
OpenAiApiRequest request_with(std::optional<std::string> effort) {
  return OpenAiApiRequest{"gpt-test", "the instructions", "the prompt", std::move(effort),
                          json{{"type", "object"}, {"required", json::array({"b", "a"})}}};
}

// The options hold only the address of the clock, so the clock has to outlive the client built
// from them; the tests declare it first.
HttpOpenAiApiClientOptions options_for(const std::string& base_url, const qv::test::SteppedClock& clock) {
  HttpOpenAiApiClientOptions options;
  options.base_url = base_url;
  options.clock = &clock;
  return options;
}

TEST(OpenAiResponsesClient, SendsOneCompactBearerRequestWithTheStrictSchemaFormatAndReadsTheAnswer) {
  FakeOpenAiResponsesServer fake;
  fake.reply_json(
      200, FakeOpenAiResponsesServer::text_answer(R"({"summary":"s"})", FakeOpenAiResponsesServer::Usage{5, 7, 13}));
  // Answers the second call, the one with an effort: replies are handed out in the order they were
  // queued.
  fake.reply_text("second");
  qv::test::SteppedClock clock;
  const HttpOpenAiApiClient client("sk-test", options_for(fake.base_url(), clock));

  auto answer = client.send_message(request_with(std::nullopt));
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->text, R"({"summary":"s"})");
  // The total is the answer's own, not the sum of the two counts.
  EXPECT_EQ(answer->usage, (LlmUsage{5, 7, 13}));
  ASSERT_TRUE(client.send_message(request_with("high")));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Comparing the whole body as text pins several things at once: object keys come out sorted, as
  // nlohmann's default object type keeps them, no blanks stand between tokens, the array order b,
  // a survives, and without an effort there is no reasoning key. A new field in the request breaks
  // this comparison.
  EXPECT_EQ(requests[0].body,
            R"({"input":[{"content":[{"text":"the prompt","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"the instructions","model":"gpt-test",)"
            R"("text":{"format":{"name":"quorvellin_response","schema":{"required":["b","a"],"type":"object"},)"
            R"("strict":true,"type":"json_schema"}}})");
  EXPECT_EQ(requests[1].json()["reasoning"], json::parse(R"({"effort":"high"})"));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(OpenAiResponsesClient, MapsStatusesOntoErrorsWithoutRetryingOrFollowingRedirects) {
  struct Case {
    int status;
    std::string body;
    OpenAiApiError expected;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  using State = LlmProviderError::ServiceState;
  // The status picks the kind of error, and the body gives the detail. A message in the error
  // envelope is used when it is text, even empty text, as in the first 429. Otherwise the first
  // non-blank line is taken and trimmed: the 302 body gives "moved elsewhere", and the 500 with a
  // null message gives its whole one-line body. The 502 body is all blanks and falls back to a
  // fixed sentence. A retry-after of 7 ends up both in the text and in the error value.
  const std::vector<Case> cases = {
      {401, FakeOpenAiResponsesServer::error_body("Incorrect API key provided"),
       OpenAiApiError::authentication_required("Incorrect API key provided")},
      {403, "<html>\n  <h1>Forbidden</h1>  \n</html>", OpenAiApiError::authentication_required("<html>")},
      {429, R"({"error":{"message":"","type":"rate"}})",
       OpenAiApiError::service(State::RateLimited, "rate limited by the service: ")},
      {429,
       FakeOpenAiResponsesServer::error_body("Rate limit reached"),
       OpenAiApiError::service(State::RateLimited,
                               "rate limited by the service (retry after 7 seconds): Rate limit reached", 7),
       {{"retry-after", "7"}}},
      {500, R"({"error":{"message":null}})",
       OpenAiApiError::service(State::Failed, R"(the service failed: {"error":{"message":null}})")},
      {502, "\n \r\n\t\n", OpenAiApiError::service(State::Failed, "the service failed: OpenAI API request failed.")},
      {503, FakeOpenAiResponsesServer::error_body("The engine is currently overloaded"),
       OpenAiApiError::service(State::Failed, "the service failed: The engine is currently overloaded")},
      {400, FakeOpenAiResponsesServer::error_body("bad schema"), OpenAiApiError::execution_failed("bad schema")},
      {302, "\r\n  moved elsewhere \r\nsecond", OpenAiApiError::execution_failed("moved elsewhere")},
  };
  for (const auto& c : cases) {
    // A new server and clock for each case keep the expected count at 1; on a shared server the
    // counts would add up from case to case.
    FakeOpenAiResponsesServer fake;
    fake.reply(FakeOpenAiResponsesServer::Reply{.status = c.status, .body = c.body, .headers = c.headers});
    qv::test::SteppedClock clock;
    const HttpOpenAiApiClient client("sk-test", options_for(fake.base_url(), clock));
    auto answer = client.send_message(request_with(std::nullopt));
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), c.expected) << c.status << " " << answer.error().debug();
    EXPECT_EQ(fake.request_count(), 1u) << c.status;
    EXPECT_TRUE(clock.sleeps().empty()) << c.status;
  }
}

TEST(OpenAiResponsesClient, RetriesARefusedConnectionTwiceThenReportsTheTransportFailure) {
  std::string unused_address;
  {
    // Starting a server and letting it go out of scope yields a loopback address whose port nobody
    // listens on any more, so a connection there is refused instead of left waiting.
    test::LoopbackHttpServer closed;
    closed.start();
    unused_address = closed.base_url();
  }
  qv::test::SteppedClock clock;
  const HttpOpenAiApiClient client("sk-test", options_for(unused_address, clock));
  auto answer = client.send_message(request_with(std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), OpenAiApiError::Kind::Transport);
  ASSERT_TRUE(answer.error().failure());
  EXPECT_EQ(answer.error().failure()->kind, shared::HttpErrorKind::Connect);
  EXPECT_NE(answer.error().detail().find("connect=true"), std::string::npos) << answer.error().detail();
  // Two pauses mean three attempts: one at once, one after 500 ms and one after a further 1500 ms.
  // A refused connection never carried the request, so repeating it cannot make the service do the
  // work twice.
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}));
  // The port sees a transport failure as a failed execution of this provider.
  const auto port_error = answer.error().to_provider_error();
  EXPECT_EQ(port_error.kind(), LlmProviderError::Kind::ExecutionFailed);
  EXPECT_EQ(port_error.provider(), LlmProviderKind::OpenAiApi);
  EXPECT_EQ(port_error.message(), answer.error().detail());
}

// A request that went out may be at work at the service: a time-out then is
// reported, never answered with a second (billed) request.
TEST(OpenAiResponsesClient, ATimeOutAfterTheRequestWentOutIsNotSentAgain) {
  FakeOpenAiResponsesServer slow;
  // The answer is held back 800 ms, past the second limit of 300 ms set below but within the first
  // of 1000 ms, so it is the second that runs out.
  slow.reply_text("late", std::chrono::milliseconds(800));
  // Lies ready for a retry that must not come: if one were made, this reply would turn the failure
  // into a success and the count into 2.
  slow.reply_text("second");
  qv::test::SteppedClock clock;
  auto options = options_for(slow.base_url(), clock);
  options.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(300)};
  auto failed = HttpOpenAiApiClient("sk-test", options).send_message(request_with(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OpenAiApiError::Kind::Transport);
  EXPECT_NE(failed.error().detail().find("timeout=true"), std::string::npos) << failed.error().detail();
  EXPECT_EQ(slow.request_count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(OpenAiResponsesClient, ABodyCutOffAfterTheAnswerBeganIsATransportFailureWithoutRetry) {
  FakeOpenAiResponsesServer fake;
  // The server breaks off after 10 bytes of a good answer. Those bytes show that the request had
  // arrived, so this case goes the way of the time-out above and not that of the refused
  // connection.
  fake.reply(
      FakeOpenAiResponsesServer::Reply{.body = FakeOpenAiResponsesServer::text_answer("x"), .cut_after_bytes = 10});
  fake.reply_text("never asked for");
  qv::test::SteppedClock clock;
  auto answer =
      HttpOpenAiApiClient("sk-test", options_for(fake.base_url(), clock)).send_message(request_with(std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), OpenAiApiError::Kind::Transport);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(OpenAiResponsesClient, OtherTransportFailuresAreNotRetriedAndNeverShowTheKey) {
  qv::test::SteppedClock clock;
  // An ftp address also ends as a Transport error, but without the pauses a refused connection
  // gets: being of that kind is not enough to be retried.
  auto refused_scheme =
      HttpOpenAiApiClient("sk-test", options_for("ftp://127.0.0.1", clock)).send_message(request_with(std::nullopt));
  ASSERT_FALSE(refused_scheme);
  EXPECT_EQ(refused_scheme.error().kind(), OpenAiApiError::Kind::Transport);

  FakeOpenAiResponsesServer fake;
  // A control character is not allowed in a header value, so the call fails before anything is
  // sent, as the request count of 0 confirms. The hex escape ends at the s, which is no hex digit;
  // a key part starting with a letter from a to f would be drawn into the escape.
  auto bad_key = HttpOpenAiApiClient("sk-\x01secret", options_for(fake.base_url(), clock))
                     .send_message(request_with(std::nullopt));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), OpenAiApiError::Kind::Transport);
  EXPECT_EQ(bad_key.error().detail().find("secret"), std::string::npos) << "the key must not appear in the detail";
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(OpenAiResponsesAnswer, GathersOutputTextOfMessagesAndStopsAtARefusal) {
  using F = FakeOpenAiResponsesServer;
  struct Case {
    std::string name;
    std::string body;
    // Holds either outcome, so one table can carry good answers and errors; the loop chooses its
    // checks by which of the two is there.
    OpenAiApiResult<OpenAiApiResponse> expected;
  };
  const auto text_of = [](std::string text, std::optional<LlmUsage> usage) {
    return OpenAiApiResult<OpenAiApiResponse>(OpenAiApiResponse{std::move(text), usage});
  };
  const auto failure = [](OpenAiApiError error) { return OpenAiApiResult<OpenAiApiResponse>(std::unexpected(error)); };
  // Shared by the cases whose body is well formed but holds no text that counts as an answer.
  const auto missing = failure(OpenAiApiError::invalid_response("missing output_text content"));
  // Texts are joined with no separator, and blanks are dropped only when they make up a whole
  // entry. Usage may also be a plain array in the order input, output, total, so [1,2,4] has a
  // total of 4. The count 4294967296 is one more than the largest u32; as the output list of that
  // case is empty too, its error shows that the shape of the body is checked before text is looked
  // for.
  const std::vector<Case> cases = {
      {"reasoning without content, then a message", F::text_answer("{}"), text_of("{}", LlmUsage{21, 8, 29})},
      {"two entries run together, blanks kept",
       F::answer(json::array({F::message(json::array({F::output_text("{\"a\": "), F::output_text("1}")}))}),
                 std::nullopt),
       text_of("{\"a\": 1}", std::nullopt)},
      {"texts of two messages in order",
       F::answer(json::array({F::message(json::array({F::output_text("A")})), F::reasoning(),
                              F::message(json::array({F::output_text("B")}))}),
                 std::nullopt),
       text_of("AB", std::nullopt)},
      {"a commentary message before the final answer is not part of it",
       F::answer(json::array({[] {
                                // Only the phase sets this message apart from the final one. If it
                                // were ignored, the commentary would be put in front of the JSON
                                // and the joined text could no longer be parsed.
                                auto commentary = F::message(json::array({F::output_text("Let me check. ")}));
                                commentary["phase"] = "commentary";
                                return commentary;
                              }(),
                              [] {
                                auto answer = F::message(json::array({F::output_text("{\"a\": 1}")}));
                                answer["phase"] = "final_answer";
                                return answer;
                              }()}),
                 std::nullopt),
       text_of("{\"a\": 1}", std::nullopt)},
      {"a blank entry is skipped",
       F::answer(json::array({F::message(json::array({F::output_text(" \n"), F::output_text("x")}))}), std::nullopt),
       text_of("x", std::nullopt)},
      {"only a blank entry", F::answer(json::array({F::message(json::array({F::output_text("  ")}))})), missing},
      {"text outside a message item is not the answer",
       F::answer(json::array({json{{"type", "other"}, {"content", json::array({F::output_text("x")})}}})), missing},
      {"no output items", F::answer(json::array()), missing},
      {"a refusal after text discards the text",
       F::answer(json::array({F::message(json::array({F::output_text("x"), F::refusal(" I can't help. ")}))})),
       failure(
           OpenAiApiError::service(LlmProviderError::ServiceState::Declined, "the model declined:  I can't help. "))},
      {"a blank refusal is ignored",
       F::answer(json::array({F::message(json::array({F::refusal("  "), F::output_text("x")}))}), std::nullopt),
       text_of("x", std::nullopt)},
      {"null usage", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}],"usage":null})",
       text_of("x", std::nullopt)},
      {"usage as three counts in order",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}],"usage":[1,2,4]})",
       text_of("x", LlmUsage{1, 2, 4})},
      {"usage without total_tokens",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]}],)"
       R"("usage":{"input_tokens":1,"output_tokens":2}})",
       failure(OpenAiApiError::invalid_response("missing field `total_tokens`"))},
      {"usage count beyond 32 bits",
       R"({"output":[],"usage":{"input_tokens":1,"output_tokens":2,"total_tokens":4294967296}})",
       failure(OpenAiApiError::invalid_response("invalid type: number `4294967296`, expected u32"))},
      {"no output", R"({"usage":null})", failure(OpenAiApiError::invalid_response("missing field `output`"))},
      {"an item that is not an object", R"({"output":["x"]})",
       failure(OpenAiApiError::invalid_response("invalid type: string \"x\", expected struct OpenAiResponseItem"))},
      {"a content entry without type", R"({"output":[{"type":"message","content":[{"text":"x"}]}]})",
       failure(OpenAiApiError::invalid_response("missing field `type`"))},
      {"not an object", "[]",
       failure(OpenAiApiError::invalid_response("invalid type: sequence, expected struct OpenAiResponsesApiResponse"))},
  };
  for (const auto& c : cases) {
    auto read = read_openai_responses_answer(c.body);
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().debug();
      EXPECT_EQ(read->text, c.expected->text) << c.name;
      EXPECT_EQ(read->usage, c.expected->usage) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.expected.error()) << c.name << ": " << read.error().debug();
    }
  }
  // Trailing text after the body and a repeated key are not a readable answer.
  for (const std::string& body : {F::text_answer("x") + " x", std::string(R"({"output":[],"output":[]})")}) {
    auto read = read_openai_responses_answer(body);
    ASSERT_FALSE(read) << body;
    // Only the kind is pinned here, not the wording, unlike in the table above.
    EXPECT_EQ(read.error().kind(), OpenAiApiError::Kind::InvalidResponse);
  }
}

TEST(OpenAiErrorDetail, TakesTheEnvelopeMessageElseTheFirstNonBlankLine) {
  // An envelope message is handed on as written, outer spaces included, while the fallback line is
  // trimmed. A message of 5, or an error that is itself a string, is not taken as an envelope, so
  // the raw line is shown. A repeated error key also gives the raw line instead of a choice
  // between a and b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"message":"  keep spaces "}})", "  keep spaces "},
      {R"({"error":{"message":""}})", ""},
      {R"({"error":{"code":"x"}})", R"({"error":{"code":"x"}})"},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {" {\"error\":\"text\"}\n", R"({"error":"text"})"},
      {R"({"error":{"message":"a"},"error":{"message":"b"}})", R"({"error":{"message":"a"},"error":{"message":"b"}})"},
      {"\r\n\n  Bad gateway \r\nmore", "Bad gateway"},
      {"", "OpenAI API request failed."},
      {" \n\t\r\n", "OpenAI API request failed."},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(sanitize_error_detail(body), expected) << body;
}

// What the service says became of an answer, in each reader: a cut answer, a
// declined one and a failed one are each their own failure (a shorter input may
// pass a cut), never an invalid answer; text that came with them is no answer.
TEST(ModelAnswerReaders, SayWhetherTheServiceCutDeclinedOrFailedTheAnswer) {
  struct Case {
    std::string name;
    bool claude;
    std::string body;
    std::string expected;  // the answer's text, or "code:" and the port's error code
  };
  // Text that breaks off inside a JSON object. It is returned for end_turn and withheld for
  // max_tokens, so the reader goes by the stop reason and does not judge whether the text is
  // complete.
  const std::string claude_text = R"("content":[{"type":"text","text":"{\"a\": "}])";
  const std::string openai_text = R"("output":[{"type":"message","content":[{"type":"output_text","text":"{}"}]}])";
  // In the OpenAI cases the status is not the whole story. Incomplete means a cut with
  // max_output_tokens or with no details, but declined with content_filter. A refusal part means
  // declined even under completed. Failed is split by the error code: rate_limit_exceeded becomes
  // rate_limited, and server_error becomes service_failed.
  const std::vector<Case> cases = {
      {"claude: an answer that ended on its own", true, "{" + claude_text + R"(,"stop_reason":"end_turn"})",
       "{\"a\": "},
      {"claude: cut at max_tokens", true, "{" + claude_text + R"(,"stop_reason":"max_tokens"})",
       "code:provider.answer_cut"},
      {"claude: a refusal", true, R"({"content":[],"stop_reason":"refusal"})", "code:provider.declined"},
      {"claude: no text and no stop reason", true, R"({"content":[]})", "code:provider.invalid_response"},
      {"openai: completed", false, "{" + openai_text + R"(,"status":"completed"})", "{}"},
      {"openai: incomplete at the output limit", false,
       "{" + openai_text + R"(,"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})",
       "code:provider.answer_cut"},
      {"openai: incomplete without details", false, R"({"output":[],"status":"incomplete"})",
       "code:provider.answer_cut"},
      {"openai: stopped by the content filter", false,
       R"({"output":[],"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       "code:provider.declined"},
      {"openai: a refusal part", false,
       R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"I can't help with that."}]}],)"
       R"("status":"completed"})",
       "code:provider.declined"},
      {"openai: failed", false,
       R"({"output":[],"status":"failed","error":{"code":"server_error","message":"The model failed."}})",
       "code:provider.service_failed"},
      {"openai: failed at the rate limit", false,
       R"({"output":[],"status":"failed","error":{"code":"rate_limit_exceeded","message":"Slow down."}})",
       "code:provider.rate_limited"},
      {"openai: no text", false, R"({"output":[],"status":"completed"})", "code:provider.invalid_response"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.claude) {
      auto read = read_claude_message_response(c.body);
      // Folds both outcomes into one string so that a single comparison covers them. The two
      // readers have different error types, so each error is first turned into the port's, where
      // the codes are common to both.
      got = read ? read->text : "code:" + provider_error_code(read.error().to_provider_error());
    } else {
      auto read = read_openai_responses_answer(c.body);
      got = read ? read->text : "code:" + provider_error_code(read.error().to_provider_error());
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::llm
