/*
 * Runs the revision request commands (create, reply, retry, start-up recovery and the read views)
 * against a workspace database and checks what they store, what they return and which threads they
 * hand to a worker. No worker runs: a fake launcher notes each thread id and gives the answer the
 * test has set. Tests seed threads in a chosen status, call one command, then read the rows back
 * through the fixture. Refusals share the code validation.request.invalid, and where the state is
 * compared afterwards it must be unchanged. The last test needs no database, because it picks an
 * outcome from a plain list of handoffs.
 */
#include <gtest/gtest.h>

#include "revision/commands/revision_request_commands.hpp"
#include "revision_fixture.hpp"
#include "support/collected_diagnostics.hpp"

namespace qv::revision::commands {
namespace {

using shared::DomainError;
using test::at;
using test::cid;
using S = RevisionRequestStatus;
using H = RevisionHandoffStatus;

// The settings sit in a public field and load() returns whatever the field holds at that moment,
// so a test can change a value between two commands.
class FixedScoringSettings final : public scoring::ScoringSettingsSource {
 public:
  shared::Result<scoring::ScoringSettings> load() const override { return settings; }
  scoring::ScoringSettings settings;
};

class RevisionCommandsTest : public test::RevisionWorkspace {
 protected:
  // Records the threads handed to a worker; answers as told.
  RevisionProcessorLauncher launcher() {
    // The id is recorded before the answer is chosen, so a launch that fails still shows up in
    // launched_. An error takes priority over launch_answer_. The lambda reads the fixture through
    // this, so changes to either field also affect a launcher made earlier.
    return [this](std::int64_t thread_id) -> shared::Result<bool> {
      launched_.push_back(thread_id);
      if (launch_error_) return std::unexpected(*launch_error_);
      return launch_answer_;
    };
  }
  // The type is pasted between single quotes in the SQL, so pass a plain literal without a quote
  // in it.
  std::int64_t reference_logs(const char* type) {
    return count(std::string("SELECT COUNT(*) FROM reference_logs WHERE event_type = '") + type + "'");
  }

  FixedScoringSettings settings_;
  std::vector<std::int64_t> launched_;
  std::optional<DomainError> launch_error_;
  bool launch_answer_ = true;
  // Retry consults this state to tell a stale claim from one whose worker is still running; a test
  // enqueues an id here to play the running worker.
  RevisionRequestProcessorDispatchState dispatch_;
};

// Follows one creation through its effects: the thread row, its message, one RevisionRequested log
// entry and a single launch for the returned id.
TEST_F(RevisionCommandsTest, CreateStoresOneWaitingThreadWithItsMessageAndUseThenStartsItsWorker) {
  const auto id = create_revision_request("spaced-repetition", "  Sharpen the definition.\n", database_, settings_,
                                          score_updater_, launcher());
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(launched_, std::vector<std::int64_t>{*id});
  const auto stored = thread(*id);
  EXPECT_EQ(stored.status, S::AwaitingLlm);
  // Thread and message share one creation instant, so nothing may read the clock a second time
  // between the two inserts.
  EXPECT_EQ(stored.created_at, stored.updated_at);
  const auto messages = repository_.list_messages(*id).value();
  ASSERT_EQ(messages.size(), 1u);
  // The two leading spaces and the trailing line feed are trimmed before the body is stored.
  EXPECT_EQ(messages[0].body, "Sharpen the definition.");
  EXPECT_EQ(messages[0].created_at, stored.created_at);
  EXPECT_EQ(reference_logs("RevisionRequested"), 1);
}

// Each row breaks one precondition: a blank body, a deleted concept, an alias, an unknown concept,
// a malformed slug or a decay of zero.
TEST_F(RevisionCommandsTest, CreateRefusalsLeaveNothingBehind) {
  add_concept("merged-away", "Merged", "## Definition\nGone.\n");
  exec(
      "INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES ('merged-away', 'flashcards', "
      "'2025-01-01T00:00:00+00:00')");
  // The alias row points merged-away at flashcards, so this deletion affects two cases: the
  // concept itself and the alias whose canonical concept is gone.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), at("2025-02-01T00:00:00Z")).has_value());
  const struct {
    const char* concept_id;
    const char* body;
    // The last row pairs a usable concept and body with 0.0, so its refusal can only come from the
    // scoring settings.
    double decay;
  } cases[] = {
      {"spaced-repetition", " \u3000\n", 0.5}, {"flashcards", "Sharpen.", 0.5},
      {"merged-away", "Sharpen.", 0.5},        {"nobody", "Sharpen.", 0.5},
      {"Not A Slug", "Sharpen.", 0.5},         {"spaced-repetition", "Sharpen.", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concept_id);
    settings_.settings.act_r_decay = c.decay;
    EXPECT_EQ(create_revision_request(c.concept_id, c.body, database_, settings_, score_updater_, launcher()).error(),
              "validation.request.invalid");
  }
  // Counted once after the loop, so a row left behind by any of the six refusals fails the test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revision_request_threads"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revision_request_messages"), 0);
  EXPECT_EQ(reference_logs("RevisionRequested"), 0);
  EXPECT_TRUE(launched_.empty());
}

// A reply is accepted from AwaitingUser, Failed and Applied, and moves the thread to AwaitingLlm.
// Open, AwaitingLlm and Closed refuse it, and so does a thread whose handoff is still pending.
TEST_F(RevisionCommandsTest, ReplyReopensAThreadOnlyWhereTheUserOwesTheNextStep) {
  const struct {
    S status;
    std::optional<H> handoff;
    bool accepted;
  } cases[] = {
      {S::AwaitingUser, {}, true},
      {S::Failed, {}, true},
      {S::Applied, {}, true},
      {S::Open, {}, false},
      {S::AwaitingLlm, {}, false},
      {S::Closed, {}, false},
      {S::AwaitingLlm, H::Pending, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.status)) + (c.handoff ? " with handoff" : ""));
    const auto id = seed_thread(c.status, c.handoff);
    // Kept whole, so that a refusal is checked against the complete thread and not just its
    // status.
    const auto before = thread(id);
    // launched_ lives as long as the test, so without this the ids of earlier rows would leak into
    // the comparison below.
    launched_.clear();
    const auto replied =
        reply_revision_request(id, "Keep the Evidence.", database_, settings_, score_updater_, launcher());
    EXPECT_EQ(replied.has_value(), c.accepted);
    // A seeded thread starts with one message; an accepted reply makes it two, and a refused one
    // must not add its text.
    EXPECT_EQ(repository_.list_messages(id).value().size(), c.accepted ? 2u : 1u);
    if (c.accepted) {
      EXPECT_EQ(thread(id).status, S::AwaitingLlm);
      EXPECT_EQ(launched_, std::vector<std::int64_t>{id});
    } else {
      EXPECT_EQ(replied.error(), "validation.request.invalid");
      EXPECT_EQ(thread(id), before);
      EXPECT_TRUE(launched_.empty());
    }
  }
  // Zero and negative ids can never name a thread, and 999 is an id that was not seeded; all three
  // get the same refusal as a wrong status.
  for (std::int64_t bad : {0, -3, 999}) {
    EXPECT_EQ(reply_revision_request(bad, "Hi", database_, settings_, score_updater_, launcher()).error(),
              "validation.request.invalid");
  }
}

// Retry accepts a failed thread, or one awaiting the model whose handoff is pending or claimed. A
// stale claim goes from Applying back to Pending and yields true; with a worker running, the claim
// stays Applying and the answer is false.
TEST_F(RevisionCommandsTest, RetryRecoversAStaleClaimOnlyWhenNoWorkerRuns) {
  const struct {
    const char* name;
    S status;
    std::optional<H> handoff;
    bool worker_running;
    // True means a worker was started, and false means the launcher declined because one already
    // runs, which is not an error.
    std::optional<bool> answer;  // none: refused
    std::optional<H> handoff_after;
  } cases[] = {
      {"failed", S::Failed, {}, false, true, {}},
      {"pending handoff", S::AwaitingLlm, H::Pending, false, true, H::Pending},
      {"stale claim", S::AwaitingLlm, H::Applying, false, true, H::Pending},
      {"claim of a running worker", S::AwaitingLlm, H::Applying, true, false, H::Applying},
      {"claim of a thread that moved on", S::Failed, H::Applying, false, std::nullopt, H::Applying},
      {"applied handoff", S::AwaitingLlm, H::Applied, false, std::nullopt, H::Applied},
      {"waiting for the user", S::AwaitingUser, {}, false, std::nullopt, {}},
      {"awaiting the model", S::AwaitingLlm, {}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = seed_thread(c.status, c.handoff);
    // Must come before the retry, because this entry is what keeps the Applying claim from being
    // reset to Pending.
    if (c.worker_running) dispatch_.try_enqueue(id);
    launch_answer_ = !c.worker_running;
    const auto retried = retry_revision_request_thread(id, database_, dispatch_, launcher());
    if (c.answer) {
      ASSERT_TRUE(retried.has_value()) << retried.error();
      EXPECT_EQ(*retried, *c.answer);
    } else {
      EXPECT_EQ(retried.error(), "validation.request.invalid");
    }
    if (c.handoff_after) {
      // A thread is seeded with at most one handoff, so the first entry is the one the row
      // describes.
      EXPECT_EQ(repository_.list_handoffs(id).value().at(0).status, *c.handoff_after);
    }
  }
}

// A failed launch does not undo the creation. The caller still gets the id, and the thread ends up
// Failed instead of waiting for a worker that never came.
TEST_F(RevisionCommandsTest, AWorkerThatCannotStartLeavesTheNewThreadRetryable) {
  launch_error_ = DomainError::infrastructure("failed to start revision request processor thread: no threads left");
  // Collection has to begin before the command runs, since the dispatch failure is reported only
  // as diagnostic output, not in the returned result.
  qv::test::CollectedDiagnostics diagnostics;
  const auto id =
      create_revision_request("spaced-repetition", "Sharpen.", database_, settings_, score_updater_, launcher());
  const auto output = diagnostics.take();
  ASSERT_TRUE(id.has_value());
  // The line carries the error code and not the detail text given to the launch error above.
  EXPECT_EQ(output, "revision request processor dispatch failed for thread " + std::to_string(*id) +
                        ": infrastructure.unexpected\n");
  // Failed matters here: a thread left in AwaitingLlm without a handoff would be refused by retry.
  EXPECT_EQ(thread(*id).status, S::Failed);
  // The launcher reads this field on each call, so the error must be cleared for the retry to
  // start a worker.
  launch_error_.reset();
  EXPECT_EQ(retry_revision_request_thread(*id, database_, dispatch_, launcher()).value(), true);
}

// Seeds one thread for each outcome: a claim to return, an orphan to fail, and two that recovery
// must leave alone.
TEST_F(RevisionCommandsTest, StartUpRecoveryReturnsClaimsAndFailsOrphanedThreadsInOneTransaction) {
  const auto claimed = seed_thread(S::AwaitingLlm, H::Applying);
  const auto orphaned = seed_thread(S::AwaitingLlm);
  const auto waiting = seed_thread(S::AwaitingUser);
  const auto moved_on = seed_thread(S::Failed, H::Applying);
  const auto recovery = recover_revision_requests_at_startup(database_, at("2025-04-01T00:00:00Z")).value();
  // Only the claim of the thread still awaiting the model counts. The Applying handoff of the
  // Failed thread is skipped, so the result is 1 and not 2.
  EXPECT_EQ(recovery.recovered_claims, 1);
  EXPECT_EQ(recovery.failed_threads, 1);
  EXPECT_EQ(handoff(thread(claimed).pending_handoff_id->value()).status, H::Pending);
  EXPECT_EQ(thread(claimed).status, S::AwaitingLlm);
  EXPECT_EQ(thread(orphaned).status, S::Failed);
  // The instant passed to recovery becomes the update time of the failed thread.
  EXPECT_EQ(thread(orphaned).updated_at, at("2025-04-01T00:00:00Z"));
  EXPECT_EQ(thread(waiting).status, S::AwaitingUser);
  EXPECT_EQ(handoff(thread(moved_on).pending_handoff_id->value()).status, H::Applying);
  // Both can move on by a retry.
  EXPECT_TRUE(retry_revision_request_thread(claimed, database_, dispatch_, launcher()).value());
  EXPECT_TRUE(retry_revision_request_thread(orphaned, database_, dispatch_, launcher()).value());
}

// Checks the JSON views of an applied and a failed thread, then the refusals for bad ids and for a
// deleted concept.
TEST_F(RevisionCommandsTest, ViewsSummariseEveryThreadOfAnActiveConcept) {
  const auto applied = seed_thread(S::AwaitingLlm, H::Applied);
  // This has no WHERE clause, so it must run while the first thread's handoff is the only one
  // stored.
  exec("UPDATE revision_request_handoffs SET applied_at = '2025-03-03T00:00:00+00:00'");
  // Puts the thread into its finished form by hand: status applied, no pending handoff, and the
  // same instant as applied_at.
  exec(
      "UPDATE revision_request_threads SET status = 'applied', pending_handoff_id = NULL, updated_at = "
      "'2025-03-03T00:00:00+00:00' WHERE id = " +
      std::to_string(applied));
  const auto failed = seed_thread(S::Failed, std::nullopt, std::string(3000, 'q'));
  const auto list = list_revision_request_threads("spaced-repetition", database_, metadata_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const nlohmann::ordered_json first = (*list)[0];
  // Comparing dumps of ordered JSON checks the key order as well as the values. The expected
  // handoffId reuses the thread id, which holds because both are the first rows of their tables.
  EXPECT_EQ(
      first.dump(),
      nlohmann::ordered_json::parse(
          R"({"threadId":)" + std::to_string(applied) +
          R"(,"conceptId":"spaced-repetition","status":"applied","createdAt":"2025-03-01T10:00:00+00:00",)"
          R"("updatedAt":"2025-03-03T00:00:00+00:00","closedAt":null,"pendingHandoffId":null,"retryable":false,)"
          R"("latestMessagePreview":"Please sharpen the definition.","messageCount":1,"appliedOutcome":{)"
          R"("handoffId":)" +
          std::to_string(applied) +
          R"(,"appliedSummary":"Sharpened the definition","rationaleSummary":"The user asked",)"
          R"("proposedBy":"assistant","createdAt":"2025-03-01T10:00:00+00:00",)"
          R"("appliedAt":"2025-03-03T00:00:00+00:00","previousBody":"## Definition\nReview at growing intervals.\n\n)"
          R"(## Evidence\n\n## History\n"},"failureCode":null})")
          .dump());
  const nlohmann::ordered_json second = (*list)[1];
  EXPECT_EQ(second["retryable"], true);
  // The preview is the full message: all 3000 characters come back uncut.
  EXPECT_EQ(second["latestMessagePreview"].get<std::string>().size(), 3000u);

  // The reason a run stopped is kept with its thread and read back with it.
  exec("UPDATE revision_request_threads SET failure_code = 'revision.page_changed' WHERE id = " +
       std::to_string(failed));
  EXPECT_EQ(nlohmann::ordered_json(
                (*list_revision_request_threads("spaced-repetition", database_, metadata_))[1])["failureCode"],
            "revision.page_changed");
  const auto fetched = fetch_revision_request_thread(failed, database_, metadata_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  const nlohmann::ordered_json thread_json = *fetched;
  EXPECT_EQ(thread_json["failureCode"], "revision.page_changed");
  // The count and the preview are derived values, so they are compared with the message list they
  // summarise.
  EXPECT_EQ(thread_json["messageCount"], thread_json["messages"].size());
  EXPECT_EQ(thread_json["messages"].back()["body"], thread_json["latestMessagePreview"]);
  EXPECT_EQ(thread_json["messages"][0]["authorRole"], "user");

  for (std::int64_t bad : {0, 999}) {
    EXPECT_EQ(fetch_revision_request_thread(bad, database_, metadata_).error(), "validation.request.invalid");
  }
  // An active concept without threads gives an empty list, not an error.
  EXPECT_TRUE(list_revision_request_threads("flashcards", database_, metadata_).value().empty());
  // From here on the concept is deleted. Its threads are still stored, but neither the list nor a
  // direct fetch by id may show them.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("spaced-repetition"), at("2025-04-01T00:00:00Z")).has_value());
  EXPECT_EQ(list_revision_request_threads("spaced-repetition", database_, metadata_).error(),
            "validation.request.invalid");
  EXPECT_EQ(fetch_revision_request_thread(failed, database_, metadata_).error(), "validation.request.invalid");
}

TEST(LatestAppliedOutcome, TakesTheLatestAppliedHandoffAndIgnoresTheRest) {
  // Builds a valid pending handoff first, then overwrites id, status and applied_at directly, so
  // any combination can be set up without a database.
  const auto handoff_at = [](std::int64_t id, H status, const char* created, std::optional<const char*> applied) {
    auto handoff =
        pending_handoff(1, cid("a"), "s" + std::to_string(id), "r", "b", RevisionHandoffProposedBy::User, at(created))
            .value();
    handoff.id = id;
    handoff.status = status;
    if (applied) handoff.applied_at = at(*applied);
    return handoff;
  };
  // In the first row handoff 1 wins with January 5 over January 3, although handoff 2 was created
  // later. In the third, handoff 2 has no applied_at, so its creation on January 6 is compared
  // with January 5 and wins.
  const struct {
    const char* name;
    std::vector<RevisionRequestHandoff> handoffs;
    std::optional<std::int64_t> chosen;
  } cases[] = {
      {"later applied_at wins",
       {handoff_at(1, H::Applied, "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"),
        handoff_at(2, H::Applied, "2025-01-02T00:00:00Z", "2025-01-03T00:00:00Z")},
       1},
      {"equal instants: higher id",
       {handoff_at(3, H::Applied, "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"),
        handoff_at(2, H::Applied, "2025-01-02T00:00:00Z", "2025-01-05T00:00:00Z")},
       3},
      {"no applied_at competes with created_at",
       {handoff_at(1, H::Applied, "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"),
        handoff_at(2, H::Applied, "2025-01-06T00:00:00Z", std::nullopt)},
       2},
      {"pending and applying never count",
       {handoff_at(1, H::Pending, "2025-01-01T00:00:00Z", std::nullopt),
        handoff_at(2, H::Applying, "2025-01-02T00:00:00Z", std::nullopt)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = latest_applied_outcome(c.handoffs).value();
    // Stops the test on a mismatch, so the expected id below is only read when there is one.
    ASSERT_EQ(outcome.has_value(), c.chosen.has_value());
    if (outcome) {
      EXPECT_EQ(outcome->handoff_id, *c.chosen);
    }
  }
}

}  // namespace
}  // namespace qv::revision::commands
