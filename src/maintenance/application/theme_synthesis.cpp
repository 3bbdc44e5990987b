#include "maintenance/application/theme_synthesis.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace qv::maintenance {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

shared::Result<void> persist_synthesized_theme(const ThemeSynthesisProposal& proposal,
                                               const ThemeSynthesisServices& services) {
  const shared::Timestamp now = services.clock();
  const std::string body = "## Definition\n" + trimmed(proposal.definition) + "\n\n## Context\n" +
                           trimmed(proposal.context_description) + "\n";
  const auto page = QV_TRY(knowledge::StoredConceptWiki::try_new_with_level(
      proposal.concept_id, proposal.name, knowledge::ConceptLevel::Theme, proposal.description,
      std::string(kSynthesizedThemeSurprise), proposal.tags, body, now, now));
  // Never over a page file that is already there: one the user wrote by hand
  // has no row, and would otherwise be lost.
  QV_TRY(services.wiki.save_new(page));
  knowledge::ConceptMetadataRecord row = page.to_metadata_record();
  if (auto saved = services.metadata.save(row); !saved) {
    (void)services.wiki.delete_by_id(proposal.concept_id);
    return std::unexpected(saved.error());
  }
  return {};
}

shared::Result<void> synthesize_missing_themes(const std::string& policy_text, const ThemeSynthesisServices& services,
                                               ThemeSynthesisOutcome& outcome) {
  const std::uint64_t active = QV_TRY(services.store.count_active_concepts());
  const std::uint64_t themes = QV_TRY(services.store.count_active_themes());
  if (active < kThemeSynthesisMinActiveConcepts || themes > 0) return {};

  const std::vector<ThemeSynthesisConcept> candidates =
      QV_TRY(services.store.list_candidate_ideas(kThemeSynthesisMaxCandidates));
  if (candidates.size() < kThemeSynthesisMinCandidates) return {};

  const std::vector<ThemeSynthesisProposal> proposals =
      QV_TRY(services.provider.synthesize_themes(ThemeSynthesisRequest{policy_text, candidates}));
  outcome.candidates = proposals.size();

  std::unordered_set<std::string> candidate_ids;
  for (const auto& candidate : candidates) candidate_ids.insert(candidate.concept_id.as_str());

  std::size_t handled = 0;
  for (const ThemeSynthesisProposal& proposal : proposals) {
    if (proposal.confidence < kThemeSynthesisConfidenceThreshold ||
        proposal.child_ids.size() < kThemeSynthesisMinChildren) {
      continue;
    }
    if (handled == kThemeSynthesisMaxProposals) break;
    ++handled;
    if (candidate_ids.contains(proposal.concept_id.as_str())) continue;
    if (QV_TRY(services.metadata.find_by_id(proposal.concept_id)).has_value()) continue;
    // A page file of that name without a row is someone else's: skipped too.
    if (QV_TRY(services.wiki.read_text(proposal.concept_id)).has_value()) continue;
    // A merged-away id lives on as an alias: a page under it would shadow the merge.
    if (QV_TRY(services.store.is_merged_away(proposal.concept_id))) continue;

    std::vector<shared::ConceptId> children;
    std::unordered_set<std::string> seen;
    for (const auto& child : proposal.child_ids) {
      if (candidate_ids.contains(child.as_str()) && seen.insert(child.as_str()).second) children.push_back(child);
    }
    if (children.size() < kThemeSynthesisMinChildren) continue;

    // A Theme without its children would stop every later synthesis, so the
    // page, the row and the links are written behind a record that the next
    // start uses to take an unfinished Theme away again.
    QV_TRY(services.records.record_theme_synthesis(InterruptedThemeSynthesis{proposal.concept_id}));
    if (auto persisted = persist_synthesized_theme(proposal, services); !persisted) {
      // Nothing of it stayed (a failed row save took the page away again).
      (void)services.records.clear_theme_synthesis();
      return std::unexpected(std::move(persisted).error());
    }
    ++outcome.themes_synthesized;
    for (const auto& child : children) {
      const shared::Timestamp now = services.clock();
      const auto relationship = QV_TRY(knowledge::ConceptRelationship::try_new(
          child, proposal.concept_id, knowledge::ConceptRelationshipType::NarrowerThan, std::nullopt,
          std::string(kSynthesizedThemeEvidence), now, now));
      QV_TRY(services.relationships.save(relationship));
      ++outcome.relationships_created;
    }
    QV_TRY(services.records.clear_theme_synthesis());
  }
  return {};
}

shared::Result<ThemeSynthesisOutcome> synthesize_missing_themes(const std::string& policy_text,
                                                                const ThemeSynthesisServices& services) {
  ThemeSynthesisOutcome outcome;
  QV_TRY(synthesize_missing_themes(policy_text, services, outcome));
  return outcome;
}

}  // namespace qv::maintenance
