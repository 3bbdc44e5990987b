#include "extraction/application/source_scoped_extraction.hpp"

#include <cstdio>

#include "shared/domain/unicode.hpp"

namespace qv::extraction {

shared::Result<std::string> parse_source_scoped_source_id(std::string_view source_id) {
  const std::string_view trimmed = shared::trim_white_space(source_id);
  if (trimmed.empty()) {
    return std::unexpected(shared::DomainError::validation("concept extraction source_id must not be empty"));
  }
  return std::string(trimmed);
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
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
  std::fprintf(stderr, "[source-scoped-extraction] preflight start source_id=%s trigger=%.*s\n", source_id.c_str(),
               static_cast<int>(trigger.size()), trigger.data());
  auto preflight = QV_TRY(preflight_source_concept_extraction_at(request.trigger, source_id, services.data_sources,
                                                                 services.readers, now));
  if (auto* skipped = std::get_if<SourceExtractionSkipped>(&preflight)) {
    std::fprintf(stderr, "[source-scoped-extraction] preflight skipped source_id=%s processed=%s cooldown_skipped=%s\n",
                 source_id.c_str(), quoted_id_list(skipped->outcome.processed_source_ids).c_str(),
                 quoted_id_list(skipped->outcome.cooldown_skipped_source_ids).c_str());
    ingest::RunConceptExtractionForSourceResponse response;
    response.processed_source_ids = std::move(skipped->outcome.processed_source_ids);
    response.cooldown_skipped_source_ids = std::move(skipped->outcome.cooldown_skipped_source_ids);
    return response;
  }
  auto& ready = std::get<SourceExtractionReady>(preflight);
  std::fprintf(stderr, "[source-scoped-extraction] preflight ready source_id=%s processed_at=%s\n", source_id.c_str(),
               ready.processed_at.to_string().c_str());

  auto runtime = QV_TRY(services.load_runtime());
  const auto kind = llm::variant_name(runtime.provider->provider_kind());
  const auto locale = llm::variant_name(runtime.locale);
  std::fprintf(stderr, "[source-scoped-extraction] runtime loaded source_id=%s provider=%.*s locale=%.*s\n",
               source_id.c_str(), static_cast<int>(kind.size()), kind.data(), static_cast<int>(locale.size()),
               locale.data());

  auto outcome = QV_TRY(extract_concepts_from_source(ready.document, *runtime.provider, services.repositories,
                                                     services.policy, runtime.locale));
  std::fprintf(stderr,
               "[source-scoped-extraction] extraction applied source_id=%s persisted_concepts=%zu skipped_concepts=%zu "
               "reference_events=%zu\n",
               source_id.c_str(), outcome.persisted_concept_ids.size(), outcome.skipped_concept_ids.size(),
               outcome.reference_events.size());
  QV_TRY(finalize_source_extraction_or_rollback(services.database, ready.document, std::move(outcome),
                                                services.repositories, *runtime.scoring, services.mark_processed,
                                                ready.processed_at, "post-extraction scoring finalization failed"));
  std::fprintf(stderr, "[source-scoped-extraction] finalized source_id=%s\n", source_id.c_str());
  ingest::RunConceptExtractionForSourceResponse response;
  response.processed_source_ids = ProcessPendingExtractionsOutcome::from_processed_source(source_id).processed_source_ids;
  return response;
}

}  // namespace qv::extraction
