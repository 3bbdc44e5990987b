/*
 * Runs the revision worker from start to end against the fixture's database and pages, with the
 * model replaced by a scripted or a blocking responder. The first group runs workers on the test's
 * own thread and checks where the request ends up, which failure code is printed and whether the
 * page changed. The second uses a model that can be held in the middle of a call, to show that two
 * requests on one concept take turns and that a page changed during a call is not overwritten. An
 * id enters the dispatch state before its worker runs, and the worker takes it out again.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "revision/application/revision_request_processor.hpp"
#include "revision/infrastructure/sqlite_revision_failure_codes.hpp"
#include "revision_fixture.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::revision {
namespace {

using shared::DomainError;
using test::cid;
using S = RevisionRequestStatus;
using H = RevisionHandoffStatus;

// Hands every call on to a responder the test keeps, so a worker's runtime can own it.
class ForwardingResponder final : public RevisionRequestResponder {
 public:
  // Holds a reference and owns nothing: each set-up makes a new wrapper, which goes with its
  // runtime, while the script and the records stay in the one responder behind it.
  explicit ForwardingResponder(RevisionRequestResponder& inner) : inner_(inner) {}
  shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread& thread,
                                                  const std::vector<StoredRevisionRequestMessage>& messages,
                                                  const RevisionRequestConceptSnapshot& snapshot) override {
    return inner_.respond(thread, messages, snapshot);
  }

 private:
  RevisionRequestResponder& inner_;
};

class RevisionProcessorTest : public test::RevisionWorkspace {
 protected:
  // The set-up a worker runs, answering from the scripted responder, or failing.
  RevisionWorkerSetup setup(std::optional<DomainError> failure = std::nullopt) {
    // The closure keeps this, so the set-up must not outlive the fixture; failure is copied in,
    // because the parameter is gone once setup returns.
    return [this, failure](const std::filesystem::path& root,
                           const shared::AppDatabase& database) -> shared::Result<RevisionWorkerRuntime> {
      ++setups_;
      if (failure) return std::unexpected(*failure);
      return test::worker_runtime(std::make_unique<ForwardingResponder>(responder_), root, database);
    };
  }

  // Runs one worker on this thread; what it wrote to standard error.
  std::string run_worker(std::int64_t thread_id, const RevisionWorkerSetup& worker_setup) {
    // The worker expects its id to be in the set already, as a spawn would have put it there, and
    // removes it itself.
    EXPECT_TRUE(dispatch_.try_enqueue(thread_id));
    qv::test::CollectedDiagnostics diagnostics;
    run_revision_request_worker(dir_.path(), worker_setup, *stores_, thread_id, dispatch_);
    const auto output = diagnostics.take();
    EXPECT_FALSE(dispatch_.contains(thread_id)) << "the id is released on every path";
    return output;
  }

  test::ScriptedResponder responder_;
  RevisionRequestProcessorDispatchState dispatch_;
  int setups_ = 0;
};

// The whole output is compared with this line, newline included, so anything else on standard
// error fails the test too.
std::string failed_line(std::int64_t id, const char* code) {
  return "revision request processor failed for thread " + std::to_string(id) + ": " + code + "\n";
}

// The rows share one database and one script. Each seeds a thread of its own and queues an answer
// only when the model is to be asked, so no answer is left over for the next row.
TEST_F(RevisionProcessorTest, ARunMovesEachThreadOnOrMarksItFailed) {
  // A blank proposed body is turned down before a handoff is stored, while a body refused at the
  // apply leaves its handoff Pending and the thread detached from it. For a thread waiting for the
  // user the run reports an error but the status stays as it was, since it was not the worker's
  // turn.
  const struct {
    const char* name;
    S status;
    std::optional<H> handoff;
    const char* user_message;
    std::optional<shared::Result<RevisionRequestResponse>> answer;  // none: the model is not asked
    // Returned by the set-up in place of a runtime; the worker must still be able to mark the
    // thread as failed without one.
    std::optional<DomainError> setup_failure;
    S after;
    // Empty means that the thread has no handoff at all, as opposed to one left Pending by a
    // detach.
    std::optional<H> handoff_after;
    const char* code;  // the printed code, empty when the run succeeded
  } cases[] = {
      {"a question", S::AwaitingLlm, {}, "Sharpen it.", RevisionQuestion{"Which part?"}, {}, S::AwaitingUser, {}, ""},
      {"a proposal is applied", S::AwaitingLlm, {}, "Sharpen it.", test::proposal(), {}, S::Applied, H::Applied, ""},
      {"the guard holds a proposal",
       S::AwaitingLlm,
       {},
       "Don't apply yet, just discuss for now.",
       test::proposal(),
       {},
       S::AwaitingUser,
       {},
       ""},
      {"a failed thread re-enters",
       S::Failed,
       {},
       "Sharpen it.",
       RevisionQuestion{"Which part?"},
       {},
       S::AwaitingUser,
       {},
       ""},
      {"a provider error",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       shared::Result<RevisionRequestResponse>(std::unexpected(DomainError::infrastructure(
           "revision request responder failed: provider `OpenAiApi` is unavailable: down"))),
       {},
       S::Failed,
       {},
       "infrastructure.unexpected"},
      {"an empty question",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       RevisionQuestion{"  "},
       {},
       S::Failed,
       {},
       "validation.request.invalid"},
      {"an empty proposed body",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       test::proposal(" \n"),
       {},
       S::Failed,
       {},
       "validation.request.invalid"},
      {"a body that keeps nothing detaches",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       test::proposal("Only prose.\n"),
       {},
       S::Failed,
       H::Pending,
       "validation.request.invalid"},
      {"a refusal that keeps every heading detaches",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       test::proposal(std::string("I am sorry, I cannot help with that.\n") + test::kBody),
       {},
       S::Failed,
       H::Pending,
       "validation.request.invalid"},
      {"a thread waiting for the user",
       S::AwaitingUser,
       {},
       "Sharpen it.",
       std::nullopt,
       {},
       S::AwaitingUser,
       {},
       "validation.request.invalid"},
      {"set-up fails after the database opened",
       S::AwaitingLlm,
       {},
       "Sharpen it.",
       std::nullopt,
       DomainError::infrastructure("provider `OpenAiApi` requires authentication: missing API key"),
       S::Failed,
       {},
       "auth.provider.required"},
      {"a pending handoff is applied without the model",
       S::AwaitingLlm,
       H::Pending,
       "Sharpen it.",
       std::nullopt,
       {},
       S::Applied,
       H::Applied,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the body, because a row that applied its proposal leaves the revised page behind.
    add_concept("spaced-repetition", "Spaced Repetition", test::kBody);
    const auto id = seed_thread(c.status, c.handoff, c.user_message);
    const auto asked_before = responder_.asked_threads.size();
    if (c.answer) responder_.answer(*c.answer);
    const auto output = run_worker(id, setup(c.setup_failure));
    EXPECT_EQ(output, *c.code == '\0' ? std::string() : failed_line(id, c.code));
    // asked_threads grows over the whole table, so each row looks at its own share: 1 when it has
    // an answer, 0 when it has none.
    EXPECT_EQ(responder_.asked_threads.size() - asked_before, c.answer ? 1u : 0u);
    const auto after = thread(id);
    EXPECT_EQ(after.status, c.after);
    // Expected in every row: the pointer is cleared by an apply and by a detach, and the remaining
    // rows never get one.
    EXPECT_FALSE(after.pending_handoff_id.has_value());
    const auto handoffs = repository_.list_handoffs(id).value();
    // An ASSERT, because handoffs[0] is read below and must exist.
    ASSERT_EQ(handoffs.size(), c.handoff_after ? 1u : 0u);
    if (c.handoff_after) {
      EXPECT_EQ(handoffs[0].status, *c.handoff_after);
    }
    // Only an applied request may alter the page. The row that puts an apology above kBody, for
    // example, has to leave exactly kBody there.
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
  // One message, the user's: the transcript was recorded at the time of the call, before the
  // question was stored.
  EXPECT_EQ(responder_.asked_messages[0].size(), 1u);
  const auto messages = repository_.list_messages(id).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].author_role, RevisionRequestAuthorRole::Assistant);
  EXPECT_EQ(messages[1].body, "Which part?");
  // The question and the thread's update carry the same time, so they belong to one step.
  EXPECT_EQ(messages[1].created_at, thread(id).updated_at);
}

TEST_F(RevisionProcessorTest, AConceptDeletedMeanwhileFailsTheThread) {
  const auto id = seed_thread(S::AwaitingLlm);
  // Deleted after the seeding, so the thread itself is in order but its concept is gone. The
  // worker must notice before it asks the model, which the empty asked_threads shows.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("spaced-repetition"), test::at("2025-03-01T12:00:00Z")).has_value());
  EXPECT_EQ(run_worker(id, setup()), failed_line(id, "validation.request.invalid"));
  EXPECT_EQ(thread(id).status, S::Failed);
  EXPECT_TRUE(responder_.asked_threads.empty());
}

TEST_F(RevisionProcessorTest, OneWorkerPerThreadAndAThreadThatCannotStartLeavesTheSet) {
  const auto shared_setup = std::make_shared<const RevisionWorkerSetup>(setup());
  std::vector<std::function<void()>> started;
  // Keeps the worker's body instead of running it, so id 5 is still in the set when the second
  // spawn comes. That one gets false, not an error, and starts nothing.
  const auto hold = [&](std::function<void()> body) { started.push_back(std::move(body)); };
  EXPECT_EQ(spawn_revision_request_processor(dir_.path(), shared_setup, stores_, 5, dispatch_, hold).value(), true);
  EXPECT_EQ(spawn_revision_request_processor(dir_.path(), shared_setup, stores_, 5, dispatch_, hold).value(), false);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(dispatch_.contains(5));

  // Throws what std::thread throws when the system cannot start another thread. The spawn has to
  // turn this into an error result and take id 6 out of the set, or a later attempt for that
  // thread would be seen as already running.
  const auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto refused = spawn_revision_request_processor(dir_.path(), shared_setup, stores_, 6, dispatch_, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to start revision request processor thread: "));
  EXPECT_FALSE(dispatch_.contains(6));

  qv::test::CollectedDiagnostics diagnostics;
  started[0]();  // thread 5 does not exist: the run fails and still releases the id
  EXPECT_EQ(diagnostics.take(), failed_line(5, "validation.request.invalid"));
  EXPECT_FALSE(dispatch_.contains(5));
}

// A model that takes its time: each answer is the page it was shown with one
// line of its own added, and the first call waits until the test lets it go.
// What else happens during the call is up to the test (on_call).
class SlowModel final : public RevisionRequestResponder {
 public:
  shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread&,
                                                  const std::vector<StoredRevisionRequestMessage>&,
                                                  const RevisionRequestConceptSnapshot& snapshot) override {
    // The lock is held for the whole call except while waiting. on_call therefore runs under it
    // and must not use calls(), wait_for_calls() or release(), which lock the same non-recursive
    // mutex.
    std::unique_lock lock(mutex_);
    // Taken before the push, so the first call is number 0 and adds "Change 0.".
    const std::size_t call = seen.size();
    seen.push_back(snapshot.current_body);
    // Wakes wait_for_calls before the first call blocks, so the test learns that the model is
    // busy.
    changed_.notify_all();
    // Waiting gives up the mutex, which is what lets release() get in. The predicate also covers a
    // release that came earlier.
    if (call == 0 && hold_first) changed_.wait(lock, [&] { return released_; });
    if (on_call) on_call(call);
    std::string body = snapshot.current_body;
    // Inserts below the first line: "## Definition\nReview" becomes "## Definition\nChange
    // 0.\nReview". If the body had no newline, npos + 1 would wrap to 0 and the line would go to
    // the front.
    body.insert(body.find('\n') + 1, "Change " + std::to_string(call) + ".\n");
    return RevisionRequestResponse{test::proposal(body)};
  }
  // Returns at once if enough calls were already made, because the condition is checked before the
  // wait.
  void wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen.size() >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t calls() {
    const std::lock_guard lock(mutex_);
    return seen.size();
  }

  // The test writes this and on_call without the lock, so both are to be set before a worker
  // starts.
  bool hold_first = false;
  std::function<void(std::size_t)> on_call;
  // Tests read this directly, without the lock, once the workers are joined or after a worker ran
  // on the test's own thread; while a worker may be running they use calls().
  std::vector<std::string> seen;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class RevisionConcurrencyTest : public test::RevisionWorkspace {
 protected:
  // Every worker reaches the same model_, so call numbers run on across workers and across the
  // cases of a test.
  RevisionWorkerSetup setup() {
    return [this](const std::filesystem::path& root,
                  const shared::AppDatabase& database) -> shared::Result<RevisionWorkerRuntime> {
      return test::worker_runtime(std::make_unique<ForwardingResponder>(model_), root, database);
    };
  }
  std::int64_t applied_events() {
    return count("SELECT COUNT(*) FROM reference_logs WHERE event_type = 'RevisionApplied'");
  }
  std::optional<std::string> failure_code(std::int64_t id) { return thread_failure_code(database_, id).value(); }
  // Runs the worker on the calling thread. A second run of the same id passes the ASSERT only if
  // the first one released it.
  void run_here(std::int64_t thread_id) {
    ASSERT_TRUE(dispatch_.try_enqueue(thread_id));
    qv::test::CollectedDiagnostics diagnostics;
    run_revision_request_worker(dir_.path(), setup(), *stores_, thread_id, dispatch_);
    stderr_ = diagnostics.take();
  }

  SlowModel model_;
  RevisionRequestProcessorDispatchState dispatch_;
  std::string stderr_;
};

// Two requests on one concept: the second asks the model only once the first
// is applied, about the page the first left, so both changes stay.
TEST_F(RevisionConcurrencyTest, ThreadsOfOneConceptRunOneAtATime) {
  const auto first = seed_thread(S::AwaitingLlm);
  const auto second = seed_thread(S::AwaitingLlm);
  // Keeps the first worker inside its model call, so it is sure to be still busy when the second
  // one starts.
  model_.hold_first = true;
  const auto shared_setup = std::make_shared<const RevisionWorkerSetup>(setup());
  std::vector<std::thread> workers;
  const auto start = [&](std::function<void()> body) { workers.emplace_back(std::move(body)); };

  ASSERT_TRUE(spawn_revision_request_processor(dir_.path(), shared_setup, stores_, first, dispatch_, start).value());
  // Without this wait the second worker could get to the model first, and the hold would then stop
  // the wrong request.
  model_.wait_for_calls(1);
  ASSERT_TRUE(spawn_revision_request_processor(dir_.path(), shared_setup, stores_, second, dispatch_, start).value());
  // The second worker either waits for the concept or, unserialised, reaches the model.
  while (dispatch_.waiting_for_turn() == 0 && model_.calls() < 2) std::this_thread::yield();
  // By now the second worker is waiting for its turn or has reached the model, so letting the
  // first go cannot hide a missing turn order.
  model_.release();
  // Joined before the checks, as these read model_.seen without the lock and expect both requests
  // to be finished.
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(thread(first).status, S::Applied);
  EXPECT_EQ(thread(second).status, S::Applied);
  ASSERT_EQ(model_.seen.size(), 2u);
  EXPECT_NE(model_.seen[1].find("Change 0."), std::string::npos) << "the second request saw the first one's page";
  // Had the second run written a page based on the text from before the first, "Change 0." would
  // be lost, so the final page is searched for both lines.
  const std::string body = page_body("spaced-repetition");
  EXPECT_NE(body.find("Change 0."), std::string::npos) << body;
  EXPECT_NE(body.find("Change 1."), std::string::npos) << body;
  EXPECT_EQ(applied_events(), 2);
}

// Whatever changes the page while the model works on it (the user's edit, a
// tag, the dream merging another concept into it) stays; the request ends
// "failed" with the reason, and its retry asks the model about the new page.
TEST_F(RevisionConcurrencyTest, APageChangedDuringTheModelCallIsKeptAndAskedAboutAgain) {
  enum class Change { Edit, Tag, MergeIntoIt };
  const struct {
    const char* name;
    Change change;
    const char* kept;  // a line of the changed page the applied revision still holds
  } cases[] = {{"the user's edit", Change::Edit, "Review at growing intervals; the user's words."},
               {"a tag", Change::Tag, "Review at growing intervals."},
               {"a merge into the concept", Change::MergeIntoIt, "Cards with prompts."}};
  for (const auto& [name, change, kept] : cases) {
    SCOPED_TRACE(name);
    // Both concepts are saved anew, so that no case depends on the page or the deletion left by
    // another.
    add_concept("spaced-repetition", "Spaced Repetition", test::kBody);
    add_concept("flashcards", "Flashcards", "## Definition\nCards with prompts.\n");
    const auto id = seed_thread(S::AwaitingLlm);
    const auto events_before = applied_events();
    const auto changed_at = test::at("2025-03-05T00:00:00Z");
    model_.on_call = [&, change = change](std::size_t call) {
      // Calls are counted across the cases and each case makes two, so calls 0, 2 and 4 change the
      // page while the retries 1, 3 and 5 leave it alone. A case with an odd number of calls would
      // upset the ones after it.
      if (call % 2 != 0) return;  // the first call of each case changes the page
      auto page = wiki_.find_by_id(cid("spaced-repetition")).value().value();
      auto row = metadata_.find_by_id(cid("spaced-repetition")).value().value();
      switch (change) {
        case Change::Edit:
          page = knowledge::StoredConceptWiki::try_new_with_level(
                     page.id(), page.name(), page.level(), page.description(), page.surprise(), page.tags(),
                     "## Definition\nReview at growing intervals; the user's words.\n\n## Evidence\n\n## History\n",
                     page.created_at(), changed_at)
                     .value();
          break;
        case Change::Tag:
          // Leaves the body as it is, so this case shows that a change outside the text also
          // counts as a changed page.
          page = page.apply_metadata_update(std::nullopt, "Medium", {"memory"}, changed_at).value();
          break;
        case Change::MergeIntoIt:
          page = knowledge::StoredConceptWiki::try_new_with_level(
                     page.id(), page.name(), page.level(), page.description(), page.surprise(), page.tags(),
                     "## Definition\nReview at growing intervals.\nCards with prompts.\n\n## Evidence\n\n## History\n",
                     page.created_at(), changed_at)
                     .value();
          // The merged concept is marked as deleted while its text lives on in the page saved
          // below.
          ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), changed_at).has_value());
          break;
      }
      // Page and row are saved from the same object with changed_at, so they agree with each other
      // and both differ from what the running model call was shown.
      ASSERT_TRUE(wiki_.save(page).has_value());
      row = page.to_metadata_record();
      ASSERT_TRUE(metadata_.save(row).has_value());
    };
    run_here(id);
    const auto changed = wiki_.find_by_id(cid("spaced-repetition")).value().value();
    // The answer was built on the page from before the change, so it is refused and no event is
    // logged.
    EXPECT_EQ(thread(id).status, S::Failed);
    EXPECT_EQ(failure_code(id), "revision.page_changed");
    EXPECT_EQ(changed.updated_at(), changed_at) << "the change made during the call stays";
    EXPECT_EQ(applied_events(), events_before);

    // The same call again, with no reset in between: the worker takes up a thread that is Failed.
    run_here(id);
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(thread(id).status, S::Applied);
    EXPECT_EQ(model_.seen.back(), changed.body()) << "the retry asks about the page as it is now";
    const auto after = wiki_.find_by_id(cid("spaced-repetition")).value().value();
    EXPECT_NE(after.body().find(kept), std::string::npos) << after.body();
    // This is the telling check for the tag case, where the kept line of text would still be there
    // even if the tags had been lost.
    EXPECT_EQ(after.tags(), changed.tags());
    EXPECT_EQ(applied_events(), events_before + 1);
  }
}

}  // namespace
}  // namespace qv::revision
