#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/level_judgement.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

// The most concepts one judgement prompt carries; a larger wiki is judged in
// batches of this size, in id order, with the same policy text.
inline constexpr std::size_t kLevelJudgementBatchSize = 200;

// Re-judges the level of every active concept and writes each changed level to
// the concept's page (when it has one) and then to its row. A concept whose
// page or row no longer holds the level the model was shown keeps the level it
// has, and is counted in levels_kept. When the rows cannot be written, the
// pages are put back as they were. A failed batch fails
// the step; the judgements of the other batches are still applied.
//
// policy_text is the rendered Level Judgment Policy section; wiki may be null
// (rows only).
shared::Result<LevelCleanupOutcome> cleanup_levels(const std::string& policy_text, const LevelCleanupStore& store,
                                                   const knowledge::ConceptWikiRepository* wiki,
                                                   LevelJudgementProvider& provider,
                                                   const shared::Clock& clock = shared::system_clock());

// Saves the pages again in order; the first failure ends it and is returned.
shared::Result<void> rollback_level_frontmatter(const knowledge::ConceptWikiRepository& wiki,
                                                const std::vector<knowledge::StoredConceptWiki>& pages);

}  // namespace qv::maintenance
