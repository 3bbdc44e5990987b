#pragma once

// The revision-request tables in the workspace database. The functions on a
// caller's connection let the transactions of the processor, the handoff
// application and the commands combine these writes with other work; the
// `_in_transaction` ones leave commit and rollback to their caller.

#include <cstdint>
#include <optional>
#include <vector>

#include "revision/application/revision_request_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::revision {

using shared::sqlite::Connection;

shared::Result<std::optional<RevisionRequestThread>> find_thread_in_connection(Connection& connection,
                                                                               std::int64_t thread_id);
shared::Result<std::optional<RevisionRequestHandoff>> find_handoff_in_connection(Connection& connection,
                                                                                 std::int64_t handoff_id);
shared::Result<std::vector<StoredRevisionRequestMessage>> list_messages_in_connection(Connection& connection,
                                                                                      std::int64_t thread_id);
shared::Result<std::vector<RevisionRequestHandoff>> list_handoffs_in_connection(Connection& connection,
                                                                                std::int64_t thread_id);
shared::Result<std::vector<RevisionRequestThread>> list_threads_by_concept_in_connection(
    Connection& connection, const shared::ConceptId& concept_id);
shared::Result<RevisionRequestThreadSnapshot> hydrate_thread_snapshot_in_connection(Connection& connection,
                                                                                    RevisionRequestThread thread);
shared::Result<std::vector<RevisionRequestThreadSnapshot>> list_thread_snapshots_by_concept_in_connection(
    Connection& connection, const shared::ConceptId& concept_id);

shared::Result<RevisionRequestThread> create_thread_in_transaction(Connection& connection,
                                                                   const RevisionRequestThread& thread,
                                                                   const RevisionRequestMessage& first_message);
// The optimistic update: writes status, pending handoff, updated_at and
// closed_at only while the row still has the expected status, updated_at text
// and pending handoff (NULL matching NULL).
shared::Result<void> update_thread_in_transaction(Connection& connection, const RevisionRequestThread& thread,
                                                  RevisionRequestStatus expected_status,
                                                  shared::Timestamp expected_updated_at,
                                                  std::optional<RevisionHandoffId> expected_pending_handoff);
shared::Result<void> insert_message_in_transaction(Connection& connection, std::int64_t thread_id,
                                                   const RevisionRequestMessage& message);
shared::Result<void> save_thread_and_append_message_in_transaction(Connection& connection,
                                                                   const RevisionRequestThread& thread,
                                                                   RevisionRequestStatus expected_status,
                                                                   shared::Timestamp expected_updated_at,
                                                                   const RevisionRequestMessage& message);
shared::Result<RevisionRequestHandoff> save_thread_and_create_handoff_in_transaction(
    Connection& connection, const RevisionRequestThread& thread, RevisionRequestStatus expected_status,
    shared::Timestamp expected_updated_at, const RevisionRequestHandoff& handoff);

// The apply claim: "pending" → "applying" while the thread is "awaiting_llm" and
// points to the handoff; none when another run was first or the thread moved on.
shared::Result<std::optional<RevisionRequestHandoff>> claim_pending_handoff_in_transaction(Connection& connection,
                                                                                           std::int64_t thread_id,
                                                                                           std::int64_t handoff_id);
// "applying" → "pending", only while the thread is "awaiting_llm" and still
// points to the handoff; whether a row changed.
shared::Result<bool> release_handoff_claim_in_transaction(Connection& connection, std::int64_t thread_id,
                                                          std::int64_t handoff_id);
shared::Result<bool> recover_stale_handoff_claim_in_transaction(Connection& connection, std::int64_t thread_id,
                                                                std::int64_t handoff_id);
shared::Result<std::int64_t> recover_all_stale_handoff_claims_in_transaction(Connection& connection);
// Every "awaiting_llm" thread without a pending handoff becomes "failed": at
// start-up no worker runs yet, so such a thread has nobody answering it.
shared::Result<std::int64_t> fail_orphaned_awaiting_threads_in_transaction(Connection& connection,
                                                                           shared::Timestamp now);
// Nothing when the concept is active; "concept '{}' was not found" otherwise.
shared::Result<void> ensure_active_concept_in_transaction(Connection& connection, const shared::ConceptId& concept_id);
shared::Result<void> finalize_applied_handoff_in_transaction(
    Connection& connection, const RevisionRequestThread& thread, const RevisionRequestHandoff& handoff,
    RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at, shared::Timestamp applied_at);

// The port over one borrowed database handle; every operation opens its own connection.
class SqliteRevisionRequestRepository final : public RevisionRequestRepository {
 public:
  explicit SqliteRevisionRequestRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<RevisionRequestThread> create_thread(const RevisionRequestThread& thread,
                                                      const RevisionRequestMessage& first_message) const override;
  shared::Result<void> save_thread_and_append_message(const RevisionRequestThread& thread,
                                                      RevisionRequestStatus expected_status,
                                                      shared::Timestamp expected_updated_at,
                                                      const RevisionRequestMessage& message) const override;
  shared::Result<RevisionRequestHandoff> save_thread_and_create_handoff(
      const RevisionRequestThread& thread, RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
      const RevisionRequestHandoff& handoff) const override;
  shared::Result<std::optional<RevisionRequestThread>> find_thread(std::int64_t thread_id) const override;
  shared::Result<std::optional<RevisionRequestThreadSnapshot>> find_thread_snapshot(
      std::int64_t thread_id) const override;
  shared::Result<std::vector<RevisionRequestThread>> list_threads_by_concept(
      const shared::ConceptId& concept_id) const override;
  shared::Result<std::vector<RevisionRequestThreadSnapshot>> list_thread_snapshots_by_concept(
      const shared::ConceptId& concept_id) const override;
  shared::Result<std::vector<StoredRevisionRequestMessage>> list_messages(std::int64_t thread_id) const override;
  shared::Result<std::optional<RevisionRequestHandoff>> find_handoff(std::int64_t handoff_id) const override;
  shared::Result<std::vector<RevisionRequestHandoff>> list_handoffs(std::int64_t thread_id) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::revision
