/*
 * Builds read-only views of revision-request threads for display, either as a list for one concept
 * or as a single thread with its messages. Each view starts from a snapshot of thread, messages
 * and handoffs, which from_snapshot condenses into a summary with the latest message, a retry flag
 * and the last applied outcome. Both entry points require the concept to be active. Snapshots are
 * consumed as they are converted, so anything else needed from one must be copied out first.
 */
#include "revision/application/revision_thread_views.hpp"

#include <tuple>

#include <fmt/format.h>

#include "knowledge/domain/wiki_page.hpp"

namespace qv::revision {

namespace {

using shared::DomainError;
using shared::Result;

// A waiting handoff makes the thread retryable whatever its status is.
bool is_retryable(const RevisionRequestThread& thread) {
  return thread.status == RevisionRequestStatus::Failed || thread.pending_handoff_id.has_value();
}

}  // namespace

// Picks the applied handoff with the greatest pair of time and id. Having none is a normal result,
// not an error.
Result<std::optional<RevisionAppliedOutcomeView>> latest_applied_outcome(
    const std::vector<RevisionRequestHandoff>& handoffs) {
  const RevisionRequestHandoff* kept = nullptr;
  std::tuple<shared::Timestamp, std::int64_t> kept_key;
  for (const auto& handoff : handoffs) {
    if (handoff.status != RevisionHandoffStatus::Applied) continue;
    // The creation time stands in for a missing applied time, and 0 for a missing id. With equal
    // times, handoff 7 beats handoff 4 wherever they stand in the list; on a full tie the later
    // entry wins.
    const std::tuple key{handoff.applied_at.value_or(handoff.created_at), handoff.id.value_or(0)};
    // The null test lets the first applied handoff in, because kept_key holds no real key until
    // then.
    if (kept == nullptr || key >= kept_key) {
      kept = &handoff;
      kept_key = key;
    }
  }
  if (kept == nullptr) return std::nullopt;
  // A handoff without an id could be chosen above, but the view needs one, so that case becomes an
  // error.
  const std::int64_t id = QV_TRY(kept->persisted_id());
  return RevisionAppliedOutcomeView{id,
                                    kept->applied_summary,
                                    kept->rationale_summary,
                                    std::string(as_str(kept->proposed_by)),
                                    kept->created_at,
                                    kept->applied_at,
                                    kept->base ? std::optional<std::string>(kept->base->body) : std::nullopt};
}

Result<RevisionRequestThreadSummary> RevisionRequestThreadSummary::from_snapshot(
    RevisionRequestThreadSnapshot snapshot) {
  const auto& thread = snapshot.thread;
  RevisionRequestThreadSummary summary{.thread_id = QV_TRY(thread.persisted_id()),
                                       .concept_id = thread.concept_id,
                                       .status = thread.status,
                                       .created_at = thread.created_at,
                                       .updated_at = thread.updated_at,
                                       .closed_at = thread.closed_at};
  if (thread.pending_handoff_id) summary.pending_handoff_id = thread.pending_handoff_id->value();
  // Messages are in ascending order, so the last is the newest. Its body is moved out of the
  // snapshot, which this function owns; the count below is unaffected.
  if (!snapshot.messages.empty()) summary.latest_message = std::move(snapshot.messages.back().body);
  summary.message_count = static_cast<std::int64_t>(snapshot.messages.size());
  summary.retryable = is_retryable(thread);
  summary.applied_outcome = QV_TRY(latest_applied_outcome(snapshot.handoffs));
  return summary;
}

Result<std::vector<RevisionRequestThreadSummary>> list_revision_request_thread_summaries(
    const shared::ConceptId& concept_id, const knowledge::ConceptMetadataRepository& metadata,
    const RevisionRequestRepository& repository) {
  // Checked before reading, so an inactive concept yields an error rather than a list.
  QV_TRY(knowledge::require_active_concept_metadata(concept_id, metadata));
  auto snapshots = QV_TRY(repository.list_thread_snapshots_by_concept(concept_id));
  std::vector<RevisionRequestThreadSummary> summaries;
  summaries.reserve(snapshots.size());
  for (auto& snapshot : snapshots) {
    // One snapshot that cannot be summarised fails the whole list. Otherwise the repository's
    // order is kept.
    summaries.push_back(QV_TRY(RevisionRequestThreadSummary::from_snapshot(std::move(snapshot))));
  }
  return summaries;
}

Result<FetchRevisionRequestThreadResult> fetch_revision_request_thread(
    std::int64_t thread_id, const knowledge::ConceptMetadataRepository& metadata,
    const RevisionRequestRepository& repository) {
  auto snapshot = QV_TRY(repository.find_thread_snapshot(thread_id));
  if (!snapshot) {
    return std::unexpected(revision_request_thread_not_found(thread_id));
  }
  // The concept is known only from the thread, so here the check has to follow the read.
  QV_TRY(knowledge::require_active_concept_metadata(snapshot->thread.concept_id, metadata));
  std::vector<RevisionRequestMessageView> messages;
  messages.reserve(snapshot->messages.size());
  for (const auto& message : snapshot->messages) {
    // Bodies are copied, not moved, because the summary built next takes the newest one from the
    // same snapshot. Converting the snapshot first would leave nothing valid to read here.
    messages.push_back(RevisionRequestMessageView{message.id, message.thread_id, message.author_role, message.body,
                                                  message.created_at});
  }
  auto summary = QV_TRY(RevisionRequestThreadSummary::from_snapshot(std::move(*snapshot)));
  return FetchRevisionRequestThreadResult{std::move(summary), std::move(messages)};
}

}  // namespace qv::revision
