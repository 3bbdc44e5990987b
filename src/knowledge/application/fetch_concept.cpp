/*
 * Builds one page view from four sources: the page gives name, description, body and tags, the
 * metadata row gives surprise, level and both times, and annotations and score come from their own
 * repositories. A failed read, or a single annotation record that does not convert, fails the
 * whole fetch.
 */
#include "knowledge/application/fetch_concept.hpp"

#include "knowledge/domain/wiki_page.hpp"

namespace qv::knowledge {

shared::Result<FetchConceptResult> fetch_concept(const shared::ConceptId& id, const ConceptWikiRepository& wiki,
                                                 const ConceptMetadataRepository& metadata,
                                                 const AnnotationRepository& annotations,
                                                 const scoring::ConceptScoreRepository& scores) {
  ActiveConceptPage active = QV_TRY(require_active_concept_page(id, metadata, wiki));
  const auto records = QV_TRY(annotations.list_by_concept(id));
  std::vector<FetchConceptAnnotation> shown;
  shown.reserve(records.size());
  for (const AnnotationRecord& record : records)
    shown.push_back(QV_TRY(FetchConceptAnnotation::try_from_record(record)));
  const auto score = QV_TRY(scores.find_by_concept_id(id));

  const StoredConceptWiki& page = active.page;
  FetchConceptResult result;
  result.name = page.name();
  result.description = page.description().value_or("");
  result.body = page.body();
  result.tags = page.tags();
  result.annotations = std::move(shown);
  // Surprise is taken from the row, not the page, because update_concept_surprise records a manual
  // override in the row alone.
  result.surprise = active.metadata.surprise;
  result.importance = score ? score->cached_importance : 0.0;
  result.created_at = active.metadata.created_at;
  result.updated_at = active.metadata.updated_at;
  result.is_core = score && score->is_core;
  result.level = active.metadata.level;
  return result;
}

}  // namespace qv::knowledge
