#include "maintenance/application/level_cleanup.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "shared/application/workspace_mutation_lock.hpp"

namespace qv::maintenance {

namespace {

using shared::DomainError;

DomainError frontmatter_sync_failure(const knowledge::ConceptWikiRepository& wiki,
                                     const std::vector<knowledge::StoredConceptWiki>& remembered,
                                     const DomainError& error) {
  auto restored = rollback_level_frontmatter(wiki, remembered);
  const DomainError inner =
      restored
          ? DomainError::infrastructure("failed to sync level frontmatter; wiki rollback applied: " + error.display())
          : DomainError::infrastructure("failed to sync level frontmatter: " + error.display() +
                                        "; wiki rollback failed: " + restored.error().display());
  return DomainError::infrastructure("failed to sync concept level frontmatter before level cleanup: " +
                                     inner.display());
}

// Writes the new level into each page that has one and differs; the pages as
// loaded are added to remembered, in order, so that they can be put back. A page
// whose level is no longer the one the model was shown was set by the user
// meanwhile: it is left as it is and its id is added to kept.
shared::Result<void> sync_frontmatter(const knowledge::ConceptWikiRepository& wiki,
                                      const std::vector<LevelChange>& changes, shared::Timestamp cleaned_at,
                                      std::vector<knowledge::StoredConceptWiki>& remembered,
                                      std::unordered_set<shared::ConceptId>& kept) {
  for (const LevelChange& change : changes) {
    // The page is read and written in one hold of the workspace lock, so an
    // edit made since the judgement is kept and none can slip in between.
    auto guard = shared::workspace_mutation_lock();
    if (!guard) return std::unexpected(frontmatter_sync_failure(wiki, remembered, guard.error()));
    auto loaded = wiki.find_by_id(change.concept_id);
    if (!loaded) return std::unexpected(frontmatter_sync_failure(wiki, remembered, loaded.error()));
    if (!loaded->has_value()) continue;
    const knowledge::StoredConceptWiki& page = **loaded;
    if (page.level() != change.shown) {
      kept.insert(change.concept_id);
      continue;
    }
    auto updated = page.with_level_and_updated_at(change.level, cleaned_at);
    if (!updated) return std::unexpected(frontmatter_sync_failure(wiki, remembered, updated.error()));
    if (*updated == page) continue;
    if (auto saved = wiki.save(*updated); !saved) {
      return std::unexpected(frontmatter_sync_failure(wiki, remembered, saved.error()));
    }
    remembered.push_back(page);
  }
  return {};
}

}  // namespace

shared::Result<void> rollback_level_frontmatter(const knowledge::ConceptWikiRepository& wiki,
                                                const std::vector<knowledge::StoredConceptWiki>& pages) {
  for (const auto& page : pages) QV_TRY(wiki.save(page));
  return {};
}

shared::Result<LevelCleanupOutcome> cleanup_levels(const std::string& policy_text, const LevelCleanupStore& store,
                                                   const knowledge::ConceptWikiRepository* wiki,
                                                   LevelJudgementProvider& provider, const shared::Clock& clock) {
  const LevelDiagnostics diagnostics = QV_TRY(store.count_diagnostics());
  LevelCleanupOutcome outcome{0, diagnostics.thin_concepts, diagnostics.example_fold_candidates,
                              diagnostics.parent_suggestions};
  const std::vector<LevelJudgementConcept> concepts = QV_TRY(store.list_active_concepts());
  if (concepts.empty()) return outcome;

  // Each batch is judged on its own; the first failure is kept for the end.
  std::vector<LevelJudgement> judgements;
  std::optional<DomainError> batch_failure;
  for (std::size_t begin = 0; begin < concepts.size(); begin += kLevelJudgementBatchSize) {
    const std::size_t end = std::min(concepts.size(), begin + kLevelJudgementBatchSize);
    LevelJudgementRequest request{
        policy_text,
        {concepts.begin() + static_cast<std::ptrdiff_t>(begin), concepts.begin() + static_cast<std::ptrdiff_t>(end)}};
    auto judged = provider.judge_levels(request);
    if (!judged) {
      if (!batch_failure) batch_failure = judged.error();
      continue;
    }
    judgements.insert(judgements.end(), judged->begin(), judged->end());
  }

  std::unordered_map<shared::ConceptId, knowledge::ConceptLevel> current;
  for (const auto& concept_entry : concepts) current.emplace(concept_entry.concept_id, concept_entry.current_level);
  std::vector<LevelChange> changes;
  for (const LevelJudgement& judgement : judgements) {
    const auto found = current.find(judgement.concept_id);
    if (found == current.end()) {
      return std::unexpected(DomainError::validation("level judgement returned an unknown concept"));
    }
    if (found->second != judgement.level) {
      changes.push_back(LevelChange{judgement.concept_id, judgement.level, found->second});
    }
  }

  if (!changes.empty()) {
    const shared::Timestamp cleaned_at = clock.now();
    std::vector<knowledge::StoredConceptWiki> remembered;
    std::unordered_set<shared::ConceptId> kept;
    if (wiki != nullptr) QV_TRY(sync_frontmatter(*wiki, changes, cleaned_at, remembered, kept));
    std::erase_if(changes, [&](const LevelChange& change) { return kept.contains(change.concept_id); });
    auto updated = store.update_levels(changes, cleaned_at);
    if (!updated) {
      auto restored = wiki != nullptr ? rollback_level_frontmatter(*wiki, remembered) : shared::Result<void>{};
      if (restored) {
        return std::unexpected(DomainError::infrastructure(
            "failed to update concept levels after frontmatter sync; wiki rollback applied: " +
            updated.error().display()));
      }
      return std::unexpected(DomainError::infrastructure(
          "failed to update concept levels after frontmatter sync: " + updated.error().display() +
          "; wiki rollback failed: " + restored.error().display()));
    }
    outcome.levels_changed = updated->changed;
    // A row that no longer held the level shown keeps its level, and so does its
    // page: the page written a moment ago is put back.
    if (!updated->kept.empty() && wiki != nullptr) {
      std::vector<knowledge::StoredConceptWiki> put_back;
      for (const auto& page : remembered) {
        if (std::find(updated->kept.begin(), updated->kept.end(), page.id()) != updated->kept.end()) {
          put_back.push_back(page);
        }
      }
      if (auto restored = rollback_level_frontmatter(*wiki, put_back); !restored) {
        return std::unexpected(DomainError::infrastructure(
            "failed to put back the page of a concept whose level changed during level cleanup: " +
            restored.error().display()));
      }
    }
    kept.insert(updated->kept.begin(), updated->kept.end());
    outcome.levels_kept = kept.size();
  }
  if (batch_failure) return std::unexpected(*batch_failure);
  return outcome;
}

}  // namespace qv::maintenance
