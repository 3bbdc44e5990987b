/*
 * Drives a revision thread from its stored state to a question, an applied page or an error. The
 * run first looks for a pending handoff and applies it; otherwise it moves a failed thread back,
 * asks the responder and applies the handoff that results. Saves pass along the status and update
 * time read earlier, so the store can compare them with what it holds. Marking a thread failed is
 * a separate transaction for the caller to run; nothing here calls it when a step returns an
 * error.
 */
#include "revision/application/process_revision_request_thread.hpp"

#include <fmt/format.h>

#include "knowledge/domain/wiki_page.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;
using shared::sqlite::Connection;

Result<void> reenter_failed_thread(const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
                                   std::int64_t thread_id, shared::Timestamp run_time) {
  return database.with_transaction([&](Connection& connection) -> Result<void> {
    const auto store = stores.in_transaction(connection);
    auto thread = QV_TRY(store->find_thread(thread_id));
    if (!thread) return std::unexpected(revision_request_thread_not_found(thread_id));
    // A thread in another status is left as it is and reported as success; the processing step
    // reads the status again and rejects what it cannot handle.
    if (thread->status != RevisionRequestStatus::Failed) return {};
    // Copied before the status change, which may overwrite the time in the thread; update_thread
    // must get the value that was read.
    const auto read_updated_at = thread->updated_at;
    QV_TRY(thread->mark_awaiting_llm(run_time));
    return store->update_thread(*thread, RevisionRequestStatus::Failed, read_updated_at, std::nullopt);
  });
}

}  // namespace

Result<RevisionProcessingOutcome> process_revision_request_thread(std::int64_t thread_id, shared::Timestamp run_time,
                                                                  const RevisionProcessorDependencies& deps) {
  auto found = QV_TRY(deps.repository.find_thread(thread_id));
  if (!found) return std::unexpected(revision_request_thread_not_found(thread_id));
  RevisionRequestThread thread = std::move(*found);
  if (thread.status != RevisionRequestStatus::AwaitingLlm) {
    return std::unexpected(DomainError::validation("revision request thread is not awaiting llm"));
  }
  // Taken before mark_awaiting_user or touch_awaiting_llm alters the thread, because both save
  // paths below need the time as it was read.
  const auto expected_updated_at = thread.updated_at;
  const auto messages = QV_TRY(deps.repository.list_messages(thread_id));
  const auto read = QV_TRY(knowledge::require_active_concept_page_read(thread.concept_id, deps.metadata, deps.wiki));
  const auto& active = read.active;
  const RevisionRequestConceptSnapshot snapshot{active.metadata.concept_id, active.metadata.name,
                                                active.metadata.description, active.page.body()};
  // No transaction is opened here around the responder call, so the thread can change while it
  // runs. The expected status and time given to the save afterwards are what can reveal that.
  auto response = QV_TRY(deps.responder.respond(thread, messages, snapshot));
  // Must come before the branch: the guard takes the response and returns the one to use, so the
  // code below acts on its result rather than on the raw answer.
  response = guard_revision_request_response_against_latest_user_intent(messages, std::move(response), deps.locale);

  // A question ends the run: the thread turns to the user and the message is stored in the same
  // call. The outcome has no handoff id, which tells the caller that there is nothing to apply.
  if (const auto* question = std::get_if<RevisionQuestion>(&response)) {
    const auto message =
        QV_TRY(RevisionRequestMessage::try_new(RevisionRequestAuthorRole::Assistant, question->question, run_time));
    QV_TRY(thread.mark_awaiting_user(run_time));
    QV_TRY(deps.repository.save_thread_and_append_message(thread, RevisionRequestStatus::AwaitingLlm,
                                                          expected_updated_at, message));
    return RevisionProcessingOutcome{thread_id, std::nullopt};
  }
  const auto& proposal = std::get<RevisionProposal>(response);
  // The status stays AwaitingLlm while the handoff is created.
  QV_TRY(thread.touch_awaiting_llm(run_time));
  auto handoff =
      QV_TRY(pending_handoff(thread_id, thread.concept_id, proposal.applied_summary, proposal.rationale_summary,
                             proposal.updated_body, proposal.proposed_by, run_time));
  // The page the model saw goes with its answer: the apply writes only over it.
  handoff.base = RevisionHandoffBase{active.page.body(), read.content_hash, active.metadata.updated_at};
  const auto stored = QV_TRY(deps.repository.save_thread_and_create_handoff(thread, RevisionRequestStatus::AwaitingLlm,
                                                                            expected_updated_at, handoff));
  // The id is taken from the stored handoff, as the one built above has not been saved yet.
  return RevisionProcessingOutcome{thread_id, QV_TRY(stored.persisted_id())};
}

Result<RevisionProcessingOutcome> process_revision_request_thread_with_responder(
    std::int64_t thread_id, const RevisionProcessorDependencies& deps, shared::Timestamp run_time) {
  QV_TRY(require_positive_thread_id(thread_id));
  const auto thread = QV_TRY(deps.repository.find_thread(thread_id));
  if (!thread) return std::unexpected(revision_request_thread_not_found(thread_id));
  // Checked before the status, so an earlier proposal is finished without paying for another
  // answer and without a second handoff beside it.
  if (thread->pending_handoff_id) {
    return apply_handoff_and_finalize(thread_id, thread->pending_handoff_id->value(), thread->concept_id, deps.database,
                                      deps.stores, deps.knowledge, deps.scores, deps.scoring, run_time);
  }
  if (thread->status == RevisionRequestStatus::Failed)
    QV_TRY(reenter_failed_thread(deps.database, deps.stores, thread_id, run_time));
  // Reads the thread afresh, so it sees the status written by the re-entry. The copy held here is
  // stale from then on and serves just for its concept id.
  const auto outcome = QV_TRY(process_revision_request_thread(thread_id, run_time, deps));
  if (!outcome.handoff_id) return outcome;
  const auto handoff_id = QV_TRY(RevisionHandoffId::try_new(*outcome.handoff_id));
  return apply_handoff_and_finalize(thread_id, handoff_id.value(), thread->concept_id, deps.database, deps.stores,
                                    deps.knowledge, deps.scores, deps.scoring, run_time);
}

Result<void> mark_revision_request_thread_failed(const shared::AppDatabase& database,
                                                 const RevisionRequestStoreFactory& stores, std::int64_t thread_id,
                                                 shared::Timestamp now) {
  return database.with_transaction([&](Connection& connection) -> Result<void> {
    const auto store = stores.in_transaction(connection);
    auto thread = QV_TRY(store->find_thread(thread_id));
    // A pending handoff means a proposal still waits to be applied, and failing the thread would
    // cut that off. A missing thread is also a quiet success, unlike in the re-entry above.
    if (!thread || thread->status != RevisionRequestStatus::AwaitingLlm || thread->pending_handoff_id) return {};
    const auto read_updated_at = thread->updated_at;
    QV_TRY(thread->mark_failed(now));
    // Passes AwaitingLlm, the time as read and no handoff as the expected state, matching what the
    // check above has just established.
    return store->update_thread(*thread, RevisionRequestStatus::AwaitingLlm, read_updated_at, std::nullopt);
  });
}

}  // namespace qv::revision
