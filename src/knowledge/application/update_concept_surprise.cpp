#include "knowledge/application/update_concept_surprise.hpp"

#include <fmt/format.h>

#include "scoring/domain/activation.hpp"

namespace qv::knowledge {

shared::Result<void> update_concept_surprise(const shared::ConceptId& id, std::string_view surprise,
                                             shared::Timestamp updated_at, const ConceptMetadataRepository& metadata,
                                             const ConceptWikiRepository& wiki) {
  auto active = QV_TRY(require_active_concept_page(id, metadata, wiki));
  const auto level = scoring::SurpriseLevel::try_from_str(surprise);
  if (!level) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("surprise level must be one of High, Medium, Low: '{}'", surprise)));
  }
  ConceptMetadataRecord row = std::move(active.metadata);
  row.surprise = std::string(level->as_str());
  row.surprise_overridden = true;
  row.updated_at = updated_at;
  row.deleted_at.reset();
  return metadata.save(row);
}

}  // namespace qv::knowledge
