#pragma once

// What the interface sees of threads: derived from snapshots, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_metadata.hpp"
#include "revision/application/revision_request_repository.hpp"

namespace qv::revision {

struct RevisionAppliedOutcomeView {
  std::int64_t handoff_id = 0;
  std::string applied_summary{};
  std::string rationale_summary{};
  std::string proposed_by{};
  shared::Timestamp created_at{};
  std::optional<shared::Timestamp> applied_at{};
  // The page body the revision replaced, so the user can get it back; absent
  // for revisions applied before it was kept.
  std::optional<std::string> previous_body{};
};

struct RevisionRequestMessageView {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
  RevisionRequestAuthorRole author_role = RevisionRequestAuthorRole::User;
  std::string body{};
  shared::Timestamp created_at{};
};

struct RevisionRequestThreadSummary {
  std::int64_t thread_id = 0;
  shared::ConceptId concept_id;
  RevisionRequestStatus status = RevisionRequestStatus::Open;
  shared::Timestamp created_at{};
  shared::Timestamp updated_at{};
  std::optional<shared::Timestamp> closed_at{};
  std::optional<std::int64_t> pending_handoff_id{};
  // "failed", or any thread with a pending handoff.
  bool retryable = false;
  std::optional<std::string> latest_message{};  // the whole body of the last message
  std::int64_t message_count = 0;
  std::optional<RevisionAppliedOutcomeView> applied_outcome{};
  // Why the last run stopped (an error code), while the thread waits for a retry or a reply.
  std::optional<std::string> failure_code{};

  static shared::Result<RevisionRequestThreadSummary> from_snapshot(RevisionRequestThreadSnapshot snapshot);
};

struct FetchRevisionRequestThreadResult {
  RevisionRequestThreadSummary summary;
  std::vector<RevisionRequestMessageView> messages{};
};

// The applied handoff with the latest applied_at (created_at when it has
// none); on equal instants the higher id; among equal keys the later one.
shared::Result<std::optional<RevisionAppliedOutcomeView>> latest_applied_outcome(
    const std::vector<RevisionRequestHandoff>& handoffs);

// Every thread of an active concept, most recently updated first.
shared::Result<std::vector<RevisionRequestThreadSummary>> list_revision_request_thread_summaries(
    const shared::ConceptId& concept_id, const knowledge::ConceptMetadataRepository& metadata,
    const RevisionRequestRepository& repository);

shared::Result<FetchRevisionRequestThreadResult> fetch_revision_request_thread(
    std::int64_t thread_id, const knowledge::ConceptMetadataRepository& metadata,
    const RevisionRequestRepository& repository);

}  // namespace qv::revision
