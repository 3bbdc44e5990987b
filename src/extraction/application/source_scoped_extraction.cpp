/*
 * Runs concept extraction for one source from start to finish. The request's id is trimmed first,
 * then the preflight decides between two ends: a skipped source returns at once with its id lists,
 * while a ready one carries its document and processing time on. For a ready source the runtime is
 * loaded, concepts are extracted with its provider, and the outcome goes to the finalizing step
 * with the scoring recorder. QV_TRY hands a failed step's error straight back to the caller, so
 * later steps rely on the earlier ones having succeeded.
 */
#include "extraction/application/source_scoped_extraction.hpp"

#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::extraction {

shared::Result<std::string> parse_source_scoped_source_id(std::string_view source_id) {
  const std::string_view trimmed = shared::trim_white_space(source_id);
  if (trimmed.empty()) {
    return std::unexpected(shared::DomainError::validation("concept extraction source_id must not be empty"));
  }
  // The trimmed view still points into the caller's text, so an owned copy is returned.
  return std::string(trimmed);
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  // The separator goes in front of each id but the first, so an empty list gives "[]" and one id
  // gives "[\"a\"]".
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("\"").append(ids[i]).append("\"");
  }
  return out + "]";
}

shared::Result<ingest::RunConceptExtractionForSourceResponse> run_concept_extraction_for_source_with_services(
    const ingest::RunConceptExtractionForSourceRequest& request, const ConceptExtractionRunServices& services,
    shared::Timestamp now) {
  const std::string source_id = QV_TRY(parse_source_scoped_source_id(request.source_id));
  const auto trigger = ingest::debug_name(request.trigger);
  shared::report("[source-scoped-extraction] preflight start source_id={} trigger={}", source_id, trigger);
  auto preflight = QV_TRY(
      preflight_source_concept_extraction_at(request.trigger, source_id, services.data_sources, services.readers, now));
  if (auto* skipped = std::get_if<SourceExtractionSkipped>(&preflight)) {
    // Log the lists before they are moved into the response below, which leaves them emptied.
    shared::report("[source-scoped-extraction] preflight skipped source_id={} processed={} cooldown_skipped={}",
                   source_id, quoted_id_list(skipped->outcome.processed_source_ids),
                   quoted_id_list(skipped->outcome.cooldown_skipped_source_ids));
    ingest::RunConceptExtractionForSourceResponse response;
    response.processed_source_ids = std::move(skipped->outcome.processed_source_ids);
    response.cooldown_skipped_source_ids = std::move(skipped->outcome.cooldown_skipped_source_ids);
    return response;
  }
  // A reference into preflight, which therefore has to stay alive until the run ends.
  auto& ready = std::get<SourceExtractionReady>(preflight);
  shared::report("[source-scoped-extraction] preflight ready source_id={} processed_at={}", source_id,
                 ready.processed_at.to_string());

  auto runtime = QV_TRY(services.load_runtime());
  // The provider is dereferenced here and the scoring recorder below, so load_runtime must fill
  // both pointers whenever it reports success.
  const auto kind = llm::variant_name(runtime.provider->provider_kind());
  const auto locale = llm::variant_name(runtime.locale);
  shared::report("[source-scoped-extraction] runtime loaded source_id={} provider={} locale={}", source_id, kind,
                 locale);

  auto outcome = QV_TRY(extract_concepts_from_source(ready.document, *runtime.provider, services.repositories,
                                                     services.policy, runtime.locale));
  // The counts are taken now because the outcome is moved into the finalizing call next.
  shared::report(
      "[source-scoped-extraction] extraction applied source_id={} persisted_concepts={} skipped_concepts={} "
      "reference_events={}",
      source_id, outcome.persisted_concept_ids.size(), outcome.skipped_concept_ids.size(),
      outcome.reference_events.size());
  QV_TRY(finalize_source_extraction_or_rollback(services.database, ready.document, std::move(outcome),
                                                services.repositories, *runtime.scoring, services.mark_processed,
                                                ready.processed_at, "post-extraction scoring finalization failed"));
  shared::report("[source-scoped-extraction] finalized source_id={}", source_id);
  ingest::RunConceptExtractionForSourceResponse response;
  // The reply names just the source; concept counts reach the log alone.
  response.processed_source_ids =
      ProcessPendingExtractionsOutcome::from_processed_source(source_id).processed_source_ids;
  return response;
}

}  // namespace qv::extraction
