#include "maintenance/application/auto_merge.hpp"

#include <fmt/format.h>

#include <chrono>

#include "maintenance/domain/canonical_selection.hpp"
#include "shared/domain/decimal_text.hpp"
#include "workspace/application/schema_prompt_builder.hpp"

namespace qv::maintenance {

namespace {

std::string merge_policy_text(const std::optional<std::string>& workspace_schema) {
  return workspace::SchemaPromptBuilder::from_workspace_schema(workspace_schema)
      .render({workspace::WorkspaceSchemaSectionKind::WorkspaceDescription,
               workspace::WorkspaceSchemaSectionKind::DuplicateJudgmentPolicy});
}

// Builds and applies the merge of one candidate; nothing when the pair dropped
// out or a check refused it, else the aliases it resolved.
shared::Result<std::optional<std::uint64_t>> merge_candidate(
    const DuplicateCandidate& candidate, const std::optional<std::string>& workspace_schema, const MergeStore& store,
    const knowledge::ConceptWikiRepository& wiki, const knowledge::ArchiveFileStore& archive,
    MergeBodyGenerator& generator, const MaintenanceClock& clock) {
  auto from = QV_TRY(store.load_active_metadata(candidate.from_id));
  if (!from) return std::optional<std::uint64_t>{};
  auto to = QV_TRY(store.load_active_metadata(candidate.to_id));
  if (!to) return std::optional<std::uint64_t>{};
  const CanonicalScoreInput from_score = QV_TRY(store.load_canonical_score_input(*from));
  const CanonicalScoreInput to_score = QV_TRY(store.load_canonical_score_input(*to));
  const CanonicalSelection selection = CanonicalSelectionService::select(from_score, to_score);
  const bool from_is_canonical = selection.canonical_id == from->concept_id;
  ConceptMetadataSnapshot canonical = from_is_canonical ? std::move(*from) : std::move(*to);
  ConceptMetadataSnapshot merged = from_is_canonical ? std::move(*to) : std::move(*from);

  auto canonical_page = QV_TRY(wiki.find_by_id(canonical.concept_id));
  if (!canonical_page) return std::unexpected(shared::DomainError::validation("canonical wiki page was not found"));
  auto merged_page = QV_TRY(wiki.find_by_id(merged.concept_id));
  if (!merged_page) return std::unexpected(shared::DomainError::validation("merged wiki page was not found"));

  const std::string body = QV_TRY(
      generator.generate(MergeBodyRequest{merge_policy_text(workspace_schema), canonical.concept_id.as_str(),
                                          merged.concept_id.as_str(), canonical_page->body(), merged_page->body()}));
  const MergedMetadata metadata = QV_TRY(merged_metadata(canonical, merged));
  const shared::Timestamp applied_at = clock();
  const shared::Timestamp archive_until = applied_at + std::chrono::seconds(kArchiveRetentionSeconds);
  knowledge::StoredConceptWiki canonical_after = QV_TRY(knowledge::StoredConceptWiki::try_new_with_level(
      canonical.concept_id, canonical_page->name(), canonical.level, metadata.description, metadata.surprise,
      metadata.tags, body, canonical_page->created_at(), applied_at));
  const std::uint64_t aliases = QV_TRY(store.count_aliases_pointing_to(merged.concept_id));

  const shared::ConceptId merged_id = merged.concept_id;
  MergePlan plan{canonical.concept_id,
                 merged.concept_id,
                 std::move(canonical),
                 std::move(merged),
                 std::move(*canonical_page),
                 std::move(canonical_after),
                 std::move(*merged_page),
                 merge_rationale(candidate.confidence),
                 applied_at,
                 archive_until};
  if (!QV_TRY(store.apply_merge_plan(plan, wiki))) return std::optional<std::uint64_t>{};
  // Committed. A failed move leaves the history row pending, and the next run
  // moves the page before it merges anything.
  QV_TRY(archive.archive(merged_id));
  return std::optional<std::uint64_t>{aliases + 1};
}

}  // namespace

shared::Result<AutoMergeOutcome> auto_merge_duplicate_candidates(const std::optional<std::string>& workspace_schema,
                                                                 double threshold, const MergeStore& store,
                                                                 const knowledge::ConceptWikiRepository& wiki,
                                                                 const knowledge::ArchiveFileStore& archive,
                                                                 MergeBodyGenerator& generator,
                                                                 const MaintenanceClock& clock) {
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    return std::unexpected(shared::DomainError::validation(
        fmt::format("auto_merge.threshold must be within 0.0..=1.0, got {}", shared::format_decimal(threshold))));
  }
  for (const shared::ConceptId& merged_id : QV_TRY(store.list_pending_archive_moves())) {
    QV_TRY(archive.archive(merged_id));
  }
  QV_TRY(store.mark_active_alias_concepts_deleted());
  QV_TRY(store.delete_stale_duplicate_candidates());
  const std::vector<DuplicateCandidate> candidates = QV_TRY(store.list_confirmed_candidates(threshold));

  AutoMergeOutcome outcome;
  for (const DuplicateCandidate& candidate : candidates) {
    const auto resolved = QV_TRY(merge_candidate(candidate, workspace_schema, store, wiki, archive, generator, clock));
    if (!resolved) continue;
    ++outcome.merges_applied;
    outcome.aliases_resolved += *resolved;
  }
  return outcome;
}

}  // namespace qv::maintenance
