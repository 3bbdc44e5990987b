/*
 * Checks how a streamed model answer becomes the output of a dialogue turn. A scripted provider
 * plays events into the runtime, which gathers the text, parses it as a payload and returns an
 * answer or a domain error, while a recording sink shows which events got through to the window.
 * The other tests call the payload parser, the cleaning of mentioned ids and the mapping of errors
 * to codes directly, without a runtime.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialogue/commands/dialogue_runtime.hpp"
#include "dialogue/commands/submit_query.hpp"

namespace qv::dialogue {
namespace {

using llm::LlmProviderKind;

class RecordingSink final : public llm::LlmStreamEventSink {
 public:
  // Accepts whatever it is sent, so an event missing from `events` was held back before it got
  // here and not refused by the sink.
  llm::LlmResult<void> send(llm::LlmStreamEvent event) override {
    events.push_back(std::move(event));
    return {};
  }
  std::vector<llm::LlmStreamEvent> events;
};

// Streams a scripted list of events, then returns the session id or an error.
class ScriptedStreamingProvider final : public llm::LlmStreamingResponder {
 public:
  explicit ScriptedStreamingProvider(LlmProviderKind kind) : kind_(kind) {}
  // Read again on each call, so a test can change the script between two turns as long as it kept
  // a pointer to the provider.
  std::vector<llm::LlmStreamEvent> events;
  std::optional<std::string> session_id;
  std::optional<llm::LlmProviderError> error;

  LlmProviderKind provider_kind() const override { return kind_; }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override { return unused(); }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override { return unused(); }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest&) override { return unused(); }
  llm::LlmResult<std::optional<std::string>> stream_respond(const llm::RespondRequest&,
                                                            llm::LlmStreamEventSink& sink) override {
    for (const auto& event : events) QV_TRY(sink.send(event));
    // Checked after the events are sent, so one script can stream error events and then fail the
    // call as well. An error takes precedence over a session id.
    if (error) return std::unexpected(*error);
    return session_id;
  }

 private:
  // Answers the calls that do not stream with an error, so a runtime that took one of them would
  // fail its turn instead of passing unnoticed.
  std::unexpected<llm::LlmProviderError> unused() const {
    return std::unexpected(llm::LlmProviderError::unavailable(kind_, "unused"));
  }
  LlmProviderKind kind_;
};

TEST(RespondPayload, FencesAreRemovedAndEveryFieldIsChecked) {
  const std::string ok = R"({"answerText":"hi","referencedConceptIds":["a"],"requestedTools":[]})";
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The fenced texts cover a fence with a language tag, one without a tag and with spaces around
  // it, and one that is opened but not closed. An unknown key is accepted, while a missing field
  // and a field of the wrong type give the same message.
  const std::vector<Case> cases = {
      {ok, ""},
      {"```json\n" + ok + "\n```", ""},
      {"  ```\n" + ok + "```  ", ""},
      {"```json\n" + ok, ""},
      {R"({"answerText":"hi","referencedConceptIds":[],"requestedTools":[],"extra":1})", ""},
      {"not json", "failed to parse respond stream payload: "},
      // A repeated key would leave the answer to whichever came last.
      {R"({"answerText":"hi","answerText":"other","referencedConceptIds":[],"requestedTools":[]})",
       "failed to parse respond stream payload: duplicate key 'answerText'"},
      {R"({"referencedConceptIds":[],"requestedTools":[]})",
       "respond stream payload missing string field `answerText`"},
      {R"({"answerText":1,"referencedConceptIds":[],"requestedTools":[]})",
       "respond stream payload missing string field `answerText`"},
      {R"({"answerText":"hi","requestedTools":[]})",
       "respond stream payload missing array field `referencedConceptIds`"},
      {R"({"answerText":"hi","referencedConceptIds":[1],"requestedTools":[]})",
       "respond stream payload `referencedConceptIds` contains a non-string item"},
      {R"({"answerText":"hi","referencedConceptIds":[]})",
       "respond stream payload missing array field `requestedTools`"},
      {R"({"answerText":"hi","referencedConceptIds":[],"requestedTools":[{"argumentsJson":"{}"}]})",
       "requested tool missing string field `toolName`"},
      {R"({"answerText":"hi","referencedConceptIds":[],"requestedTools":[{"toolName":"wiki_search"}]})",
       "requested tool missing string field `argumentsJson`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_respond_payload(c.text, LlmProviderKind::ClaudeApi);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
      EXPECT_EQ(parsed->answer_text, "hi");
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), llm::LlmProviderError::Kind::InvalidResponse);
    // Only the beginning is compared, because the "not json" row lists just the fixed front of its
    // message and the detail of the parse failure follows it.
    EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
  }
  // `argumentsJson` is a string that itself holds JSON. Its escapes are undone once and the text
  // is handed on as {"q":1}, not turned into an object. An empty `answerText` is accepted, since
  // the field only has to be a string.
  const auto tools = parse_respond_payload(
      R"({"answerText":"","referencedConceptIds":[],"requestedTools":[{"toolName":"t","argumentsJson":"{\"q\":1}"}]})",
      LlmProviderKind::ClaudeApi);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->requested_tools, (std::vector<llm::LlmToolCallRequest>{{"t", R"({"q":1})"}}));
}

// The whole turn shows the window one started and one error event, and none
// of the streamed text, however many calls the turn makes.
TEST(DialogueRuntime, TheGateLetsOneStartAndOneErrorThroughAndNoText) {
  RecordingSink window;
  // Both turns below go through this one gate. That is what lets it remember, in the second turn,
  // that a start was already sent in the first.
  DialogueTurnEventGate gate(window);
  auto provider = std::make_unique<ScriptedStreamingProvider>(LlmProviderKind::ClaudeApi);
  // Taken before the move, because the runtime owns the provider afterwards. The pointer stays
  // usable as long as the runtime does and is used to change the script between turns.
  auto* streaming = provider.get();
  // The payload is split over two deltas and neither half parses alone, so the answer "hi" shows
  // that the runtime joins the text before it parses it.
  streaming->events = {llm::LlmStreamStarted{LlmProviderKind::ClaudeApi, llm::LlmTask::Respond},
                       llm::LlmStreamTextDelta{R"({"answerText":"hi","referencedConceptIds":[],)"},
                       llm::LlmStreamTextDelta{R"("requestedTools":[]})"},
                       llm::LlmStreamFinished{llm::LlmFinishReason::Completed, llm::LlmUsage{1, 2, 3}},
                       llm::LlmStreamFinished{llm::LlmFinishReason::Cancelled, std::nullopt}};
  DialogueRuntime runtime(std::move(provider), nullptr, LlmProviderKind::ClaudeApi, {});
  auto first = runtime.respond(llm::RespondRequest{}, gate);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->answer_text, "hi");
  // A finished event without usage keeps the earlier usage.
  EXPECT_EQ(first->usage, (llm::LlmUsage{1, 2, 3}));
  // Unlike the usage, the finish reason is taken from the last finished event: Cancelled replaces
  // Completed.
  EXPECT_EQ(first->finish_reason, llm::LlmFinishReason::Cancelled);

  streaming->events = {llm::LlmStreamStarted{LlmProviderKind::ClaudeApi, llm::LlmTask::Respond},
                       llm::LlmStreamError{"first"}, llm::LlmStreamError{"second"}};
  // The failure goes two ways: the window gets the text of the error event, "first", while the
  // caller gets the returned error with "boom" in it.
  streaming->error = llm::LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi, "boom");
  auto failed = runtime.respond(llm::RespondRequest{}, gate);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), shared::DomainError::infrastructure_with_code(
                                "provider.request_failed", "provider `ClaudeApi` execution failed: boom"));
  EXPECT_TRUE(gate.error_sent());
  // A start has already gone out, so this must succeed without sending another; the count below
  // would be three if it did.
  ASSERT_TRUE(gate.ensure_started_for_provider(LlmProviderKind::ClaudeApi));

  // Eight events went in, five in the first turn and three in the second. Text deltas, finished
  // events, the second start and the second error are all held back.
  ASSERT_EQ(window.events.size(), 2u);
  EXPECT_EQ(window.events[0],
            llm::LlmStreamEvent(llm::LlmStreamStarted{LlmProviderKind::ClaudeApi, llm::LlmTask::Respond}));
  EXPECT_EQ(window.events[1], llm::LlmStreamEvent(llm::LlmStreamError{"first"}));
}

TEST(DialogueRuntime, AnAnswerWithoutFinishedEventIsCompletedAndWrongKindIsRefused) {
  RecordingSink window;
  auto provider = std::make_unique<ScriptedStreamingProvider>(LlmProviderKind::ClaudeCodeCli);
  // The script holds neither a start nor a finished event, so the finish reason and the missing
  // usage checked below are the runtime's defaults.
  provider->events = {llm::LlmStreamTextDelta{R"({"answerText":"a","referencedConceptIds":[],"requestedTools":[]})"}};
  provider->session_id = "native";
  DialogueRuntime runtime(std::move(provider), nullptr, LlmProviderKind::ClaudeCodeCli, {});
  auto answer = runtime.respond(llm::RespondRequest{}, window);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->finish_reason, llm::LlmFinishReason::Completed);
  EXPECT_FALSE(answer->usage);
  EXPECT_EQ(answer->provider_session_id, "native");
  EXPECT_EQ(answer->provider_kind, LlmProviderKind::ClaudeCodeCli);

  // The provider reports CodexCli while the runtime is set up for ClaudeApi. The mismatch comes
  // back as a missing configuration, not as a failure of the provider.
  DialogueRuntime mismatched(std::make_unique<ScriptedStreamingProvider>(LlmProviderKind::CodexCli), nullptr,
                             LlmProviderKind::ClaudeApi, {});
  auto refused = mismatched.respond(llm::RespondRequest{}, window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shared::DomainError::infrastructure("streaming provider is not configured"));

  // Invalid payloads reach the turn as the invalid-response display text.
  auto bad = std::make_unique<ScriptedStreamingProvider>(LlmProviderKind::ClaudeApi);
  // Two fields are missing here, and the message names `referencedConceptIds`, the one that is
  // checked first.
  bad->events = {llm::LlmStreamTextDelta{R"({"answerText":"a"})"}};
  DialogueRuntime invalid(std::move(bad), nullptr, LlmProviderKind::ClaudeApi, {});
  auto rejected = invalid.respond(llm::RespondRequest{}, window);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "provider `ClaudeApi` returned an invalid response: respond stream payload missing array field "
            "`referencedConceptIds`");
  // This window has no gate in front of it, and two of the three calls streamed text. It is still
  // empty, so the runtime itself keeps the deltas back, and it adds no error event when it refuses
  // a turn or a payload.
  EXPECT_TRUE(window.events.empty());
}

TEST(QueryArguments, MentionedIdsAreCleanedBeforeTheTurnSeesThem) {
  // Spaces around an id are trimmed before duplicates are looked for, so " spaced " and "spaced"
  // count as one. "Capital" is dropped and not put into lower case, and "a b" is dropped for its
  // inner space. The order of first mention is kept.
  EXPECT_EQ(clean_mentioned_concept_ids({"Capital", " spaced ", "spaced", "a b", "", "ok-1"}),
            (std::vector<std::string>{"spaced", "ok-1"}));
  // The length limit is 128: an id of 128 characters stays and one of 129 is dropped whole, not
  // shortened. "\t" is empty once trimmed.
  EXPECT_EQ(clean_mentioned_source_ids({std::string(129, 'a'), std::string(128, 'b'), "with space", "a/b", " id_1 ",
                                        "id_1", "\t", "\u00e9t\u00e9"}),
            (std::vector<std::string>{std::string(128, 'b'), "id_1"}));
}

TEST(QueryArguments, AFailedTurnIsAnsweredWithTheCodeOfItsKindNotOfItsText) {
  using llm::LlmProviderError;
  // The two execution failures differ in provider and text but must give the same code. A wording
  // that mentions receiving data or resolving a host must not move them into another group.
  const std::vector<std::pair<LlmProviderError, std::string>> cases = {
      {LlmProviderError::stream_transport("closed"), "infrastructure.unexpected"},
      {LlmProviderError::validation("dialogue query must not be empty"), "validation.dialogue_query.empty"},
      {LlmProviderError::invalid_response(LlmProviderKind::ClaudeApi, "bad"), "provider.invalid_response"},
      // A stream cut while it was read is the service's failure, whatever its text names.
      {LlmProviderError::execution_failed(LlmProviderKind::ClaudeApi,
                                          "failed to read SSE stream: Failure when receiving data from the peer"),
       "provider.request_failed"},
      {LlmProviderError::execution_failed(LlmProviderKind::OpenAiApi, "failed to resolve host"),
       "provider.request_failed"},
      {LlmProviderError::authentication_required(LlmProviderKind::ClaudeApi, "HTTP 401"), "auth.provider.required"},
      {LlmProviderError::unavailable(LlmProviderKind::ClaudeCodeCli, "claude"), "provider.unavailable"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(stream_send_error_code(error), code) << error.display();
}

}  // namespace
}  // namespace qv::dialogue
