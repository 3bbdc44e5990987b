#include "maintenance/application/theme_synthesis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "shared/domain/content_hash.hpp"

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

namespace {

// Takes a Theme this run wrote out again: its links and row, and its page while
// the page is still exactly what was written (anything else there is the
// user's). The record goes once that is done.
shared::Result<void> remove_written_theme(const shared::ConceptId& id, const std::string& page_hash,
                                          const ThemeSynthesisServices& services) {
  QV_TRY(services.store.remove_unfinished_theme(id));
  const auto text = QV_TRY(services.wiki.read_text(id));
  if (text && QV_TRY(shared::sha256_hex(*text)) == page_hash) QV_TRY(services.wiki.delete_by_id(id));
  return services.records.clear_theme_synthesis();
}

}  // namespace

shared::Result<std::string> persist_synthesized_theme(const ThemeSynthesisProposal& proposal,
                                                      const ThemeSynthesisServices& services) {
  const shared::Timestamp now = services.clock.now();
  const std::string body = "## Definition\n" + trimmed(proposal.definition) + "\n\n## Context\n" +
                           trimmed(proposal.context_description) + "\n";
  const auto page = QV_TRY(knowledge::StoredConceptWiki::try_new_with_level(
      proposal.concept_id, proposal.name, knowledge::ConceptLevel::Theme, proposal.description,
      std::string(kSynthesizedThemeSurprise), proposal.tags, body, now, now));
  // Never over a page file that is already there: one the user wrote by hand
  // has no row, and would otherwise be lost. A Theme without its children
  // would stop every later synthesis, so the page, the row and the links are
  // written behind a record, with the page's hash, that the next start uses to
  // take an unfinished Theme away again.
  bool recorded = false;
  const auto saved = QV_TRY(services.wiki.save_if_unchanged(
      page, knowledge::GuardedPageSave{std::nullopt, std::nullopt,
                                       [&](const knowledge::ConceptWikiFileMetadata& written) -> shared::Result<bool> {
                                         QV_TRY(services.records.record_theme_synthesis(
                                             InterruptedThemeSynthesis{proposal.concept_id, written.content_hash}));
                                         recorded = true;
                                         return true;
                                       }}));
  if (!saved) {
    if (recorded) QV_TRY(services.records.clear_theme_synthesis());
    return std::unexpected(shared::DomainError::validation(
        fmt::format("concept wiki page 'wiki/{}.md' already exists and was not written by the program",
                    proposal.concept_id.as_str())));
  }
  knowledge::ConceptMetadataRecord row = page.to_metadata_record();
  if (auto stored = services.metadata.save(row); !stored) {
    // The row's failure is the one returned; taking back the page just written is a best effort.
    (void)remove_written_theme(proposal.concept_id, saved->content_hash, services);
    return std::unexpected(stored.error());
  }
  return saved->content_hash;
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

    const std::string page_hash = QV_TRY(persist_synthesized_theme(proposal, services));
    ++outcome.themes_synthesized;
    std::size_t linked_here = 0;
    for (const auto& child : children) {
      const shared::Timestamp now = services.clock.now();
      const auto link = [&]() -> shared::Result<void> {
        const auto relationship = QV_TRY(knowledge::ConceptRelationship::try_new(
            child, proposal.concept_id, knowledge::ConceptRelationshipType::NarrowerThan, std::nullopt,
            std::string(kSynthesizedThemeEvidence), now, now));
        return services.relationships.save(relationship);
      };
      auto linked = link();
      if (!linked) {
        // A Theme short of a child (one the user re-levelled during the call,
        // say) is taken away at once rather than left to block every later run.
        if (auto removed = remove_written_theme(proposal.concept_id, page_hash, services); !removed) {
          return std::unexpected(shared::DomainError::infrastructure(
              fmt::format("{}; failed to take the unfinished theme '{}' away again: {}", linked.error().display(),
                          proposal.concept_id.as_str(), removed.error().display())));
        }
        // Taken away again, so not among what the step wrote.
        --outcome.themes_synthesized;
        outcome.relationships_created -= linked_here;
        return std::unexpected(std::move(linked).error());
      }
      ++outcome.relationships_created;
      ++linked_here;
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
