#include "knowledge/application/update_concept_surprise.hpp"

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

shared::Result<void> update_concept_surprise(const shared::ConceptId& id, std::string_view surprise,
                                             shared::Timestamp updated_at, const ConceptMetadataRepository& metadata,
                                             const ConceptWikiRepository& wiki) {
  // Only the row changes, so the page need only be there: one that cannot be
  // read or written (read-only, say) does not stop the override.
  ConceptMetadataRecord row = QV_TRY(require_active_concept_metadata(id, metadata));
  if (!QV_TRY(wiki.page_exists(id))) {
    return std::unexpected(shared::DomainError::validation(fmt::format("concept '{}' was not found", id.as_str())));
  }
  const std::string_view trimmed = shared::trim_white_space(surprise);
  if (trimmed != "High" && trimmed != "Medium" && trimmed != "Low") {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("surprise level must be one of High, Medium, Low: '{}'", surprise)));
  }
  row.surprise = std::string(trimmed);
  row.surprise_overridden = true;
  row.updated_at = updated_at;
  row.deleted_at.reset();
  return metadata.save(row);
}

}  // namespace qv::knowledge
