/*
 * Applies one handoff in separate steps: a claim transaction, the page write through the knowledge
 * port, and a finalize transaction that records the result and the score event. The page write
 * lies between the two transactions, so a failure is undone by explicit calls instead of by one
 * database rollback. A failed apply releases the claim; a failed finalize first puts the previous
 * page state back and then releases. Each transaction reads the thread or handoff again, because
 * other work may have run since the last one.
 */
#include "revision/application/apply_handoff_and_finalize.hpp"

#include <fmt/format.h>

#include "shared/domain/clock.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;

// Takes the handoff for this run, within one transaction, and returns it as the store hands it
// back. The checks before the store call exist to give each refusal its own message.
Result<RevisionRequestHandoff> claim(const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
                                     std::int64_t thread_id, std::int64_t handoff_id) {
  return database.with_transaction([&](Connection& connection) -> Result<RevisionRequestHandoff> {
    const auto store = stores.in_transaction(connection);
    const auto thread = QV_TRY(store->find_thread(thread_id));
    if (!thread) {
      return std::unexpected(revision_request_thread_not_found(thread_id));
    }
    // The caller read the id earlier, outside this transaction; the thread may since have dropped
    // the handoff or moved on to another.
    if (!thread->pending_handoff_id || thread->pending_handoff_id->value() != handoff_id) {
      return std::unexpected(DomainError::validation(
          fmt::format("revision request thread '{}' no longer points to handoff '{}'", thread_id, handoff_id)));
    }
    const auto handoff = QV_TRY(store->find_handoff(handoff_id));
    if (!handoff) {
      // An infrastructure error, not a validation one: the thread still points to this handoff, so
      // a missing row means the stored data disagree.
      return std::unexpected(DomainError::infrastructure(
          fmt::format("revision request handoff '{}' disappeared before apply claim", handoff_id)));
    }
    switch (handoff->status) {
      // Applying means that a claim is already held, by a run in progress or by one that ended
      // without releasing it. Going on would let two runs write the same page.
      case RevisionHandoffStatus::Applying:
        return std::unexpected(DomainError::validation(fmt::format(
            "revision request handoff '{}' is still applying; recover the stale claim before retrying", handoff_id)));
      case RevisionHandoffStatus::Applied:
        return std::unexpected(
            DomainError::validation(fmt::format("revision request handoff '{}' was already applied", handoff_id)));
      case RevisionHandoffStatus::Pending:
        break;
    }
    auto claimed = QV_TRY(store->claim_pending_handoff(thread_id, handoff_id));
    // An empty result counts as a lost claim even though the status was just read as Pending, so
    // the page is not touched without a claim in hand.
    if (!claimed) {
      return std::unexpected(DomainError::validation(
          fmt::format("revision request handoff '{}' could not be claimed for apply", handoff_id)));
    }
    return std::move(*claimed);
  });
}

// KeepPending leaves the thread pointing to the handoff for another try; Detach also takes it off
// the thread.
enum class AfterRelease { KeepPending, Detach };

Result<void> release(const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
                     std::int64_t thread_id, std::int64_t handoff_id, AfterRelease after) {
  return database.with_transaction([&](Connection& connection) -> Result<void> {
    const auto store = stores.in_transaction(connection);
    QV_TRY(store->release_handoff_claim(thread_id, handoff_id));
    if (after == AfterRelease::KeepPending) return {};
    const auto thread = QV_TRY(store->find_thread(thread_id));
    // The claim is already released at this point. If the thread has changed status or points
    // elsewhere, detaching would disturb newer state, so the call ends as a success.
    if (!thread || thread->status != RevisionRequestStatus::AwaitingLlm || !thread->pending_handoff_id ||
        thread->pending_handoff_id->value() != handoff_id) {
      return {};
    }
    // The change is made on a copy, so that *thread still has the status, time and handoff id as
    // read; update_thread receives those next to the new values.
    RevisionRequestThread detached = *thread;
    QV_TRY(detached.detach_unappliable_handoff(*thread->pending_handoff_id, shared::system_clock().now()));
    return store->update_thread(detached, thread->status, thread->updated_at, thread->pending_handoff_id);
  });
}

// Handoff, thread and score event share one transaction on the same connection, so the score
// update belongs to the same unit of work as the applied record.
Result<void> finalize(const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
                      std::int64_t thread_id, std::int64_t handoff_id, const shared::ConceptId& concept_id,
                      const scoring::ScoreUpdater& scores, const scoring::ScoringParameters& scoring,
                      shared::Timestamp run_time) {
  return database.with_transaction([&](Connection& connection) -> Result<void> {
    const auto store = stores.in_transaction(connection);
    const auto thread = QV_TRY(store->find_thread(thread_id));
    if (!thread) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("revision request thread '{}' disappeared during apply finalize", thread_id)));
    }
    const auto handoff = QV_TRY(store->find_handoff(handoff_id));
    if (!handoff) {
      return std::unexpected(DomainError::infrastructure(
          fmt::format("revision request handoff '{}' disappeared during apply finalize", handoff_id)));
    }
    QV_TRY(store->finalize_applied_handoff(*thread, *handoff, RevisionRequestStatus::AwaitingLlm, thread->updated_at,
                                           run_time));
    return scores.update_in_transaction(
        connection, scoring::ScoreUpdateRequest{concept_id, run_time, scoring::ReferenceEventType::RevisionApplied},
        scoring);
  });
}

}  // namespace

Result<RevisionProcessingOutcome> apply_handoff_and_finalize(
    std::int64_t thread_id, std::int64_t handoff_id, const shared::ConceptId& concept_id,
    const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
    const knowledge::KnowledgeRevisionPort& knowledge, const scoring::ScoreUpdater& scores,
    const scoring::ScoringParameters& scoring, shared::Timestamp run_time) {
  // The page's checks let go what the user asked to remove, and only that. Read
  // before the claim, so that a failed read leaves no claim to release.
  std::string request;
  // Joins the bodies of user messages with line breaks: "Drop the intro" and "Keep the table"
  // become two lines. Assistant messages are skipped, so a removal the assistant merely suggested
  // does not count as asked for.
  for (const StoredRevisionRequestMessage& message : QV_TRY(stores.repository(database)->list_messages(thread_id))) {
    if (message.author_role != RevisionRequestAuthorRole::User) continue;
    if (!request.empty()) request += '\n';
    request += message.body;
  }
  auto claimed = QV_TRY(claim(database, stores, thread_id, handoff_id));
  // The text is set on the claimed value in memory, after the claim transaction has ended, and
  // must be there before the knowledge port sees the handoff.
  claimed.request = std::move(request);
  auto applied = knowledge.apply_handoff(claimed, run_time);
  if (!applied) {
    // Read the error kind before the error is moved out below. A validation error would recur with
    // the same handoff, so it is detached; other kinds may pass on a later run and keep it
    // pending.
    const auto after = applied.error().is_validation() ? AfterRelease::Detach : AfterRelease::KeepPending;
    if (auto released = release(database, stores, thread_id, handoff_id, after); !released) {
      // Both failures go into one message, since the claim may still be held and the apply error
      // alone would not tell.
      return std::unexpected(
          DomainError::infrastructure(fmt::format("revision request apply failed: {}; handoff claim release failed: {}",
                                                  applied.error().display(), released.error().display())));
    }
    return std::unexpected(std::move(applied).error());
  }
  auto finalized = finalize(database, stores, thread_id, handoff_id, concept_id, scores, scoring, run_time);
  if (finalized) return RevisionProcessingOutcome{thread_id, handoff_id};
  const std::string finalize_error = finalized.error().display();
  // The claim is not released when the rollback fails: the page may still hold the new text, and a
  // released handoff could be applied over it a second time.
  if (auto rolled_back = knowledge.rollback_applied_handoff(applied->previous); !rolled_back) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("revision request apply finalize failed: {}; rollback failed: {}",
                                                finalize_error, rolled_back.error().display())));
  }
  // Runs after the page has been put back, so that no other run can claim the handoff while the
  // new text is still there. It stays pending because recording failed, not the proposal.
  if (auto released = release(database, stores, thread_id, handoff_id, AfterRelease::KeepPending); !released) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("revision request apply finalize failed; rollback applied but handoff claim release failed: {}; "
                    "original finalize error: {}",
                    released.error().display(), finalize_error)));
  }
  // The result is an infrastructure error whatever kind finalize gave, so a validation error from
  // the bookkeeping is not mistaken for a rejected proposal.
  return std::unexpected(DomainError::infrastructure(
      fmt::format("revision request apply finalize failed; rollback applied: {}", finalize_error)));
}

}  // namespace qv::revision
