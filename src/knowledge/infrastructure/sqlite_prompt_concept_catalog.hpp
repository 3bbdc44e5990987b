#pragma once

#include "knowledge/domain/prompt_concept_catalog.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// The catalog over the workspace database. Every read goes through an index
// (folded names and merged ids, importance, name order, entry size), so its
// cost follows what it returns rather than the size of the wiki. Each call
// opens its own connection and runs autocommit statements; every value is
// bound as a parameter.
class SqlitePromptConceptCatalog final : public PromptConceptCatalog {
 public:
  explicit SqlitePromptConceptCatalog(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<std::vector<PromptConceptEntry>> find_by_leading_words(
      const std::vector<std::string>& words) const override;
  shared::Result<std::vector<PromptConceptEntry>> list_by_importance(const std::optional<PromptConceptPosition>& after,
                                                                     std::size_t max_text_bytes,
                                                                     std::size_t limit) const override;
  shared::Result<std::optional<std::size_t>> smallest_text_bytes() const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::knowledge
