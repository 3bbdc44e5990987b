/*
 * Drives apply_handoff_and_finalize against a real database and real wiki pages and checks how far
 * the page, the handoff row and the thread row have moved after each way an apply can end.
 * Failures are made on two sides: a wrapper around the real knowledge service returns errors in
 * place of an apply or a rollback, and SQLite triggers refuse the status updates that finalize the
 * thread or release the claim. One test forks a child that exits straight after the write, then
 * runs startup recovery and a retry in the parent. The last test varies the user's message and
 * shows that it decides whether a table may be dropped.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "knowledge/application/apply_revision_request_handoff.hpp"
#include "revision/application/apply_handoff_and_finalize.hpp"
#include "revision/commands/revision_request_commands.hpp"
#include "revision_fixture.hpp"

namespace qv::revision {
namespace {

using shared::DomainError;
using test::at;
using test::cid;
using S = RevisionRequestStatus;
using H = RevisionHandoffStatus;

// The real knowledge service, with an apply or a rollback made to fail.
class FaultyKnowledge final : public knowledge::KnowledgeRevisionPort {
 public:
  // Keeps a reference, so the wrapped service must outlive this object; in the test it is declared
  // before the loop that creates the wrappers.
  explicit FaultyKnowledge(const knowledge::KnowledgeRevisionPort& inner) : inner_(inner) {}
  shared::Result<knowledge::ApplyRevisionResult> apply_handoff(const RevisionRequestHandoff& handoff,
                                                               shared::Timestamp applied_at) const override {
    // A set apply_error returns before the inner service is reached, so the page and its row stay
    // untouched, like a failure that comes before any write.
    if (apply_error) return std::unexpected(*apply_error);
    return inner_.apply_handoff(handoff, applied_at);
  }
  shared::Result<void> rollback_applied_handoff(const knowledge::PreviousConceptState& previous) const override {
    // Counted before the error check, so a rollback made to fail still counts as an attempt; the
    // Rollback case expects 1 just as the Finalize case does.
    ++rollbacks;
    if (rollback_error) return std::unexpected(*rollback_error);
    return inner_.rollback_applied_handoff(previous);
  }
  std::optional<DomainError> apply_error;
  std::optional<DomainError> rollback_error;
  // Mutable because the port's methods are const while the count has to grow inside one of them.
  mutable int rollbacks = 0;

 private:
  const knowledge::KnowledgeRevisionPort& inner_;
};

// ClaimTaken is made by seeding the handoff as Applying, the two Apply faults by errors set on
// FaultyKnowledge, and Finalize by a trigger. Rollback needs both the trigger and an error, since
// in these cases a rollback is reached through a failed finalize.
enum class Fault { None, ClaimTaken, ApplyInfra, ApplyValidation, Finalize, Rollback };

// One row pairs a fault with the state expected after it. release_fails is kept apart from fault
// because a refused release can follow a failed apply as well as a failed finalize.
struct Case {
  const char* name;
  Fault fault;
  bool release_fails;
  // Expected afterwards.
  bool page_changed;
  H handoff;
  S thread;
  // Whether the thread still has its pending_handoff_id. It is cleared on success and on a detach,
  // and kept in the other rows, where the handoff is not settled yet.
  bool still_points;
  const char* message;  // empty for success; "{F}" stands for the finalize error
};

// Two layers in one text: the trigger's "thread row refused", and in front of it the prefix added
// by the failed thread update. The trigger below and this constant have to change together.
const char* const kFinalizeError = "infrastructure error: failed to update revision request thread: thread row refused";

// A claim that was released shows as Pending, one that was not as Applying. The page ends up
// changed in two rows: on success, and when finalizing and the rollback both fail, because then
// nothing has undone the write.
const Case kCases[] = {
    {"success", Fault::None, false, true, H::Applied, S::Applied, false, ""},
    {"claim refused", Fault::ClaimTaken, false, false, H::Applying, S::AwaitingLlm, true,
     "revision request handoff '{H}' is still applying; recover the stale claim before retrying"},
    {"apply failed, released", Fault::ApplyInfra, false, false, H::Pending, S::AwaitingLlm, true, "wiki disk is full"},
    {"apply failed, release failed", Fault::ApplyInfra, true, false, H::Applying, S::AwaitingLlm, true,
     "revision request apply failed: infrastructure error: wiki disk is full; handoff claim release failed: "
     "infrastructure error: failed to release revision request handoff apply claim: release refused"},
    {"apply can never succeed: detached", Fault::ApplyValidation, false, false, H::Pending, S::Failed, false,
     "the new body drops a section"},
    {"finalize failed, rolled back and released", Fault::Finalize, false, false, H::Pending, S::AwaitingLlm, true,
     "revision request apply finalize failed; rollback applied: {F}"},
    {"finalize failed, rolled back, release failed", Fault::Finalize, true, false, H::Applying, S::AwaitingLlm, true,
     "revision request apply finalize failed; rollback applied but handoff claim release failed: infrastructure "
     "error: failed to release revision request handoff apply claim: release refused; original finalize error: {F}"},
    {"finalize failed, rollback failed", Fault::Rollback, false, true, H::Applying, S::AwaitingLlm, true,
     "revision request apply finalize failed: {F}; rollback failed: infrastructure error: wiki disk went away"},
};

// Replaces the first occurrence of each key, which is enough as long as no message holds the same
// key twice. With handoff id 3, "handoff '{H}' is still applying" becomes "handoff '3' is still
// applying".
std::string expand(std::string text, std::int64_t handoff_id) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{H}", std::to_string(handoff_id)},
                            std::pair<std::string, std::string>{"{F}", kFinalizeError}}) {
    if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

class ApplyHandoffTest : public test::RevisionWorkspace {};

// The rows run one after another in the same database, so each iteration first clears what the
// previous one left behind.
TEST_F(ApplyHandoffTest, EachOutcomeLeavesPageHandoffAndThreadAsDescribed) {
  const knowledge::KnowledgeRevisionService service(metadata_, wiki_);
  const auto run_time = at("2025-03-02T08:00:00Z");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The triggers live in the database and not in the fault object, so they would last into the
    // next row unless dropped. Marking the earlier handoffs as applied leaves none of them open
    // when the next thread is seeded on the same concept.
    exec(
        "DROP TRIGGER IF EXISTS refuse_release; DROP TRIGGER IF EXISTS refuse_finalize;"
        "UPDATE revision_request_handoffs SET status = 'applied'");
    // Saves the original body again, since an earlier row may have left the revised page;
    // otherwise the page_changed check would start from a page that already differs.
    add_concept("spaced-repetition", "Spaced Repetition", test::kBody);
    // An Applying handoff is what a claim held by another run looks like, so this row meets the
    // refusal without a second run.
    const auto id = seed_thread(S::AwaitingLlm, c.fault == Fault::ClaimTaken ? H::Applying : H::Pending);
    const auto handoff_id = thread(id).pending_handoff_id->value();
    // Events of earlier rows stay in the table, so the checks below compare with this count
    // instead of a fixed number.
    const auto logs_before = count("SELECT COUNT(*) FROM reference_logs WHERE event_type = 'RevisionApplied'");
    FaultyKnowledge knowledge(service);
    if (c.fault == Fault::ApplyInfra) knowledge.apply_error = DomainError::infrastructure("wiki disk is full");
    if (c.fault == Fault::ApplyValidation)
      knowledge.apply_error = DomainError::validation("the new body drops a section");
    // Both faults need finalizing to fail. RAISE(ABORT) undoes the UPDATE that fired the trigger,
    // and as it fires only for a new status of 'applied', a thread update to another status still
    // goes through.
    if (c.fault == Fault::Finalize || c.fault == Fault::Rollback) {
      exec(
          "CREATE TRIGGER refuse_finalize BEFORE UPDATE ON revision_request_threads WHEN NEW.status = 'applied' "
          "BEGIN SELECT RAISE(ABORT, 'thread row refused'); END;");
    }
    if (c.fault == Fault::Rollback) knowledge.rollback_error = DomainError::infrastructure("wiki disk went away");
    // Refuses only a move to 'pending', which is how a claim is released, so taking the claim
    // still works and the handoff is then stuck at Applying.
    if (c.release_fails) {
      exec(
          "CREATE TRIGGER refuse_release BEFORE UPDATE ON revision_request_handoffs WHEN NEW.status = 'pending' "
          "BEGIN SELECT RAISE(ABORT, 'release refused'); END;");
    }

    const auto outcome = apply_handoff_and_finalize(id, handoff_id, cid("spaced-repetition"), database_, *stores_,
                                                    knowledge, score_updater_, test::scoring_parameters(), run_time);
    if (*c.message == '\0') {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(*outcome, (RevisionProcessingOutcome{id, handoff_id}));
      // Both rows carry the time passed in, not a clock reading taken during the call, which is
      // why exact equality can be asked for.
      EXPECT_EQ(handoff(handoff_id).applied_at, run_time);
      EXPECT_EQ(thread(id).updated_at, run_time);
      EXPECT_EQ(count("SELECT COUNT(*) FROM reference_logs WHERE event_type = 'RevisionApplied'"), logs_before + 1);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), expand(c.message, handoff_id));
      // This holds even where the page stays changed: after a failed rollback the new body is on
      // the page, yet no RevisionApplied event was kept.
      EXPECT_EQ(count("SELECT COUNT(*) FROM reference_logs WHERE event_type = 'RevisionApplied'"), logs_before);
    }
    // Compares two booleans: "the body differs from kBody" must equal the row's page_changed. For
    // a finalize that was rolled back, this proves that the old body is really back, beyond what
    // the message claims.
    EXPECT_EQ(page_body("spaced-repetition") != test::kBody, c.page_changed);
    EXPECT_EQ(handoff(handoff_id).status, c.handoff);
    EXPECT_EQ(thread(id).status, c.thread);
    EXPECT_EQ(thread(id).pending_handoff_id.has_value(), c.still_points);
    // A failed apply has written nothing, so no rollback may be tried for it; the end state alone
    // would not reveal a needless call.
    EXPECT_EQ(knowledge.rollbacks, c.fault == Fault::Finalize || c.fault == Fault::Rollback ? 1 : 0);
  }
}

// Neither refusal may touch the page. The first rests on the handoff's own status, the second on
// the thread's pending_handoff_id.
TEST_F(ApplyHandoffTest, AClaimIsRefusedForAHandoffTheThreadNoLongerPointsToOrThatWasApplied) {
  const knowledge::KnowledgeRevisionService service(metadata_, wiki_);
  // The thread is left pointing at a handoff that is already Applied, so the pointer matches and
  // the status is the reason for the refusal.
  const auto id = seed_thread(S::AwaitingLlm, H::Applied);
  const auto handoff_id = thread(id).pending_handoff_id->value();
  const auto run = [&](std::int64_t handoff) {
    return apply_handoff_and_finalize(id, handoff, cid("spaced-repetition"), database_, *stores_, service,
                                      score_updater_, test::scoring_parameters(), at("2025-03-02T08:00:00Z"));
  };
  EXPECT_EQ(run(handoff_id).error(), DomainError::validation("revision request handoff '" + std::to_string(handoff_id) +
                                                             "' was already applied"));
  // No handoff with this id was seeded, yet the expected error speaks of the thread's pointer and
  // not of a handoff that cannot be found.
  EXPECT_EQ(run(handoff_id + 5).error(),
            DomainError::validation("revision request thread '" + std::to_string(id) +
                                    "' no longer points to handoff '" + std::to_string(handoff_id + 5) + "'"));
  EXPECT_EQ(page_body("spaced-repetition"), test::kBody);
}

// Ends the process as a kill would, right after the page and row are written
// and before the apply is recorded.
class KilledAfterTheWrite final : public knowledge::KnowledgeRevisionPort {
 public:
  explicit KilledAfterTheWrite(const knowledge::KnowledgeRevisionPort& inner) : inner_(inner) {}
  shared::Result<knowledge::ApplyRevisionResult> apply_handoff(const RevisionRequestHandoff& handoff,
                                                               shared::Timestamp applied_at) const override {
    // The inner apply has returned before the process ends. _exit runs no destructors and no
    // atexit handlers, so nothing can undo the write or release the claim on the way out. Code 42
    // means that the apply succeeded, 1 that it gave an error.
    const auto applied = inner_.apply_handoff(handoff, applied_at);
    ::_exit(applied ? 42 : 1);
  }
  // A rollback is not expected in this run; leaving with 1 makes the parent's check for 42 fail if
  // one happens.
  shared::Result<void> rollback_applied_handoff(const knowledge::PreviousConceptState&) const override { ::_exit(1); }

 private:
  const knowledge::KnowledgeRevisionPort& inner_;
};

// The order is seed, fork, wait, recover, retry. Parent and child work on the same files, so the
// parent finds what the child left, as a restarted program would.
TEST_F(ApplyHandoffTest, AKillBetweenThePageWriteAndTheRecordIsFinishedAsApplied) {
  const auto id = seed_thread(S::AwaitingLlm, H::Pending);
  const auto handoff_id = thread(id).pending_handoff_id->value();
  const auto run_time = at("2025-03-02T08:00:00Z");
  // An SQLite connection must not be carried across a fork, so the child opens the database file
  // again and leaves the inherited database_ alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The run of the killed process, on handles of its own.
    auto database = shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db");
    // The child ends with _exit and uses no gtest assertion or return, because returning would let
    // a second process carry on with the rest of the test run.
    if (!database) ::_exit(1);
    const workspace::MarkdownConceptWikiRepository wiki(dir_.path());
    const knowledge::SqliteConceptMetadataRepository metadata(*database);
    const knowledge::KnowledgeRevisionService service(metadata, wiki);
    const KilledAfterTheWrite killed(service);
    (void)apply_handoff_and_finalize(id, handoff_id, cid("spaced-repetition"), *database, *stores_, killed,
                                     score_updater_, test::scoring_parameters(), run_time);
    ::_exit(1);
  }
  int status = 0;
  // Waits until the child is gone, so that its write is finished and its file locks are dropped
  // before the parent reads.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only KilledAfterTheWrite exits with 42, and only after a successful inner apply. Code 1 stands
  // for a database that did not open, a failed apply, a rollback, or a call that came back without
  // reaching the exit.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the child wrote the page and stopped there";
  const std::string written = page_body("spaced-repetition");
  ASSERT_NE(written, test::kBody);
  // The child had taken the claim before it wrote the page and was gone before it could settle it.
  EXPECT_EQ(handoff(handoff_id).status, H::Applying);

  // The next start, then the retry.
  ASSERT_EQ(commands::recover_revision_requests_at_startup(database_, at("2025-03-03T00:00:00Z"))->recovered_claims, 1);
  // The retry depends on the recovery above: with the handoff still at Applying it would be
  // refused, as in the "claim refused" row.
  const knowledge::KnowledgeRevisionService service(metadata_, wiki_);
  const auto retried =
      apply_handoff_and_finalize(id, handoff_id, cid("spaced-repetition"), database_, *stores_, service, score_updater_,
                                 test::scoring_parameters(), at("2025-03-03T01:00:00Z"));
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(thread(id).status, S::Applied);
  EXPECT_EQ(handoff(handoff_id).status, H::Applied);
  // The child ended before recording its apply, so this one event comes from the retry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reference_logs WHERE event_type = 'RevisionApplied'"), 1);
  EXPECT_EQ(page_body("spaced-repetition"), written) << "the page is written once, with one History entry";
  EXPECT_EQ(handoff(handoff_id).base->body, test::kBody) << "the body it replaced is kept with the handoff";
}

// What the user asked for in the thread decides whether a part of the page may
// go: the same answer is refused for one request and applied for the other.
TEST_F(ApplyHandoffTest, APartOfThePageGoesOnlyWhenTheThreadAskedForIt) {
  const knowledge::KnowledgeRevisionService service(metadata_, wiki_);
  // The two bodies differ in nothing but the table, so its removal is the only thing that a
  // refusal can be about.
  const std::string with_table =
      "## Definition\nReview at growing intervals.\n\n| Gap | Recall |\n|---|---|\n| 1 day | 70% |\n\n## Evidence\n\n"
      "## History\n";
  const std::string without_table = "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\n";
  const struct {
    const char* request;
    bool applied;
  } cases[] = {{"Please sharpen the definition.", false}, {"Remove the table, the numbers are wrong.", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The refused case leaves its handoff Pending; it is closed here before the same concept gets
    // another one.
    exec("UPDATE revision_request_handoffs SET status = 'applied'");
    add_concept("spaced-repetition", "Spaced Repetition", with_table);
    const auto id = seed_thread(S::AwaitingLlm, H::Pending, c.request);
    const auto handoff_id = thread(id).pending_handoff_id->value();
    // seed_thread proposes kRevisedBody, so the proposed body is swapped in the stored row. The
    // base was read from the page with the table, because add_concept ran before the seeding.
    exec("UPDATE revision_request_handoffs SET updated_body = '" + without_table +
         "' WHERE id = " + std::to_string(handoff_id));
    const auto outcome =
        apply_handoff_and_finalize(id, handoff_id, cid("spaced-repetition"), database_, *stores_, service,
                                   score_updater_, test::scoring_parameters(), at("2025-03-02T08:00:00Z"));
    EXPECT_EQ(outcome.has_value(), c.applied);
    if (c.applied) {
      EXPECT_EQ(page_body("spaced-repetition").find("| Gap |"), std::string::npos);
      EXPECT_EQ(thread(id).status, S::Applied);
    } else {
      // The lost table is named by its header row, the first line of the table in with_table.
      EXPECT_EQ(outcome.error().message(), "revision request handoff must keep the page's tables: '| Gap | Recall |'");
      EXPECT_EQ(page_body("spaced-repetition"), with_table);
      // The thread ends Failed while the handoff stays Pending, the same end state as in the
      // "apply can never succeed" row above.
      EXPECT_EQ(thread(id).status, S::Failed);
      EXPECT_EQ(handoff(handoff_id).status, H::Pending);
    }
  }
}

}  // namespace
}  // namespace qv::revision
