#pragma once

// The dream's batch over every pending source: each is extracted and marked
// processed without recording concept uses in the scores; a failed source is
// listed and the batch goes on.

#include <optional>
#include <string>

#include "extraction/application/extract_concepts.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"

namespace qv::extraction {

struct PendingExtractionBatchServices {
  const ingest::DataSourceRepository& data_sources;
  PendingSourceReaders readers;
  llm::LlmProvider& provider;
  ExtractionRepositories repositories;
  // A source whose extraction runs elsewhere is passed over.
  ingest::SourceScopedExtractionDispatchState dispatch_state;
};

shared::Result<ProcessPendingExtractionsOutcome> process_pending_concept_extractions_at(
    ingest::DataSourceUpdateTrigger trigger, const std::optional<std::string>& source_id,
    const PendingExtractionBatchServices& services, const ExtractionSchemaPolicy& policy, llm::LlmLocale locale,
    shared::Timestamp run_at);

}  // namespace qv::extraction
