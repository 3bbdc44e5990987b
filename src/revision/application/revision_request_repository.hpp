#pragma once

// Where threads, messages and handoffs are read and written. Every write of a
// thread is an optimistic update: it names the status, updated_at and pending
// handoff its caller read, and fails with
// "revision request thread '{}' was updated concurrently" when the row changed meanwhile.

#include <cstdint>
#include <optional>
#include <vector>

#include "revision/domain/revision_request_model.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::revision {

// A thread with its messages and handoffs, read in one transaction.
struct RevisionRequestThreadSnapshot {
  RevisionRequestThread thread;
  std::vector<StoredRevisionRequestMessage> messages;  // created_at, then id, ascending
  std::vector<RevisionRequestHandoff> handoffs;        // created_at, then id, ascending
};

class RevisionRequestRepository {
 public:
  virtual ~RevisionRequestRepository() = default;

  virtual shared::Result<RevisionRequestThread> create_thread(const RevisionRequestThread& thread,
                                                              const RevisionRequestMessage& first_message) const = 0;
  virtual shared::Result<void> save_thread_and_append_message(const RevisionRequestThread& thread,
                                                              RevisionRequestStatus expected_status,
                                                              shared::Timestamp expected_updated_at,
                                                              const RevisionRequestMessage& message) const = 0;
  virtual shared::Result<RevisionRequestHandoff> save_thread_and_create_handoff(
      const RevisionRequestThread& thread, RevisionRequestStatus expected_status, shared::Timestamp expected_updated_at,
      const RevisionRequestHandoff& handoff) const = 0;
  virtual shared::Result<std::optional<RevisionRequestThread>> find_thread(std::int64_t thread_id) const = 0;
  virtual shared::Result<std::optional<RevisionRequestThreadSnapshot>> find_thread_snapshot(
      std::int64_t thread_id) const = 0;
  // Most recently updated first; equal updated_at texts, higher id first.
  virtual shared::Result<std::vector<RevisionRequestThread>> list_threads_by_concept(
      const shared::ConceptId& concept_id) const = 0;
  virtual shared::Result<std::vector<RevisionRequestThreadSnapshot>> list_thread_snapshots_by_concept(
      const shared::ConceptId& concept_id) const = 0;
  virtual shared::Result<std::vector<StoredRevisionRequestMessage>> list_messages(std::int64_t thread_id) const = 0;
  virtual shared::Result<std::optional<RevisionRequestHandoff>> find_handoff(std::int64_t handoff_id) const = 0;
  virtual shared::Result<std::vector<RevisionRequestHandoff>> list_handoffs(std::int64_t thread_id) const = 0;
};

}  // namespace qv::revision
