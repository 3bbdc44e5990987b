#pragma once

// One extraction of one source: the request, the provider's answer, the
// validator, the writes with their undo plan, and the finalization that records
// the uses of concepts and marks the source processed, or undoes everything.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extraction/application/enumerate_pending_sources.hpp"
#include "extraction/application/extract_concepts_outcome.hpp"
#include "knowledge/domain/scoring_event_recorder.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::extraction {

// The workspace policy as an extraction uses it: the prompt text of the
// policy sections and the headings of the wiki custom sections.
struct ExtractionSchemaPolicy {
  std::optional<std::string> policy_text;
  std::vector<std::string> custom_section_headings;
};

// Marks the source processed on the caller's connection, inside its open transaction.
using MarkSourceProcessedInTransaction = std::function<shared::Result<void>(
    shared::sqlite::Connection&, const shared::SourceId&, std::string_view content_hash, shared::Timestamp)>;

// The provider request of one source: the existing concepts within the
// prompt's budget and the pending annotations of those concepts, by id.
struct PreparedExtractRequest {
  llm::ExtractConceptsRequest request;
  std::map<std::int64_t, knowledge::AnnotationRecord> pending;
};

shared::Result<PreparedExtractRequest> prepare_extract_request(const PendingSourceDocument& document,
                                                               const ExtractionRepositories& repositories,
                                                               const ExtractionSchemaPolicy& policy,
                                                               llm::LlmLocale locale);

shared::Result<ExtractConceptsOutcome> extract_concepts_from_source(const PendingSourceDocument& document,
                                                                    llm::LlmProvider& provider,
                                                                    const ExtractionRepositories& repositories,
                                                                    const ExtractionSchemaPolicy& policy,
                                                                    llm::LlmLocale locale);

// Marks the provider's resolved annotations of concepts this extraction wrote,
// keeping each record's snapshot in the plan first.
shared::Result<void> resolve_annotations(const std::vector<knowledge::AnnotationRecord>& resolved_annotations,
                                         const std::vector<shared::ConceptId>& persisted_concept_ids,
                                         const knowledge::AnnotationRepository& annotations,
                                         ExtractConceptsRollbackPlan& plan);

// In one transaction: every use of a concept into its score, then the source
// marked processed; when that fails, the extraction is undone. The outcome's
// write lock is released at the end either way.
shared::Result<void> finalize_source_extraction_or_rollback(
    const shared::AppDatabase& database, const PendingSourceDocument& document, ExtractConceptsOutcome outcome,
    const ExtractionRepositories& repositories, const knowledge::ScoringEventRecorder& scoring,
    const MarkSourceProcessedInTransaction& mark_processed, shared::Timestamp processed_at,
    std::string_view failure_context);

// "{cause}; extraction rollback applied: {error}" after a successful undo,
// "{cause} after extracted concept changes were applied: {error}; extraction
// rollback failed: {undo error}" after a failed one.
shared::DomainError rolled_back_error(std::string_view cause, const shared::DomainError& error,
                                      const shared::Result<void>& undo);

knowledge::ConceptReferenceEvent scoring_event(ConceptReferenceKind kind);

}  // namespace qv::extraction
