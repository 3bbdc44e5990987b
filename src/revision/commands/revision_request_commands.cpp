/*
 * Turns user actions on revision threads into database transactions and worker launches, and reads
 * threads back as reply records. A create or reply checks its input, stores the thread, the
 * message and a score event in one transaction, and launches the worker only once that has
 * succeeded. A retry first checks the stored state, repairs a stale claim if there is one, and
 * then launches. Failure codes are kept apart from the thread model, so the changing commands set
 * or clear them in a step of their own and the reading commands merge them into the summaries.
 */
#include "revision/commands/revision_request_commands.hpp"

#include <fmt/format.h>

#include "revision/application/process_revision_request_thread.hpp"
#include "revision/domain/revision_failure_reason.hpp"
#include "revision/infrastructure/sqlite_revision_failure_codes.hpp"
#include "revision/infrastructure/sqlite_revision_request_repository.hpp"
#include "revision/infrastructure/sqlite_revision_request_store.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::revision::commands {

namespace {

using shared::command_error;
using shared::DomainError;
using shared::Result;

// Loading and conversion can both fail. The callers run this before they open a transaction, so
// unusable settings end the command with nothing written.
Result<scoring::ScoringParameters> scoring_parameters(const scoring::ScoringSettingsSource& settings) {
  const auto values = QV_TRY(settings.load());
  return scoring::ScoringParameters::from_settings(values.act_r_decay, values.importance_weight_retrieval,
                                                   values.importance_weight_storage);
}

// Works on the caller's open connection, so the score event belongs to the same transaction as the
// thread change that caused it.
Result<void> record_revision_requested(Connection& connection, const scoring::ScoreUpdater& scores,
                                       const shared::ConceptId& concept_id, shared::Timestamp now,
                                       const scoring::ScoringParameters& parameters) {
  return scores.update_in_transaction(
      connection, scoring::ScoreUpdateRequest{concept_id, now, scoring::ReferenceEventType::RevisionRequested},
      parameters);
}

// After a committed create or reply: a worker that cannot start is reported
// and the thread marked "failed", so that a retry can move it on.
void launch_after_commit(const shared::AppDatabase& database, std::int64_t thread_id,
                         const RevisionProcessorLauncher& launch) {
  auto launched = launch(thread_id);
  // Only an error counts as a failed start. A launch that yields false means that a worker already
  // runs for the thread, and the thread must not be marked failed then.
  if (launched) return;
  shared::report("revision request processor dispatch failed for thread {}: {}", static_cast<long long>(thread_id),
                 shared::sanitize_domain_error(launched.error()));
  const SqliteRevisionRequestStoreFactory stores;
  // The code is stored only if the marking worked, so a thread that could not be marked gets no
  // failure code from here. A second error is reported and not returned: the create or reply is
  // already committed, and its command still succeeds.
  auto failed = mark_revision_request_thread_failed(database, stores, thread_id, shared::system_clock().now());
  if (failed) failed = set_thread_failure_code(database, thread_id, revision_failure_code(launched.error()));
  if (!failed) {
    shared::report("revision request thread {} could not be marked failed: {}", static_cast<long long>(thread_id),
                   shared::sanitize_domain_error(failed.error()));
  }
}

}  // namespace

shared::CommandResult<std::int64_t> create_revision_request(const std::string& concept_id, const std::string& body,
                                                            const shared::AppDatabase& database,
                                                            const scoring::ScoringSettingsSource& settings,
                                                            const scoring::ScoreUpdater& scores,
                                                            const RevisionProcessorLauncher& launch) {
  const auto parameters = scoring_parameters(settings);
  if (!parameters) return command_error(parameters.error());
  const auto now = shared::system_clock().now();
  const auto id = shared::ConceptId::try_new(concept_id);
  if (!id) return command_error(id.error());
  // The concept check, the thread, its first message and the score event share one connection and
  // one transaction. The first step that fails, for example on a body of blanks, ends the lambda
  // with its error, and the launch below is not reached.
  auto created = database.with_transaction([&](Connection& connection) -> Result<std::int64_t> {
    QV_TRY(ensure_active_concept_in_transaction(connection, *id));
    auto thread = RevisionRequestThread::create(*id, now);
    // The thread is created as "open" and moved on at once, so the row that gets stored already
    // waits for the model.
    QV_TRY(thread.mark_awaiting_llm(now));
    const auto message = QV_TRY(RevisionRequestMessage::user(body, now));
    const auto stored = QV_TRY(create_thread_in_transaction(connection, thread, message));
    QV_TRY(record_revision_requested(connection, scores, *id, now, *parameters));
    // The thread built above has no id. Only the stored one returned by the insert can carry it,
    // and persisted_id turns a missing id into an error.
    return stored.persisted_id();
  });
  if (!created) return command_error(created.error());
  // Has to follow the transaction: a worker started earlier could look for a thread that is not
  // committed yet. The id is returned whether or not the launch worked.
  launch_after_commit(database, *created, launch);
  return *created;
}

shared::CommandResult<void> reply_revision_request(std::int64_t thread_id, const std::string& body,
                                                   const shared::AppDatabase& database,
                                                   const scoring::ScoringSettingsSource& settings,
                                                   const scoring::ScoreUpdater& scores,
                                                   const RevisionProcessorLauncher& launch) {
  const auto parameters = scoring_parameters(settings);
  if (!parameters) return command_error(parameters.error());
  const auto now = shared::system_clock().now();
  if (auto positive = require_positive_thread_id(thread_id); !positive) return command_error(positive.error());
  auto replied = database.with_transaction([&](Connection& connection) -> Result<void> {
    auto thread = QV_TRY(find_thread_in_connection(connection, thread_id));
    if (!thread) return std::unexpected(revision_request_thread_not_found(thread_id));
    // Status and time are copied before accept_user_reply overwrites them. The save below receives
    // them as the state that this change was based on.
    const auto read_status = thread->status;
    const auto read_updated_at = thread->updated_at;
    // Refuses a thread that is still "open", already waits for the model, is closed or has a
    // pending handoff. It changes only the thread in memory, so a refusal comes before the first
    // write.
    QV_TRY(thread->accept_user_reply(now));
    const auto message = QV_TRY(RevisionRequestMessage::user(body, now));
    QV_TRY(save_thread_and_append_message_in_transaction(connection, *thread, read_status, read_updated_at, message));
    // The thread waits for the model again: the last run's reason is over.
    QV_TRY(set_thread_failure_code_in_connection(connection, thread_id, std::nullopt));
    return record_revision_requested(connection, scores, thread->concept_id, now, *parameters);
  });
  if (!replied) return command_error(replied.error());
  launch_after_commit(database, thread_id, launch);
  return {};
}

// With a pending handoff the handoff's status decides whether the thread may run again; without
// one the thread itself must be "failed". So an "awaiting_llm" thread passes with a handoff in
// "pending" and is refused with none. The result is the launcher's answer, false when a worker
// already runs.
shared::CommandResult<bool> retry_revision_request_thread(std::int64_t thread_id, const shared::AppDatabase& database,
                                                          const RevisionRequestProcessorDispatchState& dispatch,
                                                          const RevisionProcessorLauncher& launch) {
  auto checked = [&]() -> Result<void> {
    QV_TRY(require_positive_thread_id(thread_id));
    std::optional<RevisionRequestThread> thread;
    {
      // The inner block ends the life of this connection before the transaction below is opened,
      // so the command does not hold one while it asks for another.
      auto connection = QV_TRY(database.connection());
      thread = QV_TRY(find_thread_in_connection(*connection, thread_id));
    }
    if (!thread) return std::unexpected(revision_request_thread_not_found(thread_id));
    if (thread->pending_handoff_id) {
      const std::int64_t handoff_id = thread->pending_handoff_id->value();
      return database.with_transaction([&](Connection& connection) -> Result<void> {
        // The handoff is looked up inside the transaction, so the status checked here is the one
        // that the recovery below acts on.
        const auto handoff = QV_TRY(find_handoff_in_connection(connection, handoff_id));
        if (!handoff) {
          return std::unexpected(DomainError::infrastructure(
              fmt::format("revision request handoff '{}' disappeared before retry recovery", handoff_id)));
        }
        switch (handoff->status) {
          case RevisionHandoffStatus::Pending:
            return {};
          case RevisionHandoffStatus::Applying:
            // While the dispatch state lists the thread, the claim is taken to belong to a live
            // worker and is left alone. Otherwise it is stale and has to be recovered before a new
            // run; if the recovery yields false, the retry ends with an error and nothing is
            // launched.
            if (dispatch.contains(thread_id)) return {};
            if (!QV_TRY(recover_stale_handoff_claim_in_transaction(connection, thread_id, handoff_id))) {
              return std::unexpected(DomainError::validation(
                  fmt::format("revision request handoff '{}' could not recover its stale apply claim", handoff_id)));
            }
            return {};
          case RevisionHandoffStatus::Applied:
            return std::unexpected(
                DomainError::validation(fmt::format("revision request handoff '{}' was already applied", handoff_id)));
        }
        return {};
      });
    }
    if (thread->status != RevisionRequestStatus::Failed) {
      const std::int64_t id = QV_TRY(thread->persisted_id());
      return std::unexpected(DomainError::validation(
          fmt::format("revision request thread '{}' is not retryable from status '{}'", id, as_str(thread->status))));
    }
    return {};
  }();
  if (!checked) return command_error(checked.error());
  // Cleared before the launch, because clearing afterwards could wipe a code that the new run had
  // already stored.
  if (auto cleared = set_thread_failure_code(database, thread_id, std::nullopt); !cleared) {
    return command_error(cleared.error());
  }
  auto launched = launch(thread_id);
  if (!launched) return command_error(launched.error());
  return *launched;
}

shared::CommandResult<std::vector<RevisionRequestThreadSummaryDto>> list_revision_request_threads(
    const std::string& concept_id, const shared::AppDatabase& database,
    const knowledge::ConceptMetadataRepository& metadata) {
  const auto id = shared::ConceptId::try_new(concept_id);
  if (!id) return command_error(id.error());
  const SqliteRevisionRequestRepository repository(database);
  auto summaries = list_revision_request_thread_summaries(*id, metadata, repository);
  if (!summaries) return command_error(summaries.error());
  // One lookup fetches the codes for the whole concept, keyed by thread id. A thread without an
  // entry keeps an empty code, which the reply shows as null.
  const auto failures = thread_failure_codes(database, *id);
  if (!failures) return command_error(failures.error());
  std::vector<RevisionRequestThreadSummaryDto> reply;
  reply.reserve(summaries->size());
  for (auto& summary : *summaries) {
    if (const auto found = failures->find(summary.thread_id); found != failures->end())
      summary.failure_code = found->second;
    // Each summary is moved out after its code is filled in, so the summaries must not be used
    // again after the loop. Their order is kept.
    reply.push_back({std::move(summary)});
  }
  return reply;
}

shared::CommandResult<RevisionRequestThreadDto> fetch_revision_request_thread(
    std::int64_t thread_id, const shared::AppDatabase& database, const knowledge::ConceptMetadataRepository& metadata) {
  if (auto positive = require_positive_thread_id(thread_id); !positive) return command_error(positive.error());
  const SqliteRevisionRequestRepository repository(database);
  // The qualifier picks the application function rather than this command of the same name.
  auto result = revision::fetch_revision_request_thread(thread_id, metadata, repository);
  if (!result) return command_error(result.error());
  auto failure = thread_failure_code(database, thread_id);
  if (!failure) return command_error(failure.error());
  result->summary.failure_code = std::move(*failure);
  return RevisionRequestThreadDto{std::move(*result)};
}

// Unlike a retry, this consults no dispatch state: whatever claim or waiting thread it finds is
// taken as left over from an earlier process. Called while workers run, it would take their work
// for abandoned. The counts tell the caller how much was repaired.
Result<RevisionStartupRecovery> recover_revision_requests_at_startup(const shared::AppDatabase& database,
                                                                     shared::Timestamp now) {
  return database.with_transaction([&](Connection& connection) -> Result<RevisionStartupRecovery> {
    RevisionStartupRecovery recovery;
    recovery.recovered_claims = QV_TRY(recover_all_stale_handoff_claims_in_transaction(connection));
    recovery.failed_threads = QV_TRY(fail_orphaned_awaiting_threads_in_transaction(connection, now));
    return recovery;
  });
}

}  // namespace qv::revision::commands
