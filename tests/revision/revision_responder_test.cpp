/*
 * Covers the path from a transcript to a responder's answer: detecting intent in the latest user
 * message, replacing a proposal the user did not want applied yet, parsing the model's JSON
 * payload, and the responder that joins prompt, provider and parser. The first three are tested as
 * plain functions. The responder runs against a recording provider, so the request it sends can be
 * compared with a golden file and its failures can be forced.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "revision/infrastructure/llm_revision_request_responder.hpp"
#include "revision_fixture.hpp"

namespace qv::revision {
namespace {

using test::at;
using test::cid;
using Role = RevisionRequestAuthorRole;

// Numbers the messages from 1 and spaces them one second apart, so list order, id order and time
// order agree.
std::vector<StoredRevisionRequestMessage> transcript(std::initializer_list<std::pair<Role, const char*>> messages) {
  std::vector<StoredRevisionRequestMessage> out;
  std::int64_t id = 0;
  for (const auto& [role, body] : messages) {
    ++id;
    out.push_back({id, 1, role, body, at("2025-03-01T10:00:00Z") + std::chrono::seconds(id)});
  }
  return out;
}

// Both intents are matched on wording, in English and Japanese.
TEST(RevisionIntentGuard, ReadsOnlyTheLatestUserMessage) {
  // The phrases are narrow. "Don't apply yet" defers, but "Don't apply it yet." does not. The
  // sixth row contains the words of the fifth, 方針だけ, but goes on to say "not only", so it must not
  // defer. The ninth row triggers both intents at once.
  const struct {
    const char* latest;
    bool defers;
    bool web;
  } cases[] = {
      {"Looks good, but don't apply yet.", true, false},
      {"Don't apply it yet.", false, false},
      {"今はまだ反映しないで", true, false},
      {"ひとまず編集は待って", true, false},
      {"方針だけ相談したい", true, false},
      {"方針だけでなく本文も詰めたい", false, false},
      {"For now, please do not update — not yet!", true, false},
      {"Could you do some web research first?", false, true},
      {"まずWeb検索して、今は反映しないで", true, true},
      {"Rewrite the definition.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    // An earlier deferring user message and a later assistant one do not count.
    const auto messages =
        transcript({{Role::User, "Don't apply yet."}, {Role::User, c.latest}, {Role::Assistant, "Don't apply yet."}});
    EXPECT_EQ(latest_user_reply_explicitly_defers_apply(messages), c.defers);
    EXPECT_EQ(latest_user_reply_explicitly_requests_web_research(messages), c.web);
  }
  // Without any user message there is nothing to defer, whatever the assistant wrote.
  EXPECT_FALSE(latest_user_reply_explicitly_defers_apply(transcript({{Role::Assistant, "dont apply yet"}})));
}

// The guard acts only on proposals: it swaps one for a fixed question in the given locale when the
// latest user message defers applying or asks for web research.
TEST(RevisionIntentGuard, TurnsAProposalIntoTheFixedQuestionOfTheLocale) {
  const auto deferred = transcript({{Role::User, "Hold off on applying, please."}});
  // Matches both intents, so it shows which of the two questions wins.
  const auto both = transcript({{Role::User, "Search the web, but don't apply yet."}});
  const struct {
    llm::LlmLocale locale;
    const char* deferred;
    const char* web;
  } locales[] = {
      {llm::LlmLocale::En, "Understood. I will not apply this to the wiki yet.",
       "Understood. I will research the external web first"},
      {llm::LlmLocale::Ja, "了解しました。今はWikiへ反映せず", "了解しました。まず外部Webを調査し"},
      {llm::LlmLocale::Es, "Entendido. No aplicaré esto a la wiki todavía.", "Entendido. Primero investigaré la web"},
      {llm::LlmLocale::Zh, "明白。我暂时不会把这项改动应用到 Wiki。", "明白。我会先调查外部网页"},
  };
  for (const auto& l : locales) {
    const auto held = guard_revision_request_response_against_latest_user_intent(deferred, test::proposal(), l.locale);
    // std::get throws if the proposal came through unchanged, which fails the test. Only the start
    // of the question is pinned, so its ending may be reworded.
    EXPECT_TRUE(std::get<RevisionQuestion>(held).question.starts_with(l.deferred));
    // Web research is checked first.
    const auto web = guard_revision_request_response_against_latest_user_intent(both, test::proposal(), l.locale);
    EXPECT_TRUE(std::get<RevisionQuestion>(web).question.starts_with(l.web));
  }
  // A question changes nothing in the wiki, so it passes through even though the user deferred.
  const RevisionRequestResponse question = RevisionQuestion{"Which part?"};
  EXPECT_EQ(guard_revision_request_response_against_latest_user_intent(deferred, question, llm::LlmLocale::En),
            question);
  // With an empty transcript no intent can be found, and the proposal is returned as it was.
  EXPECT_EQ(guard_revision_request_response_against_latest_user_intent({}, test::proposal(), llm::LlmLocale::En),
            RevisionRequestResponse(test::proposal()));
}

// The payload must be exactly one JSON object of a known kind with its fields present and of the
// right type.
TEST(RevisionResponderPayload, ReadsOneObjectAndRefusesEverythingElse) {
  // Blank lines around the object, an unknown key and kind coming last are all tolerated.
  const auto question = read_revision_responder_payload(
      "\n\n  {\"question\":\"Which section?\",\"extra\":1,\"kind\":\"needs_user_reply\"}\n\n");
  ASSERT_TRUE(question.has_value()) << question.error();
  EXPECT_EQ(*question, RevisionRequestResponse(RevisionQuestion{"Which section?"}));
  const auto proposal = read_revision_responder_payload(
      R"({"kind":"ready_to_apply","applied_summary":"a","rationale_summary":"b","updated_body":"c","proposed_by":"user"})");
  ASSERT_TRUE(proposal.has_value()) << proposal.error();
  EXPECT_EQ(std::get<RevisionProposal>(*proposal).proposed_by, RevisionHandoffProposedBy::User);

  // In order: a code fence, text before, text after, a repeated key, an unknown kind, a missing
  // question, a question that is a number, a missing proposed_by, an unknown proposed_by and an
  // array.
  for (
      const char* refused : {
          "```json\n{\"kind\":\"needs_user_reply\",\"question\":\"q\"}\n```",
          "Sure: {\"kind\":\"needs_user_reply\",\"question\":\"q\"}",
          "{\"kind\":\"needs_user_reply\",\"question\":\"q\"} thanks",
          "{\"kind\":\"needs_user_reply\",\"question\":\"q\",\"question\":\"r\"}",
          "{\"kind\":\"rewrite\",\"question\":\"q\"}",
          "{\"kind\":\"needs_user_reply\"}",
          "{\"kind\":\"needs_user_reply\",\"question\":7}",
          R"({"kind":"ready_to_apply","applied_summary":"a","rationale_summary":"b","updated_body":"c"})",
          R"({"kind":"ready_to_apply","applied_summary":"a","rationale_summary":"b","updated_body":"c","proposed_by":"model"})",
          "[]",
      }) {
    EXPECT_FALSE(read_revision_responder_payload(refused).has_value()) << refused;
  }
}

// A provider that records the request and answers with a fixed text or error.
class RecordingProvider final : public llm::LlmProvider {
 public:
  explicit RecordingProvider(llm::LlmResult<std::string> answer) : answer_(std::move(answer)) {}
  llm::LlmProviderKind provider_kind() const override { return llm::LlmProviderKind::Mock; }
  // These tests only go through respond(); the other two calls exist to satisfy the interface and
  // return default responses.
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest&) override { return {}; }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest&) override { return {}; }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    // Recorded before the error check, so a failing call is also kept.
    requests->push_back(request);
    if (!answer_) return std::unexpected(answer_.error());
    llm::RespondResponse response;
    response.answer_text = *answer_;
    return response;
  }
  // Shared because the provider is moved into the responder: a test copies this pointer first and
  // can still read the requests afterwards.
  std::shared_ptr<std::vector<llm::RespondRequest>> requests = std::make_shared<std::vector<llm::RespondRequest>>();

 private:
  llm::LlmResult<std::string> answer_;
};

// Opened in binary so that line endings are compared as stored. A file that cannot be opened
// yields an empty string, which then shows up as a mismatch with the prompt.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks one full exchange, then two failures: an error from the provider and an answer that is
// not JSON.
TEST(LlmRevisionRequestResponder, SendsTheGoldenPromptWithToolsOffAndWrapsItsFailures) {
  auto thread = RevisionRequestThread::create(cid("spaced-repetition"), at("2025-03-01T10:00:00Z"));
  thread.id = 12;
  thread.status = RevisionRequestStatus::AwaitingLlm;
  // The first message asks for web research but the latest user message does not, which sets up
  // the allow_web_research check below.
  const auto messages = transcript({{Role::User, "Please research the web for the forgetting curve."},
                                    {Role::Assistant, "Which source do you trust?"},
                                    {Role::User, "Ebbinghaus.\nKeep the Evidence section."}});
  const RevisionRequestConceptSnapshot snapshot{cid("spaced-repetition"), "Spaced Repetition", std::nullopt,
                                                test::kBody};
  auto provider =
      std::make_unique<RecordingProvider>(std::string(R"({"kind":"needs_user_reply","question":"Which interval?"})"));
  // Has to be copied before the move below, after which provider is null.
  const auto requests = provider->requests;
  LlmRevisionRequestResponder responder(std::move(provider), llm::LlmLocale::Ja, "## Workspace Description\nStudy.");
  EXPECT_EQ(responder.respond(thread, messages, snapshot).value(),
            RevisionRequestResponse(RevisionQuestion{"Which interval?"}));
  ASSERT_EQ(requests->size(), 1u);
  const auto& request = requests->front();
  // The prompt must equal the golden file byte for byte, so any change to its wording needs the
  // file updated as well.
  EXPECT_EQ(request.query, read_file(std::filesystem::path(QV_REVISION_TEST_DATA) / "revision_prompt.golden"));
  // Tools are turned off by sending a single entry named no_tools, not by leaving the list empty.
  ASSERT_EQ(request.available_tools.size(), 1u);
  EXPECT_EQ(request.available_tools[0].name, "no_tools");
  // The transcript travels inside the query text, so the separate message list stays empty.
  EXPECT_TRUE(request.messages.empty());
  EXPECT_FALSE(request.allow_web_research);  // the latest user message does not ask for it
  EXPECT_EQ(request.workspace_schema_prompt, "## Workspace Description\nStudy.");
  EXPECT_EQ(request.locale, llm::LlmLocale::Ja);

  // An empty transcript still ends with a line feed.
  EXPECT_TRUE(revision_request_prompt(thread, {}, snapshot, llm::LlmLocale::En).ends_with("- transcript:\n\n"));

  LlmRevisionRequestResponder failing(
      std::make_unique<RecordingProvider>(
          std::unexpected(llm::LlmProviderError::unavailable(llm::LlmProviderKind::OpenAiApi, "no key"))),
      llm::LlmLocale::En, std::nullopt);
  // The provider's own code is kept on the wrapped error, while the message gains a prefix that
  // says which step failed.
  EXPECT_EQ(
      failing.respond(thread, messages, snapshot).error(),
      shared::DomainError::infrastructure_with_code(
          "provider.unavailable", "revision request responder failed: provider `OpenAiApi` is unavailable: no key"));
  LlmRevisionRequestResponder prose(std::make_unique<RecordingProvider>(std::string("I think so.")), llm::LlmLocale::En,
                                    std::nullopt);
  // Only the prefix is compared, because the rest is detail about why the text could not be read.
  EXPECT_TRUE(prose.respond(thread, messages, snapshot)
                  .error()
                  .message()
                  .starts_with("revision request responder returned invalid JSON payload: "));
}

}  // namespace
}  // namespace qv::revision
