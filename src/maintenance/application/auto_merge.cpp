#include "maintenance/application/auto_merge.hpp"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "knowledge/domain/concept_body.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

#include "maintenance/domain/canonical_selection.hpp"
#include "shared/domain/decimal_text.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"

namespace qv::maintenance {

namespace {

shared::DomainError merge_body_refusal(const shared::ConceptId& canonical_id, const shared::ConceptId& page_id,
                                       const knowledge::BodySubstanceLoss& loss) {
  using Kind = knowledge::BodySubstanceLoss::Kind;
  const auto dropped = [&](std::string_view what) {
    return shared::DomainError::validation(fmt::format("merge body provider dropped the {} '{}' of the page of '{}'",
                                                       what, loss.detail, page_id.as_str()));
  };
  switch (loss.kind) {
    case Kind::MissingSection:
      return dropped("section");
    case Kind::MissingTable:
      return dropped("table");
    case Kind::MissingCodeBlock:
      return dropped("code block");
    case Kind::MissingLink:
      return dropped("link");
    case Kind::LostText:
      return shared::DomainError::validation(
          fmt::format("merge body provider kept too few of the lines of the page of '{}'", page_id.as_str()));
    case Kind::Refusal:
      break;
  }
  return shared::DomainError::validation(
      fmt::format("merge body provider refused to merge into '{}': {}", canonical_id.as_str(), loss.detail));
}

std::string merge_policy_text(const std::optional<std::string>& workspace_schema) {
  return workspace::SchemaPromptBuilder::from_workspace_schema(workspace_schema)
      .render({workspace::WorkspaceSchemaSectionKind::WorkspaceDescription,
               workspace::WorkspaceSchemaSectionKind::DuplicateJudgmentPolicy});
}

shared::DomainError unreadable_page(const DuplicateCandidate& candidate, const shared::ConceptId& page_id,
                                    const shared::DomainError& error) {
  return shared::DomainError::validation(
      fmt::format("the merge of '{}' and '{}' was skipped: the page 'wiki/{}.md' could not be read: {}",
                  candidate.from_id.as_str(), candidate.to_id.as_str(), page_id.as_str(), error.display()));
}

// How often a merge whose pages changed during the body call is asked again
// before it waits for the next run.
constexpr int kMergeAttempts = 3;

// What became of one candidate.
struct CandidateMerge {
  std::optional<std::uint64_t> aliases_resolved;  // set when merged
  // Why the pair was left for a later run, when that is a failure to report.
  std::optional<shared::DomainError> refusal;
};

// Reads both concepts, has the body written and applies the merge once.
// PagesChanged asks the caller to try again.
shared::Result<std::variant<MergeApplyResult, CandidateMerge>> attempt_merge(
    const DuplicateCandidate& candidate, const std::optional<std::string>& workspace_schema, const MergeStore& store,
    const knowledge::ConceptWikiRepository& wiki, const knowledge::ArchiveFileStore& archive,
    const MaintenanceRecords& records, MergeBodyGenerator& generator, const shared::Clock& clock) {
  using Outcome = std::variant<MergeApplyResult, CandidateMerge>;
  auto from = QV_TRY(store.load_active_metadata(candidate.from_id));
  if (!from) return Outcome{CandidateMerge{}};
  auto to = QV_TRY(store.load_active_metadata(candidate.to_id));
  if (!to) return Outcome{CandidateMerge{}};
  const CanonicalScoreInput from_score = QV_TRY(store.load_canonical_score_input(*from));
  const CanonicalScoreInput to_score = QV_TRY(store.load_canonical_score_input(*to));
  const CanonicalSelection selection = CanonicalSelectionService::select(from_score, to_score);
  const bool from_is_canonical = selection.canonical_id == from->concept_id;
  ConceptMetadataSnapshot canonical = from_is_canonical ? std::move(*from) : std::move(*to);
  ConceptMetadataSnapshot merged = from_is_canonical ? std::move(*to) : std::move(*from);

  // A page that is missing or does not read (a hand edit that broke its
  // frontmatter) keeps this pair apart; the other pairs are not held up by it.
  auto canonical_found = wiki.find_with_hash(canonical.concept_id);
  if (!canonical_found) {
    return Outcome{
        CandidateMerge{std::nullopt, unreadable_page(candidate, canonical.concept_id, canonical_found.error())}};
  }
  auto canonical_read = std::move(*canonical_found);
  if (!canonical_read) {
    return Outcome{CandidateMerge{std::nullopt, shared::DomainError::validation("canonical wiki page was not found")}};
  }
  auto merged_found = wiki.find_with_hash(merged.concept_id);
  if (!merged_found) {
    return Outcome{CandidateMerge{std::nullopt, unreadable_page(candidate, merged.concept_id, merged_found.error())}};
  }
  auto merged_read = std::move(*merged_found);
  if (!merged_read) {
    return Outcome{CandidateMerge{std::nullopt, shared::DomainError::validation("merged wiki page was not found")}};
  }
  const knowledge::StoredConceptWiki& canonical_page = canonical_read->page;

  const std::string body = QV_TRY(generator.generate(
      MergeBodyRequest{merge_policy_text(workspace_schema), canonical.concept_id.as_str(), merged.concept_id.as_str(),
                       canonical_page.body(), merged_read->page.body()}));
  // The answer stands for both pages: neither may lose its substance in it.
  for (const knowledge::StoredConceptWiki* page :
       {&canonical_page, static_cast<const knowledge::StoredConceptWiki*>(&merged_read->page)}) {
    if (auto loss = knowledge::body_substance_loss(page->body(), body)) {
      return Outcome{CandidateMerge{std::nullopt, merge_body_refusal(canonical.concept_id, page->id(), *loss)}};
    }
  }
  const MergedMetadata metadata = QV_TRY(merged_metadata(canonical, merged));
  const shared::Timestamp applied_at = clock.now();
  const shared::Timestamp archive_until = applied_at + std::chrono::seconds(kArchiveRetentionSeconds);
  knowledge::StoredConceptWiki canonical_after = QV_TRY(knowledge::StoredConceptWiki::try_new_with_level(
      canonical.concept_id, canonical_page.name(), canonical.level, metadata.description, metadata.surprise,
      metadata.tags, body, canonical_page.created_at(), applied_at));
  const std::uint64_t aliases = QV_TRY(store.count_aliases_pointing_to(merged.concept_id));

  const shared::ConceptId merged_id = merged.concept_id;
  MergePlan plan{canonical.concept_id,
                 merged.concept_id,
                 std::move(canonical),
                 std::move(merged),
                 std::move(canonical_read->page),
                 std::move(canonical_after),
                 std::move(merged_read->page),
                 std::move(canonical_read->content_hash),
                 std::move(merged_read->content_hash),
                 merge_rationale(candidate.confidence),
                 applied_at,
                 archive_until};
  // The workspace lock comes before the database transaction, as for every
  // writer, and stays held until the merged page is in the archive.
  auto guard = QV_TRY(shared::workspace_mutation_lock());
  const MergeApplyResult applied = QV_TRY(store.apply_merge_plan(plan, wiki, records));
  if (applied == MergeApplyResult::PagesChanged) return Outcome{applied};
  if (applied != MergeApplyResult::Applied) return Outcome{CandidateMerge{}};
  // Committed. A failed move leaves the history row pending, and the next run
  // moves the page before it merges anything.
  QV_TRY(archive.archive(merged_id));
  QV_TRY(records.clear_merge());
  return Outcome{CandidateMerge{aliases + 1, std::nullopt}};
}

// Merges one candidate, asking for a new body while the pages keep changing
// under the body call.
shared::Result<CandidateMerge> merge_candidate(const DuplicateCandidate& candidate,
                                               const std::optional<std::string>& workspace_schema,
                                               const MergeStore& store, const knowledge::ConceptWikiRepository& wiki,
                                               const knowledge::ArchiveFileStore& archive,
                                               const MaintenanceRecords& records, MergeBodyGenerator& generator,
                                               const shared::Clock& clock) {
  for (int attempt = 0; attempt < kMergeAttempts; ++attempt) {
    auto outcome = QV_TRY(attempt_merge(candidate, workspace_schema, store, wiki, archive, records, generator, clock));
    if (auto* merge = std::get_if<CandidateMerge>(&outcome)) return std::move(*merge);
  }
  return CandidateMerge{
      std::nullopt,
      shared::DomainError::validation(fmt::format(
          "the pages of '{}' and '{}' kept changing while their merge was written; the merge waits for the next run",
          candidate.from_id.as_str(), candidate.to_id.as_str()))};
}

}  // namespace

shared::Result<AutoMergeOutcome> auto_merge_duplicate_candidates(
    const std::optional<std::string>& workspace_schema, double threshold, const MergeStore& store,
    const knowledge::ConceptWikiRepository& wiki, const knowledge::ArchiveFileStore& archive,
    const MaintenanceRecords& records, MergeBodyGenerator& generator, const shared::Clock& clock) {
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

  // A pair whose body was refused or whose page could not be read is left as
  // it is; the other pairs go on, and the first refusal is the step's failure
  // once they are done. Each later one is reported here, so none goes unseen.
  AutoMergeOutcome outcome;
  std::optional<shared::DomainError> refused;
  for (const DuplicateCandidate& candidate : candidates) {
    // The window is closing: the merges done so far stand, the rest wait.
    if (shared::background_stop_token().stop_requested()) break;
    CandidateMerge merge =
        QV_TRY(merge_candidate(candidate, workspace_schema, store, wiki, archive, records, generator, clock));
    if (merge.refusal) {
      if (!refused) {
        refused = std::move(merge.refusal);
      } else {
        shared::report("[knowledge-maintenance] auto_merge left a pair for a later run: {}", merge.refusal->display());
      }
    }
    if (!merge.aliases_resolved) continue;
    ++outcome.merges_applied;
    outcome.aliases_resolved += *merge.aliases_resolved;
  }
  if (refused) return std::unexpected(std::move(*refused));
  return outcome;
}

}  // namespace qv::maintenance
