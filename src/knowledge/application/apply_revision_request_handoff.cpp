#include "knowledge/application/apply_revision_request_handoff.hpp"

#include <fmt/format.h>

#include "knowledge/domain/wiki_page.hpp"
#include "shared/application/workspace_mutation_lock.hpp"

namespace qv::knowledge {

namespace {

shared::DomainError page_changed(const shared::ConceptId& id) {
  return shared::DomainError::validation(fmt::format(
      "the page of concept '{}' changed after the model read it; the revision was not applied", id.as_str()));
}

}  // namespace

shared::Result<ApplyRevisionResult> KnowledgeRevisionService::apply_handoff(const RevisionRequestHandoff& handoff,
                                                                            shared::Timestamp applied_at) const {
  // The check and the writes hold the workspace lock, so no other writer of the
  // program (an edit, a merge, another revision) comes between them.
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  auto found = QV_TRY(require_active_concept_page_read(handoff.concept_id, metadata_, wiki_));
  auto& active = found.active;
  // A handoff without the page its model saw cannot be checked: it is asked for again.
  if (!handoff.base) return std::unexpected(page_changed(handoff.concept_id));
  const auto& base = *handoff.base;
  const std::string history_note =
      fmt::format("RevisionApplied: {} ({})", handoff.applied_summary, handoff.rationale_summary);

  if (found.content_hash == base.page_hash && active.metadata.updated_at == base.updated_at) {
    auto new_page = QV_TRY(
        active.page.apply_revision_request_update(handoff.updated_body, history_note, applied_at, handoff.request));
    ConceptMetadataRecord new_row = active.metadata;
    new_row.updated_at = applied_at;
    // The result is built before anything is written: a handoff that cannot be
    // reported (it has no stored id) must not leave a changed page behind that
    // the caller has no record to roll back with.
    auto result = QV_TRY(ApplyRevisionResult::create(handoff, applied_at, active.page, std::move(active.metadata)));
    // Checked once more as the file is replaced: an outside editor's save
    // since the read above is kept, and the revision asked for again.
    if (!QV_TRY(wiki_.save_if_unchanged(new_page, GuardedPageSave{base.page_hash, std::nullopt, {}}))) {
      return std::unexpected(page_changed(handoff.concept_id));
    }
    if (auto saved = metadata_.save(new_row); !saved) {
      const std::string context = fmt::format(
          "failed to save revision-applied metadata for concept '{}' after wiki save", handoff.concept_id.as_str());
      return std::unexpected(restore_page_after_failed_row_save(wiki_, result.previous.page, saved.error(), context));
    }
    return result;
  }

  // An earlier apply of this handoff wrote the page and stopped before it was
  // recorded (the program was killed): the page is exactly what that apply made
  // of the base at the page's own update time. The row is brought in line and
  // the caller records the apply, instead of refusing its own change.
  auto base_page = QV_TRY(StoredConceptWiki::try_new_with_level(
      active.page.id(), active.page.name(), active.page.level(), active.page.description(), active.page.surprise(),
      active.page.tags(), base.body, active.page.created_at(), base.updated_at));
  const shared::Timestamp written_at = active.page.updated_at();
  auto rewritten =
      base_page.apply_revision_request_update(handoff.updated_body, history_note, written_at, handoff.request);
  if (!rewritten || rewritten->body() != active.page.body()) return std::unexpected(page_changed(handoff.concept_id));
  ConceptMetadataRecord previous_row = active.metadata;
  previous_row.updated_at = base.updated_at;
  auto result = QV_TRY(ApplyRevisionResult::create(handoff, written_at, std::move(base_page), std::move(previous_row)));
  if (active.metadata.updated_at != written_at) {
    ConceptMetadataRecord new_row = active.metadata;
    new_row.updated_at = written_at;
    QV_TRY(metadata_.save(new_row));
  }
  return result;
}

shared::Result<void> KnowledgeRevisionService::rollback_applied_handoff(const PreviousConceptState& previous) const {
  auto guard = QV_TRY(shared::workspace_mutation_lock_unless_held());
  QV_TRY(wiki_.save(previous.page));
  return metadata_.save(previous.metadata);
}

}  // namespace qv::knowledge
