#pragma once

// The whole extraction of one source: preflight, provider set-up, extraction,
// finalization, and the reply lists.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extraction/application/extract_concepts.hpp"
#include "ingest/domain/concept_extraction_port.hpp"

namespace qv::extraction {

// What a run prepares once its source is ready: the provider, the reply
// language and the scoring of the settings.
struct LoadedConceptExtractionRuntime {
  std::unique_ptr<llm::LlmProvider> provider;
  llm::LlmLocale locale = llm::LlmLocale::En;
  std::unique_ptr<knowledge::ScoringEventRecorder> scoring;
};

// The services of one run, built by the caller for this run alone.
struct ConceptExtractionRunServices {
  const ingest::DataSourceRepository& data_sources;
  PendingSourceReaders readers;
  ExtractionRepositories repositories;
  const shared::AppDatabase& database;
  ExtractionSchemaPolicy policy;
  // Called only for a source that is ready, so a skipped source never needs a
  // provider, a key or valid scoring settings.
  std::function<shared::Result<LoadedConceptExtractionRuntime>()> load_runtime;
  MarkSourceProcessedInTransaction mark_processed;
};

// The id trimmed; empty fails with "concept extraction source_id must not be empty".
shared::Result<std::string> parse_source_scoped_source_id(std::string_view source_id);

shared::Result<ingest::RunConceptExtractionForSourceResponse> run_concept_extraction_for_source_with_services(
    const ingest::RunConceptExtractionForSourceRequest& request, const ConceptExtractionRunServices& services,
    shared::Timestamp now);

// "[\"a\", \"b\"]", as the log lines show a list of ids.
std::string quoted_id_list(const std::vector<std::string>& ids);

}  // namespace qv::extraction
