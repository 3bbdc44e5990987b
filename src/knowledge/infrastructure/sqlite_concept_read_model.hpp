#pragma once

#include "knowledge/application/fetch_core_concepts.hpp"
#include "knowledge/application/list_concepts.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge {

// The browse lists, counts and core view over the workspace database. Every
// operation opens its own connection and runs one statement outside any
// transaction; every input value is bound as a parameter. Built for each call.
class SqliteConceptReadModel final : public ConceptListReadModel,
                                     public ConceptSidebarReadModel,
                                     public CoreConceptReadModel {
 public:
  explicit SqliteConceptReadModel(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<std::vector<ConceptListItem>> list_concepts(const ListConceptsRequest& request) const override;

  shared::Result<std::vector<ThemeListItem>> list_themes(const ListConceptsRequest& request) const override;
  shared::Result<std::vector<OrphanConceptItem>> list_orphans(const ListOrphansRequest& request) const override;
  shared::Result<std::vector<ChildConceptItem>> list_children(const shared::ConceptId& parent) const override;
  shared::Result<ConceptSidebarCounts> sidebar_counts() const override;
  shared::Result<std::vector<TopLevelConceptItem>> list_top_level_concepts(
      const ListConceptsRequest& request) const override;
  shared::Result<std::vector<DuplicateCandidateItem>> list_duplicate_candidates(std::uint64_t limit) const override;
  shared::Result<ConceptRelationshipGroups> fetch_concept_relationships(
      const shared::ConceptId& concept_id) const override;

  shared::Result<std::vector<CoreConceptItem>> list_core_concepts() const override;
  shared::Result<std::uint64_t> count_active_concepts() const override;

 private:
  const shared::AppDatabase& database_;
};

// The LIKE pattern of a search: the text between two percent signs, with a
// backslash before each percent sign, underscore and backslash of its own.
std::string escape_like_pattern(std::string_view search);

}  // namespace qv::knowledge
