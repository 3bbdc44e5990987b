#include "knowledge/application/apply_revision_request_handoff.hpp"

#include <fmt/format.h>

#include "knowledge/application/wiki_page.hpp"

namespace qv::knowledge {

shared::Result<revision_request::ApplyRevisionResult> KnowledgeRevisionService::apply_handoff(
    const revision_request::RevisionRequestHandoff& handoff, shared::Timestamp applied_at) const {
  auto active = QV_TRY(require_active_concept_page(handoff.concept_id, metadata_, wiki_));
  const std::string history_note =
      fmt::format("RevisionApplied: {} ({})", handoff.applied_summary, handoff.rationale_summary);
  auto new_page = QV_TRY(active.page.apply_revision_request_update(handoff.updated_body, history_note, applied_at));
  ConceptMetadataRecord new_row = active.metadata;
  new_row.updated_at = applied_at;

  // The result is built before anything is written: a handoff that cannot be
  // reported (it has no stored id) must not leave a changed page behind that the
  // caller has no record to roll back with.
  auto result = QV_TRY(
      revision_request::ApplyRevisionResult::create(handoff, applied_at, active.page, std::move(active.metadata)));
  QV_TRY(wiki_.save(new_page));
  if (auto saved = metadata_.save(new_row); !saved) {
    const std::string context = fmt::format("failed to save revision-applied metadata for concept '{}' after wiki save",
                                            handoff.concept_id.as_str());
    return std::unexpected(restore_page_after_failed_row_save(wiki_, result.previous.page, saved.error(), context));
  }
  return result;
}

shared::Result<void> KnowledgeRevisionService::rollback_applied_handoff(
    const revision_request::PreviousConceptState& previous) const {
  QV_TRY(wiki_.save(previous.page));
  return metadata_.save(previous.metadata);
}

}  // namespace qv::knowledge
