#pragma once

// The read-only knowledge commands behind the wiki index, the sidebar and the
// concept page. Each builds its knowledge read models for the one call and
// takes the scoring reads it shows as ports; every failure is answered with the
// error code of its DomainError.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/commands/knowledge_dto.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/core_registry.hpp"
#include "scoring/domain/day_score_reader.hpp"
#include "scoring/domain/port.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge::commands {

// The settings' three scoring values, the decay checked first, then the weights.
shared::Result<scoring::ScoringParameters> load_scoring_parameters(const scoring::ScoringSettingsSource& settings);

shared::CommandResult<ConceptDraftDto> knowledge_foundation_status();

shared::CommandResult<CoreViewDto> fetch_core_concepts(const shared::AppDatabase& database,
                                                       const scoring::CoreRegistryRepository& registry);

shared::CommandResult<std::vector<ConceptSummaryDto>> list_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search_query, const shared::AppDatabase& database);

shared::CommandResult<std::vector<ThemeSummaryDto>> list_themes(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const scoring::DayScoreReader& day_scores, const scoring::ScoringSettingsSource& settings);

shared::CommandResult<std::vector<TopLevelConceptDto>> list_top_level_concepts(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database,
    const scoring::DayScoreReader& day_scores, const scoring::ScoringSettingsSource& settings);

shared::CommandResult<std::vector<OrphanConceptDto>> list_orphans(
    const std::optional<std::string>& sort_by, const std::optional<std::vector<std::string>>& filter_tags,
    const std::optional<std::string>& search, const shared::AppDatabase& database);

shared::CommandResult<std::vector<ChildConceptDto>> list_children(const std::string& parent_id,
                                                                  const shared::AppDatabase& database,
                                                                  const scoring::DayScoreReader& day_scores,
                                                                  const scoring::ScoringSettingsSource& settings);

// 50 pairs when no limit is given, at most 500; a limit of 0 is refused.
shared::CommandResult<std::vector<DuplicateCandidateDto>> list_duplicate_candidates(
    const std::optional<std::uint32_t>& limit, const shared::AppDatabase& database);

shared::CommandResult<ConceptSidebarCountsDto> list_concept_sidebar_counts(const shared::AppDatabase& database);

// The page of the concept the id stands for now (a merged-away id leads to the
// concept it was merged into, with a notice of the merge).
shared::CommandResult<ConceptDto> fetch_concept(const std::string& concept_id, const ConceptWikiRepository& wiki,
                                                const shared::AppDatabase& database,
                                                const scoring::ConceptScoreRepository& scores,
                                                const scoring::DayScoreReader& day_scores,
                                                const scoring::ScoringSettingsSource& settings);

}  // namespace qv::knowledge::commands
