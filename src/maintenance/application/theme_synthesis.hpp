#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "maintenance/domain/maintenance_records.hpp"
#include "maintenance/domain/theme_synthesis.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::maintenance {

inline constexpr std::uint64_t kThemeSynthesisMinActiveConcepts = 8;
inline constexpr std::uint32_t kThemeSynthesisMaxCandidates = 160;
inline constexpr std::size_t kThemeSynthesisMinCandidates = 8;
inline constexpr double kThemeSynthesisConfidenceThreshold = 0.65;
inline constexpr std::size_t kThemeSynthesisMinChildren = 3;
inline constexpr std::size_t kThemeSynthesisMaxProposals = 8;
inline constexpr std::string_view kSynthesizedThemeSurprise = "Medium";
inline constexpr std::string_view kSynthesizedThemeEvidence = "Synthesized Theme shelf during knowledge maintenance.";

// The services theme synthesis writes through.
struct ThemeSynthesisServices {
  const ThemeSynthesisStore& store;
  const knowledge::ConceptMetadataRepository& metadata;
  const knowledge::ConceptRelationshipRepository& relationships;
  const knowledge::ConceptWikiRepository& wiki;
  ThemeSynthesisProvider& provider;
  // Holds the Theme being written, so that a crash halfway is undone at the next start.
  const MaintenanceRecords& records;
  const shared::Clock& clock = shared::system_clock();
};

// When a workspace of at least 8 active concepts has no Theme, asks for Themes
// over its parentless Ideas and writes each accepted one as a page, a row and
// narrower_than links from its children. What was written before a failure stays.
// policy_text is the rendered Level Judgment Policy section.
shared::Result<ThemeSynthesisOutcome> synthesize_missing_themes(const std::string& policy_text,
                                                                const ThemeSynthesisServices& services);
// The same, counting into outcome as it goes, so that a failure halfway still
// tells what it wrote.
shared::Result<void> synthesize_missing_themes(const std::string& policy_text, const ThemeSynthesisServices& services,
                                               ThemeSynthesisOutcome& outcome);

// Writes the Theme's page, behind its record, then its row; a failed row save
// takes the page away again. The written page's hash comes back.
shared::Result<std::string> persist_synthesized_theme(const ThemeSynthesisProposal& proposal,
                                                      const ThemeSynthesisServices& services);

}  // namespace qv::maintenance
