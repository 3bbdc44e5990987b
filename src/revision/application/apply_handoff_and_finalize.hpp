#pragma once

// Turns a thread's pending handoff into a changed page: claim it, let the
// knowledge model write the page and row, then record handoff and thread as
// applied with a score event, undoing what can be undone when a step fails.

#include <cstdint>
#include <optional>

#include "knowledge/domain/knowledge_revision_port.hpp"
#include "revision/application/revision_request_store.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/port.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::revision {

struct RevisionProcessingOutcome {
  std::int64_t thread_id = 0;
  std::optional<std::int64_t> handoff_id;
  friend bool operator==(const RevisionProcessingOutcome&, const RevisionProcessingOutcome&) = default;
};

// A failure of the apply itself that is a Validation error (the new body drops a
// section, changes nothing, or the concept is gone) can never succeed with the
// same handoff: its release also detaches it, leaving the thread "failed"
// without a pending handoff, so that a retry or reply asks the model again.
shared::Result<RevisionProcessingOutcome> apply_handoff_and_finalize(
    std::int64_t thread_id, std::int64_t handoff_id, const shared::ConceptId& concept_id,
    const shared::AppDatabase& database, const RevisionRequestStoreFactory& stores,
    const knowledge::KnowledgeRevisionPort& knowledge, const scoring::ScoreUpdater& scores,
    const scoring::ScoringParameters& scoring, shared::Timestamp run_time);

}  // namespace qv::revision
