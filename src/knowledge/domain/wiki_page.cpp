/*
 * Joins a concept's row with its wiki page and turns an absent or deleted concept into a
 * validation error. The row is looked up first, so a deleted concept is refused before the wiki
 * repository is asked for its page. The page then takes the row's level. Writers that save a page
 * before its row use the last function to put the previous page back when the row write fails.
 */
#include "knowledge/domain/wiki_page.hpp"

#include <fmt/format.h>

namespace qv::knowledge {

namespace {

// A missing row and a missing page share this message, so a caller cannot tell them apart.
std::unexpected<shared::DomainError> not_found(const shared::ConceptId& id) {
  return std::unexpected(shared::DomainError::validation(fmt::format("concept '{}' was not found", id.as_str())));
}

}  // namespace

shared::Result<ConceptMetadataRecord> require_active_concept_metadata(const shared::ConceptId& id,
                                                                      const ConceptMetadataRepository& metadata) {
  auto record = QV_TRY(metadata.find_by_id(id));
  if (!record) return not_found(id);
  // A deleted concept still has a row, marked by deleted_at, so finding the row is not enough.
  if (record->deleted_at) {
    return std::unexpected(shared::DomainError::validation(fmt::format("concept '{}' was deleted", id.as_str())));
  }
  return std::move(*record);
}

namespace {

// The page of an active row, carrying the row's level.
shared::Result<ActiveConceptPage> page_of_row(ConceptMetadataRecord record, const StoredConceptWiki& page) {
  // Passing the page's own updated_at means that taking over the row's level does not look like an
  // edit; nothing is saved here.
  auto leveled = QV_TRY(page.with_level_and_updated_at(record.level, page.updated_at()));
  return ActiveConceptPage{std::move(record), std::move(leveled)};
}

}  // namespace

shared::Result<ActiveConceptPage> require_active_concept_page(const shared::ConceptId& id,
                                                              const ConceptMetadataRepository& metadata,
                                                              const ConceptWikiRepository& wiki) {
  auto record = QV_TRY(require_active_concept_metadata(id, metadata));
  const auto page = QV_TRY(wiki.find_by_id(id));
  if (!page) return not_found(id);
  return page_of_row(std::move(record), *page);
}

shared::Result<ActiveConceptPageRead> require_active_concept_page_read(const shared::ConceptId& id,
                                                                       const ConceptMetadataRepository& metadata,
                                                                       const ConceptWikiRepository& wiki) {
  auto record = QV_TRY(require_active_concept_metadata(id, metadata));
  // Page and hash come from one call, so the hash belongs to the very text the page was read from.
  auto read = QV_TRY(wiki.find_with_hash(id));
  if (!read) return not_found(id);
  return ActiveConceptPageRead{QV_TRY(page_of_row(std::move(record), read->page)), std::move(read->content_hash)};
}

shared::DomainError restore_page_after_failed_row_save(const ConceptWikiRepository& wiki,
                                                       const StoredConceptWiki& previous_page,
                                                       const shared::DomainError& row_error,
                                                       std::string_view failure_context) {
  // The row error is returned even when the page is restored, because the change as a whole still
  // failed.
  if (auto restored = wiki.save(previous_page); !restored) {
    return shared::DomainError::infrastructure(fmt::format("{}: {}; wiki rollback failed: {}", failure_context,
                                                           row_error.display(), restored.error().display()));
  }
  return shared::DomainError::infrastructure(
      fmt::format("{}; wiki rollback applied: {}", failure_context, row_error.display()));
}

}  // namespace qv::knowledge
