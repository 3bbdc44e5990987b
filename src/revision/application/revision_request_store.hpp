#pragma once

// The revision-request rows as the processor and the handoff application write
// them: inside a transaction the caller opened, on its connection, so that a
// write of another area (the score event of an applied revision) commits or
// rolls back with them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "revision/application/revision_request_repository.hpp"
#include "revision/domain/revision_request_model.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::revision {

// Bound to one open transaction; commit and rollback stay with its caller.
class RevisionRequestTransactionStore {
 public:
  virtual ~RevisionRequestTransactionStore() = default;

  virtual shared::Result<std::optional<RevisionRequestThread>> find_thread(std::int64_t thread_id) const = 0;
  virtual shared::Result<std::optional<RevisionRequestHandoff>> find_handoff(std::int64_t handoff_id) const = 0;
  // The optimistic update: writes status, pending handoff, updated_at and
  // closed_at only while the row still has the expected status, updated_at and
  // pending handoff (none matching none).
  virtual shared::Result<void> update_thread(const RevisionRequestThread& thread, RevisionRequestStatus expected_status,
                                             shared::Timestamp expected_updated_at,
                                             std::optional<RevisionHandoffId> expected_pending_handoff) const = 0;
  // "pending" → "applying" while the thread is "awaiting_llm" and points to the
  // handoff; none when another run was first or the thread moved on.
  virtual shared::Result<std::optional<RevisionRequestHandoff>> claim_pending_handoff(
      std::int64_t thread_id, std::int64_t handoff_id) const = 0;
  // "applying" → "pending", only while the thread is "awaiting_llm" and still
  // points to the handoff; whether a row changed.
  virtual shared::Result<bool> release_handoff_claim(std::int64_t thread_id, std::int64_t handoff_id) const = 0;
  virtual shared::Result<void> finalize_applied_handoff(const RevisionRequestThread& thread,
                                                        const RevisionRequestHandoff& handoff,
                                                        RevisionRequestStatus expected_status,
                                                        shared::Timestamp expected_updated_at,
                                                        shared::Timestamp applied_at) const = 0;
  // The error code kept with a thread whose last run stopped; none clears it.
  virtual shared::Result<void> set_failure_code(std::int64_t thread_id,
                                                const std::optional<std::string>& code) const = 0;
};

// Makes the stores of one database: the repository over a handle, each of its
// operations on a connection of its own, and the store of an open transaction.
class RevisionRequestStoreFactory {
 public:
  virtual ~RevisionRequestStoreFactory() = default;

  // The handle outlives the repository.
  virtual std::unique_ptr<const RevisionRequestRepository> repository(const shared::AppDatabase& database) const = 0;
  // The connection, with its transaction open, outlives the store.
  virtual std::unique_ptr<const RevisionRequestTransactionStore> in_transaction(
      shared::sqlite::Connection& connection) const = 0;
};

}  // namespace qv::revision
