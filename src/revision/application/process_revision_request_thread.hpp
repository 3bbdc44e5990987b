#pragma once

// One processor run over one thread: ask the responder, write its question or
// its proposed page as a pending handoff, and apply a handoff that is pending.

#include <cstdint>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/knowledge_revision_port.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "revision/application/apply_handoff_and_finalize.hpp"
#include "revision/application/revision_intent_guard.hpp"
#include "revision/application/revision_request_repository.hpp"
#include "revision/application/revision_request_store.hpp"
#include "scoring/domain/concept_score.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::revision {

// What one run works with, all on the worker's own database handle.
struct RevisionProcessorDependencies {
  const shared::AppDatabase& database;
  const knowledge::ConceptMetadataRepository& metadata;
  const knowledge::ConceptWikiRepository& wiki;
  const RevisionRequestRepository& repository;
  // The stores of the transactions the run opens on `database`.
  const RevisionRequestStoreFactory& stores;
  RevisionRequestResponder& responder;
  const knowledge::KnowledgeRevisionPort& knowledge;
  // The score update of an applied handoff, within the transaction that finalizes it.
  const scoring::ScoreUpdater& scores;
  scoring::ScoringParameters scoring;
  llm::LlmLocale locale = llm::LlmLocale::En;
};

// The processing step on an "awaiting_llm" thread without a pending handoff.
shared::Result<RevisionProcessingOutcome> process_revision_request_thread(std::int64_t thread_id,
                                                                          shared::Timestamp run_time,
                                                                          const RevisionProcessorDependencies& deps);

// The whole run: a pending handoff is applied without asking the model; a
// "failed" thread re-enters "awaiting_llm" first; a new handoff is applied at once.
shared::Result<RevisionProcessingOutcome> process_revision_request_thread_with_responder(
    std::int64_t thread_id, const RevisionProcessorDependencies& deps, shared::Timestamp run_time);

// The fail transaction: only an "awaiting_llm" thread without a pending handoff
// becomes "failed"; anything else is left alone.
shared::Result<void> mark_revision_request_thread_failed(const shared::AppDatabase& database,
                                                         const RevisionRequestStoreFactory& stores,
                                                         std::int64_t thread_id, shared::Timestamp now);

}  // namespace qv::revision
