/*
 * Checks the text before the concept, so a blank or oversized note is refused without a read of
 * page or row, and hands only trimmed text to the port.
 */
#include "knowledge/application/add_annotation.hpp"

#include "knowledge/domain/wiki_page.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"

namespace qv::knowledge {

shared::Result<std::int64_t> add_annotation(const shared::ConceptId& concept_id, std::string_view text,
                                            shared::Timestamp now, const ConceptWikiRepository& wiki,
                                            const ConceptMetadataRepository& metadata, const AddAnnotationPort& port) {
  const std::string_view trimmed = shared::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(shared::DomainError::validation("annotation text must not be empty"));
  // The limit is measured on the trimmed text, so surrounding white space cannot push a note over
  // it.
  QV_TRY(shared::check_byte_limit("annotation text", trimmed, shared::kAnnotationByteLimit));
  QV_TRY(require_active_concept_page(concept_id, metadata, wiki));
  return port.add_pending_annotation(concept_id, trimmed, now);
}

}  // namespace qv::knowledge
