/*
 * Adds or removes one tag of an active concept. Both edits start from the page's tags, not the
 * row's, and leave the writing to persist_updated_tags, which compares page and row separately. An
 * edit therefore also brings a row whose tags differ back in line with the page.
 */
#include "knowledge/application/update_concept_tags.hpp"

#include <algorithm>

#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

shared::Result<std::string> normalize_tag(std::string_view tag) {
  const std::string_view trimmed = shared::trim_white_space(tag);
  if (trimmed.empty()) return std::unexpected(shared::DomainError::validation("concept tag must not be empty"));
  return std::string(trimmed);
}

shared::Result<void> add_concept_tag(const shared::ConceptId& id, std::string_view tag, shared::Timestamp updated_at,
                                     const ConceptMetadataRepository& metadata, const ConceptWikiRepository& wiki) {
  auto active = QV_TRY(require_active_concept_page(id, metadata, wiki));
  std::string normalized = QV_TRY(normalize_tag(tag));
  std::vector<std::string> tags = active.page.tags();
  // A tag the page already has is not an early exit, since the row may still lack it.
  if (std::find(tags.begin(), tags.end(), normalized) == tags.end()) tags.push_back(std::move(normalized));
  return persist_updated_tags(active, std::move(tags), updated_at, metadata, wiki);
}

shared::Result<void> remove_concept_tag(const shared::ConceptId& id, std::string_view tag, shared::Timestamp updated_at,
                                        const ConceptMetadataRepository& metadata, const ConceptWikiRepository& wiki) {
  auto active = QV_TRY(require_active_concept_page(id, metadata, wiki));
  const std::string normalized = QV_TRY(normalize_tag(tag));
  std::vector<std::string> tags = active.page.tags();
  // Matches exactly, so removing "ai" leaves "AI"; a tag that is not there is no error.
  std::erase(tags, normalized);
  return persist_updated_tags(active, std::move(tags), updated_at, metadata, wiki);
}

shared::Result<void> persist_updated_tags(const ActiveConceptPage& active, std::vector<std::string> tags,
                                          shared::Timestamp updated_at, const ConceptMetadataRepository& metadata,
                                          const ConceptWikiRepository& wiki) {
  const StoredConceptWiki& page = active.page;
  auto new_page = QV_TRY(page.apply_metadata_update(page.description(), page.surprise(), std::move(tags), updated_at));
  const bool page_changed = new_page != page;
  // Compared with the tags the new page really holds, so the row ends up with the same list.
  const bool row_changed = new_page.tags() != active.metadata.tags;
  if (!page_changed && !row_changed) return {};

  if (page_changed) QV_TRY(wiki.save(new_page));
  // Reached with only the page changed when, say, the page has "a", the row "a" and "b", and "b"
  // is added: the row keeps its old updated_at.
  if (!row_changed) return {};
  ConceptMetadataRecord new_row = active.metadata;
  new_row.tags = new_page.tags();
  new_row.updated_at = updated_at;
  auto saved = metadata.save(new_row);
  if (saved) return {};
  // The page was not written, so there is nothing to put back and the row's error is returned as
  // it is.
  if (!page_changed) return saved;
  return std::unexpected(restore_page_after_failed_row_save(wiki, page, saved.error(),
                                                            "failed to save concept metadata after wiki update"));
}

}  // namespace qv::knowledge
