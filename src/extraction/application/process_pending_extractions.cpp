/*
 * Runs extraction over the pending sources in two passes: load the documents, then extract and
 * mark them one at a time. A source that fails to load or extract is listed as failed and the loop
 * goes on, while an error from listing the sources or from the cooldown check ends the batch.
 * Sources are marked processed one by one, so those finished before such an error stay marked.
 */
#include "extraction/application/process_pending_extractions.hpp"

#include "shared/domain/diagnostics.hpp"

namespace qv::extraction {

shared::Result<ProcessPendingExtractionsOutcome> process_pending_concept_extractions_at(
    ingest::DataSourceUpdateTrigger trigger, const std::optional<std::string>& source_id,
    const PendingExtractionBatchServices& services, const ExtractionSchemaPolicy& policy, llm::LlmLocale locale,
    shared::Timestamp run_at) {
  auto records = QV_TRY(services.data_sources.find_unprocessed());
  if (source_id) {
    // An id that matches no pending source leaves the list empty, and the result is an empty
    // outcome, not an error.
    std::erase_if(records, [&](const auto& record) { return record.source_id.as_str() != *source_id; });
  }
  ProcessPendingExtractionsOutcome outcome;
  // Every document is loaded before the first provider call.
  std::vector<PendingSourceDocument> documents;
  for (const auto& record : records) {
    auto loaded = load_pending_source_document(record, services.readers);
    if (!loaded) {
      shared::report("[concept-extraction] dream source load failed source_id={} error={}", record.source_id.as_str(),
                     loaded.error().display());
      outcome.failed_source_ids.push_back(record.source_id.as_str());
      continue;
    }
    // A load can succeed without a document; that source is then in none of the outcome's lists.
    if (*loaded) documents.push_back(std::move(**loaded));
  }
  for (const auto& document : documents) {
    const std::string& id = document.record.source_id.as_str();
    // The dream never has a cooldown, so only another running extraction of
    // the same source holds it back.
    if (QV_TRY(cooldown_applies(trigger, document.record.last_processed_at, run_at))) {
      outcome.cooldown_skipped_source_ids.push_back(id);
      continue;
    }
    // The claim lives to the end of this iteration, so it also covers the marking.
    auto claim = services.dispatch_state.try_claim(id);
    if (!claim) {
      shared::report("[concept-extraction] dream source skipped source_id={} because its extraction is running", id);
      continue;
    }
    auto processed = [&]() -> shared::Result<void> {
      auto extracted =
          QV_TRY(extract_concepts_from_source(document, services.provider, services.repositories, policy, locale));
      // The outcome (and its write lock) is dropped once the source is marked.
      return services.data_sources.mark_processed(document.record.source_id, document.record.content_hash, run_at);
    }();
    if (processed) {
      outcome.processed_source_ids.push_back(id);
      continue;
    }
    shared::report("[concept-extraction] dream source failed source_id={} title={} error={}", id,
                   document.document.title.value_or("(untitled)"), processed.error().display());
    outcome.failed_source_ids.push_back(id);
  }
  return outcome;
}

}  // namespace qv::extraction
