#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "revision/application/revision_request_processor.hpp"
#include "revision_fixture.hpp"

namespace qv::revision {
namespace {

using shared::DomainError;
using test::cid;
using S = RevisionRequestStatus;
using H = RevisionHandoffStatus;

class RevisionProcessorTest : public test::RevisionWorkspace {
 protected:
  // The set-up a worker runs, answering from the scripted responder, or failing.
  RevisionWorkerSetup setup(std::optional<DomainError> failure = std::nullopt) {
    return [this, failure](const std::filesystem::path& root) -> shared::Result<RevisionWorkerRuntime> {
      ++setups_;
      if (failure) return std::unexpected(*failure);
      auto responder = std::make_unique<ForwardingResponder>(responder_);
      return RevisionWorkerRuntime{std::move(responder),
                                   std::make_unique<workspace::MarkdownConceptWikiRepository>(root),
                                   test::scoring_parameters(), llm::LlmLocale::En};
    };
  }

  // Runs one worker on this thread; what it wrote to standard error.
  std::string run_worker(std::int64_t thread_id, const RevisionWorkerSetup& worker_setup) {
    EXPECT_TRUE(dispatch_.try_enqueue(thread_id));
    ::testing::internal::CaptureStderr();
    run_revision_request_worker(dir_.path(), worker_setup, thread_id, dispatch_);
    const auto output = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(dispatch_.contains(thread_id)) << "the id is released on every path";
    return output;
  }

  class ForwardingResponder final : public RevisionRequestResponder {
   public:
    explicit ForwardingResponder(RevisionRequestResponder& inner) : inner_(inner) {}
    shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread& thread,
                                                    const std::vector<StoredRevisionRequestMessage>& messages,
                                                    const RevisionRequestConceptSnapshot& snapshot) override {
      return inner_.respond(thread, messages, snapshot);
    }

   private:
    RevisionRequestResponder& inner_;
  };

  test::ScriptedResponder responder_;
  RevisionRequestProcessorDispatchState dispatch_;
  int setups_ = 0;
};

std::string failed_line(std::int64_t id, const char* code) {
  return "revision request processor failed for thread " + std::to_string(id) + ": " + code + "\n";
}

TEST_F(RevisionProcessorTest, ARunMovesEachThreadOnOrMarksItFailed) {
  const struct {
    const char* name;
    S status;
    std::optional<H> handoff;
    const char* user_message;
    std::optional<shared::Result<RevisionRequestResponse>> answer;  // none: the model is not asked
    std::optional<DomainError> setup_failure;
    S after;
    std::optional<H> handoff_after;
    const char* code;  // the printed code, empty when the run succeeded
  } cases[] = {
      {"a question", S::AwaitingLlm, {}, "Sharpen it.", RevisionQuestion{"Which part?"}, {}, S::AwaitingUser, {}, ""},
      {"a proposal is applied", S::AwaitingLlm, {}, "Sharpen it.", test::proposal(), {}, S::Applied, H::Applied, ""},
      {"the guard holds a proposal", S::AwaitingLlm, {}, "Don't apply yet, just discuss for now.", test::proposal(),
       {}, S::AwaitingUser, {}, ""},
      {"a failed thread re-enters", S::Failed, {}, "Sharpen it.", RevisionQuestion{"Which part?"}, {},
       S::AwaitingUser, {}, ""},
      {"a provider error", S::AwaitingLlm, {}, "Sharpen it.",
       shared::Result<RevisionRequestResponse>(std::unexpected(DomainError::infrastructure(
           "revision request responder failed: provider `OpenAiApi` is unavailable: down"))),
       {}, S::Failed, {}, "infrastructure.unexpected"},
      {"an empty question", S::AwaitingLlm, {}, "Sharpen it.", RevisionQuestion{"  "}, {}, S::Failed, {},
       "validation.request.invalid"},
      {"an empty proposed body", S::AwaitingLlm, {}, "Sharpen it.", test::proposal(" \n"), {}, S::Failed, {},
       "validation.request.invalid"},
      {"a body that keeps nothing detaches", S::AwaitingLlm, {}, "Sharpen it.", test::proposal("Only prose.\n"), {},
       S::Failed, H::Pending, "validation.request.invalid"},
      {"a thread waiting for the user", S::AwaitingUser, {}, "Sharpen it.", std::nullopt, {}, S::AwaitingUser, {},
       "validation.request.invalid"},
      {"set-up fails after the database opened", S::AwaitingLlm, {}, "Sharpen it.", std::nullopt,
       DomainError::infrastructure("provider `OpenAiApi` requires authentication: missing API key"), S::Failed, {},
       "auth.provider.required"},
      {"a pending handoff is applied without the model", S::AwaitingLlm, H::Pending, "Sharpen it.", std::nullopt, {},
       S::Applied, H::Applied, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_concept("spaced-repetition", "Spaced Repetition", test::kBody);
    const auto id = seed_thread(c.status, c.handoff, c.user_message);
    const auto asked_before = responder_.asked_threads.size();
    if (c.answer) responder_.answer(*c.answer);
    const auto output = run_worker(id, setup(c.setup_failure));
    EXPECT_EQ(output, *c.code == '\0' ? std::string() : failed_line(id, c.code));
    EXPECT_EQ(responder_.asked_threads.size() - asked_before, c.answer ? 1u : 0u);
    const auto after = thread(id);
    EXPECT_EQ(after.status, c.after);
    EXPECT_FALSE(after.pending_handoff_id.has_value());
    const auto handoffs = repository_.list_handoffs(id).value();
    ASSERT_EQ(handoffs.size(), c.handoff_after ? 1u : 0u);
    if (c.handoff_after) {
      EXPECT_EQ(handoffs[0].status, *c.handoff_after);
    }
    EXPECT_EQ(page_body("spaced-repetition") != test::kBody, c.after == S::Applied);
  }
}

TEST_F(RevisionProcessorTest, TheResponderSeesTheThreadTheTranscriptAndThePage) {
  const auto id = seed_thread(S::AwaitingLlm, std::nullopt, "Sharpen it.");
  responder_.answer(RevisionQuestion{"Which part?"});
  EXPECT_EQ(run_worker(id, setup()), "");
  ASSERT_EQ(responder_.asked_snapshots.size(), 1u);
  EXPECT_EQ(responder_.asked_snapshots[0].name, "Spaced Repetition");
  EXPECT_EQ(responder_.asked_snapshots[0].current_body, test::kBody);
  EXPECT_EQ(responder_.asked_messages[0].size(), 1u);
  const auto messages = repository_.list_messages(id).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].author_role, RevisionRequestAuthorRole::Assistant);
  EXPECT_EQ(messages[1].body, "Which part?");
  EXPECT_EQ(messages[1].created_at, thread(id).updated_at);
}

TEST_F(RevisionProcessorTest, AConceptDeletedMeanwhileFailsTheThread) {
  const auto id = seed_thread(S::AwaitingLlm);
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("spaced-repetition"), test::at("2025-03-01T12:00:00Z")).has_value());
  EXPECT_EQ(run_worker(id, setup()), failed_line(id, "validation.request.invalid"));
  EXPECT_EQ(thread(id).status, S::Failed);
  EXPECT_TRUE(responder_.asked_threads.empty());
}

TEST_F(RevisionProcessorTest, OneWorkerPerThreadAndAThreadThatCannotStartLeavesTheSet) {
  const auto shared_setup = std::make_shared<const RevisionWorkerSetup>(setup());
  std::vector<std::function<void()>> started;
  const auto hold = [&](std::function<void()> body) { started.push_back(std::move(body)); };
  EXPECT_EQ(spawn_revision_request_processor(dir_.path(), shared_setup, 5, dispatch_, hold).value(), true);
  EXPECT_EQ(spawn_revision_request_processor(dir_.path(), shared_setup, 5, dispatch_, hold).value(), false);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(dispatch_.contains(5));

  const auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto refused = spawn_revision_request_processor(dir_.path(), shared_setup, 6, dispatch_, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to start revision request processor thread: "));
  EXPECT_FALSE(dispatch_.contains(6));

  ::testing::internal::CaptureStderr();
  started[0]();  // thread 5 does not exist: the run fails and still releases the id
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), failed_line(5, "validation.request.invalid"));
  EXPECT_FALSE(dispatch_.contains(5));
}

}  // namespace
}  // namespace qv::revision
