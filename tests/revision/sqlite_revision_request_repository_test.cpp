/*
 * Checks how a SQLite store keeps revision request threads, their messages and their handoffs
 * consistent when two writers compete. Tests seed rows through the fixture, read a thread copy,
 * then write with the status and updated_at they read; a write whose expected values no longer
 * match the row is refused. A handoff goes from pending to applying by a claim, and from there to
 * applied by finalizing or back to pending by release or recovery. Plain SQL puts rows into states
 * that the tests need, such as a moved timestamp or an undecodable field.
 */
#include <gtest/gtest.h>

#include "revision_fixture.hpp"

namespace qv::revision {
namespace {

using test::at;
using test::cid;
using S = RevisionRequestStatus;
using H = RevisionHandoffStatus;

// Both repositories work on one database file through separate handles, so a write on one is a
// real outside change for the other.
class RevisionStoreTest : public test::RevisionWorkspace {
 protected:
  // A second handle on the same file, as a worker has.
  shared::AppDatabase other_ = shared::AppDatabase::initialize(database_.path()).value();
  // Members are built in declaration order, so other_ has to stand above the repository that takes
  // it.
  SqliteRevisionRequestRepository other_repository_{other_};
};

// Three writers start from the same loaded copy. The first save moves the row to AwaitingUser with
// a new updated_at, so the expected values the other two pass, AwaitingLlm and loaded.updated_at,
// no longer fit.
TEST_F(RevisionStoreTest, AWriterThatLostTheRaceLeavesNoRowBehind) {
  const auto id = seed_thread(S::AwaitingLlm);
  const auto loaded = thread(id);
  const auto reply =
      RevisionRequestMessage::try_new(RevisionRequestAuthorRole::Assistant, "Which part?", at("2025-03-01T11:00:00Z"))
          .value();
  auto first = loaded;
  ASSERT_TRUE(first.mark_awaiting_user(at("2025-03-01T11:00:00Z")).has_value());
  // The expected time comes from the untouched loaded copy, because first already went through its
  // transition to 11:00:00.
  ASSERT_TRUE(repository_.save_thread_and_append_message(first, S::AwaitingLlm, loaded.updated_at, reply).has_value());

  const auto concurrent =
      shared::DomainError::validation("revision request thread '" + std::to_string(id) + "' was updated concurrently");
  // The same loaded copy, on the other handle: a message and a handoff are refused.
  auto second = loaded;
  // The stale copy is still AwaitingLlm in memory, so the transition itself succeeds and the
  // refusal can come only from comparing with the stored row.
  ASSERT_TRUE(second.mark_awaiting_user(at("2025-03-01T11:00:01Z")).has_value());
  EXPECT_EQ(other_repository_.save_thread_and_append_message(second, S::AwaitingLlm, loaded.updated_at, reply).error(),
            concurrent);
  auto touched = loaded;
  ASSERT_TRUE(touched.touch_awaiting_llm(at("2025-03-01T11:00:02Z")).has_value());
  const auto handoff = pending_handoff(id, cid("spaced-repetition"), "a", "b", "c", RevisionHandoffProposedBy::User,
                                       at("2025-03-01T11:00:02Z"))
                           .value();
  EXPECT_EQ(
      other_repository_.save_thread_and_create_handoff(touched, S::AwaitingLlm, loaded.updated_at, handoff).error(),
      concurrent);

  // Two rows are the message that seeding creates and the one accepted reply. A third would mean
  // that the refused save had left its message behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM revision_request_messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM revision_request_handoffs"), 0);
  EXPECT_EQ(thread(id).status, S::AwaitingUser);
}

// Losing a claim is a normal result, not an error: the call succeeds and holds an empty optional,
// which is why value() is safe to call before has_value() is checked.
TEST_F(RevisionStoreTest, OnlyOneOfTwoClaimersGetsTheHandoff) {
  const auto id = seed_thread(S::AwaitingLlm, H::Pending);
  const auto handoff_id = thread(id).pending_handoff_id->value();
  auto connection = database_.connection().value();
  auto other = other_.connection().value();
  // The claim hands back the handoff as it is after the change, so the winner already sees
  // Applying.
  const auto first = claim_pending_handoff_in_transaction(*connection, id, handoff_id).value();
  const auto second = claim_pending_handoff_in_transaction(*other, id, handoff_id).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, H::Applying);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(handoff(handoff_id).status, H::Applying);
  // A handoff the thread does not point to is never claimed.
  EXPECT_FALSE(claim_pending_handoff_in_transaction(*connection, id, handoff_id + 1).value().has_value());
}

// Release and recovery return a claim to "pending" only while its
// "awaiting_llm" thread still points to it.
TEST_F(RevisionStoreTest, ReleaseAndRecoveryTouchOnlyAClaimTheirWaitingThreadPointsTo) {
  // The first row is the one combination that may be returned. Each of the others breaks one
  // condition: the second has a thread that no longer waits, the third and fourth a handoff that
  // is not applying.
  const struct {
    S thread_status;
    H handoff_status;
    bool returned;
  } cases[] = {
      {S::AwaitingLlm, H::Applying, true},
      {S::Failed, H::Applying, false},
      {S::AwaitingLlm, H::Pending, false},
      {S::AwaitingLlm, H::Applied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.thread_status)) + "/" + std::string(as_str(c.handoff_status)));
    // Three identical threads are seeded per case because release, single recovery and the sweep
    // each need a claim that no earlier call has changed.
    const auto a = seed_thread(c.thread_status, c.handoff_status);
    const auto b = seed_thread(c.thread_status, c.handoff_status);
    const auto c_thread = seed_thread(c.thread_status, c.handoff_status);
    const auto ha = thread(a).pending_handoff_id->value();
    const auto hb = thread(b).pending_handoff_id->value();
    const auto hc = thread(c_thread).pending_handoff_id->value();
    auto connection = other_.connection().value();
    EXPECT_EQ(release_handoff_claim_in_transaction(*connection, a, ha).value(), c.returned);
    EXPECT_EQ(recover_stale_handoff_claim_in_transaction(*connection, b, hb).value(), c.returned);
    // The sweep covers the whole table. In the first case a and b are already pending again by
    // now, so it counts just the claim of c_thread and returns 1.
    EXPECT_EQ(recover_all_stale_handoff_claims_in_transaction(*connection).value(), c.returned ? 1 : 0);
    const H expected = c.returned ? H::Pending : c.handoff_status;
    EXPECT_EQ(handoff(ha).status, expected);
    EXPECT_EQ(handoff(hb).status, expected);
    EXPECT_EQ(handoff(hc).status, expected);
    // Retires the rows of this case, so that the sweep of the next one cannot count them.
    exec("UPDATE revision_request_handoffs SET status = 'applied'");
  }
}

// Goes through three attempts on one handoff: not yet claimed, claimed but with a stale thread,
// and claimed with a fresh thread. The first two have to leave both rows as they were.
TEST_F(RevisionStoreTest, FinalizeRecordsBothOrNeither) {
  const auto id = seed_thread(S::AwaitingLlm, H::Pending);
  const auto handoff_id = thread(id).pending_handoff_id->value();
  const auto applied_at = at("2025-03-02T00:00:00Z");
  // Still "pending": refused, nothing changes.
  auto refused = database_.with_transaction([&](Connection& connection) {
    return finalize_applied_handoff_in_transaction(connection, thread(id), handoff(handoff_id), S::AwaitingLlm,
                                                   thread(id).updated_at, applied_at);
  });
  EXPECT_EQ(refused.error().message(), "revision request handoff '" + std::to_string(handoff_id) + "' was not pending");
  exec("UPDATE revision_request_handoffs SET status = 'applying'");
  // A thread copy read before another writer moved on loses, and the handoff stays "applying".
  const auto stale = thread(id);
  // Moves updated_at alone. The status still matches AwaitingLlm, so the timestamp by itself has
  // to make the stale copy lose.
  exec("UPDATE revision_request_threads SET updated_at = '2025-03-01T12:00:00+00:00'");
  auto lost = database_.with_transaction([&](Connection& connection) {
    return finalize_applied_handoff_in_transaction(connection, stale, handoff(handoff_id), S::AwaitingLlm,
                                                   stale.updated_at, applied_at);
  });
  EXPECT_TRUE(lost.error().message().ends_with("was updated concurrently"));
  // Handoff and thread change in one transaction, so a refused thread update must not leave the
  // handoff marked applied.
  EXPECT_EQ(handoff(handoff_id).status, H::Applying);
  auto done = database_.with_transaction([&](Connection& connection) {
    return finalize_applied_handoff_in_transaction(connection, thread(id), handoff(handoff_id), S::AwaitingLlm,
                                                   thread(id).updated_at, applied_at);
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(handoff(handoff_id).status, H::Applied);
  // The one applied_at value ends up in two places, as the handoff's applied_at and as the
  // thread's updated_at. The thread also drops its pointer to the handoff.
  EXPECT_EQ(handoff(handoff_id).applied_at, applied_at);
  EXPECT_EQ(thread(id).status, S::Applied);
  EXPECT_FALSE(thread(id).pending_handoff_id.has_value());
  EXPECT_EQ(thread(id).updated_at, applied_at);
}

TEST_F(RevisionStoreTest, ListsKeepTheirOrderAndOneBadRowFailsTheWholeRead) {
  const auto a = seed_thread(S::AwaitingUser);
  const auto b = seed_thread(S::Failed);
  const auto c = seed_thread(S::Applied);
  // Gives a and c the same newest time and leaves b older. The expected order c, a, b then shows
  // newest first, with the later id first on a tie.
  exec("UPDATE revision_request_threads SET updated_at = '2025-03-05T00:00:00+00:00' WHERE id IN (" +
       std::to_string(a) + "," + std::to_string(c) + ")");
  // Has the same created_at as the seeded message, so the id has to decide; messages run oldest
  // first, unlike threads.
  exec("INSERT INTO revision_request_messages (thread_id, author_role, body, created_at) VALUES (" + std::to_string(b) +
       ", 'assistant', 'Same time, later id', '2025-03-01T10:00:00+00:00')");
  const auto threads = repository_.list_threads_by_concept(cid("spaced-repetition")).value();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(*threads[0].id, c);
  EXPECT_EQ(*threads[1].id, a);
  EXPECT_EQ(*threads[2].id, b);
  const auto messages = repository_.list_messages(b).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].body, "Same time, later id");
  // Nothing found is a success with an empty list or optional. Errors are kept for rows that
  // cannot be read.
  EXPECT_TRUE(repository_.list_threads_by_concept(cid("nobody")).value().empty());
  EXPECT_FALSE(repository_.find_thread(999).value().has_value());
  EXPECT_FALSE(repository_.find_thread_snapshot(999).value().has_value());

  // A body of three spaces gets past the table but not past the domain check on reading. This one
  // message of b fails the snapshots of all three threads instead of being left out.
  exec("INSERT INTO revision_request_messages (thread_id, author_role, body, created_at) VALUES (" + std::to_string(b) +
       ", 'user', '   ', '2025-03-09T00:00:00+00:00')");
  const auto blank = repository_.list_thread_snapshots_by_concept(cid("spaced-repetition"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "failed to decode revision request message row: validation error: revision request body must not be empty");
  // Role text is matched with its case, so 'User' is unknown although 'user' is valid. Reading the
  // snapshot of a is not disturbed by the blank message of b.
  exec("UPDATE revision_request_messages SET author_role = 'User' WHERE thread_id = " + std::to_string(a));
  EXPECT_EQ(repository_.find_thread_snapshot(a).error().message(),
            "failed to decode revision request message row: infrastructure error: unknown revision request author "
            "role 'User'");
  // Handoff ids start at 1, so a stored 0 is a decoding error and is not read as "no pending
  // handoff".
  exec("UPDATE revision_request_threads SET pending_handoff_id = 0 WHERE id = " + std::to_string(c));
  EXPECT_EQ(repository_.find_thread(c).error().message(),
            "failed to query revision request thread by id: validation error: revision handoff id must be positive");
}

TEST_F(RevisionStoreTest, AnUpdatedAtInAnotherTextFormReadsButNeverMatchesAnUpdate) {
  const auto id = seed_thread(S::AwaitingLlm);
  // The same instant as 10:00 UTC, written with a space and without an offset. Reading accepts it,
  // but the update compares against the stored text, which differs from the form
  // '2025-03-01T10:00:00+00:00'.
  exec("UPDATE revision_request_threads SET updated_at = '2025-03-01 10:00:00'");
  auto loaded = thread(id);
  EXPECT_EQ(loaded.updated_at, at("2025-03-01T10:00:00Z"));
  // Kept before mark_failed gets its new time, since the update needs the time that was read.
  const auto read = loaded.updated_at;
  ASSERT_TRUE(loaded.mark_failed(at("2025-03-01T11:00:00Z")).has_value());
  auto updated = database_.with_transaction([&](Connection& connection) {
    return update_thread_in_transaction(connection, loaded, S::AwaitingLlm, read, std::nullopt);
  });
  // Equal instants are not enough here: the row counts as changed by someone else, though nobody
  // touched it after the read.
  EXPECT_TRUE(updated.error().message().ends_with("was updated concurrently"));
}

}  // namespace
}  // namespace qv::revision
