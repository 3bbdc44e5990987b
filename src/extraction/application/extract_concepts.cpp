/*
 * Runs one source through the concept extraction and can take the result back. It builds a request
 * from existing concepts and their pending annotations, asks the provider, maps merged ids to
 * current ones and validates the answer, all before the write lock is taken. Then concepts,
 * relationships and annotations are saved in that order, and the outcome collects a rollback plan
 * on the way. The finalizing step records scoring events and the processed mark in one transaction
 * and replays the plan backwards if that fails. The outcome also carries the lock, so it must live
 * until one of these ends is reached.
 */
#include "extraction/application/extract_concepts.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "extraction/application/extraction_result_validator.hpp"
#include "extraction/application/persist_extracted_concepts.hpp"
#include "extraction/application/prompt_concept_budget.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::extraction {

namespace {

using shared::ConceptId;
using shared::DomainError;
using shared::Result;

// Every id of the answer that names a concept merged away is replaced by the
// concept that stands for it now, so no write revives a merged id.
Result<void> resolve_aliases(llm::ExtractConceptsResponse& answer, const knowledge::ConceptAliasResolver& aliases) {
  // Caches by the id text as it came in, so an id used in many items is looked up once.
  std::unordered_map<std::string, std::string> resolved;
  const auto resolve = [&](std::string& text) -> Result<void> {
    auto id = ConceptId::try_new(text);
    // Text that is no valid id is left as it stands; the answer goes to the validator right after
    // this step.
    if (!id) return {};
    if (const auto found = resolved.find(text); found != resolved.end()) {
      text = found->second;
      return {};
    }
    const auto canonical = QV_TRY(aliases.resolve(*id));
    resolved.emplace(text, canonical.as_str());
    text = canonical.as_str();
    return {};
  };
  for (auto& item : answer.concepts) QV_TRY(resolve(item.concept_id));
  for (auto& item : answer.updated_concepts) QV_TRY(resolve(item.concept_id));
  for (auto& item : answer.folded_examples) QV_TRY(resolve(item.parent_concept_id));
  // Both ends can become the same id: with A merged into B, a link from A to B turns into one from
  // B to B. The validator therefore has to run on the resolved answer.
  for (auto& item : answer.links) {
    QV_TRY(resolve(item.from_concept_id));
    QV_TRY(resolve(item.to_concept_id));
  }
  for (auto& item : answer.relationships) {
    QV_TRY(resolve(item.from_concept_id));
    QV_TRY(resolve(item.to_concept_id));
  }
  for (auto& item : answer.duplicate_candidates) {
    QV_TRY(resolve(item.concept_id_a));
    QV_TRY(resolve(item.concept_id_b));
  }
  return {};
}

}  // namespace

Result<std::optional<shared::WorkspaceMutationGuard>> acquire_extraction_write_lock() {
  return shared::workspace_mutation_lock_unless_held();
}

// Keeps the order in which ids first appear. The search is linear.
void push_unique_concept_id(std::vector<ConceptId>& ids, const ConceptId& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

knowledge::ConceptReferenceEvent scoring_event(ConceptReferenceKind kind) {
  switch (kind) {
    case ConceptReferenceKind::CrossSourceMentioned:
      return knowledge::ConceptReferenceEvent::CrossSourceMentioned;
    case ConceptReferenceKind::Linked:
      return knowledge::ConceptReferenceEvent::Linked;
    case ConceptReferenceKind::Mentioned:
      break;
  }
  return knowledge::ConceptReferenceEvent::Mentioned;
}

// The two wordings tell which state is left behind: "rollback applied" means the extraction's
// changes were undone, "rollback failed" that some may remain, and then both errors are given.
DomainError rolled_back_error(std::string_view cause, const DomainError& error, const Result<void>& undo) {
  if (undo) {
    return DomainError::infrastructure(fmt::format("{}; extraction rollback applied: {}", cause, error.display()));
  }
  return DomainError::infrastructure(
      fmt::format("{} after extracted concept changes were applied: {}; extraction rollback failed: {}", cause,
                  error.display(), undo.error().display()));
}

// Undoes the plan in the reverse order of the writes: relationships, then annotations, then
// concepts, each list from its end. If an item was changed twice, its oldest snapshot is thus
// saved last and wins. A failed step does not stop the others; the messages are gathered and
// returned as one error.
Result<void> ExtractConceptsOutcome::rollback(const ExtractionRepositories& repositories) const {
  std::vector<std::string> failures;
  for (auto entry = rollback_plan.relationships.rbegin(); entry != rollback_plan.relationships.rend(); ++entry) {
    // A relationship that existed before gets its old value back; one this extraction created is
    // removed.
    auto undone = entry->previous ? repositories.relationships.save(*entry->previous)
                                  : repositories.relationships.remove(entry->id);
    if (!undone) failures.push_back(undone.error().display());
  }
  for (auto snapshot = rollback_plan.annotations.rbegin(); snapshot != rollback_plan.annotations.rend(); ++snapshot) {
    auto undone = repositories.annotations.save(*snapshot);
    if (!undone) {
      failures.push_back(
          fmt::format("annotation '{}' rollback failed: {}", snapshot->id.value_or(0), undone.error().display()));
    }
  }
  // Without a previous row, the row is marked deleted and not removed.
  const auto restore_row = [&](const ConceptId& id, const std::optional<knowledge::ConceptMetadataRecord>& previous) {
    auto restored = previous ? repositories.metadata.save(*previous)
                             : repositories.metadata.mark_deleted_by_id(id, shared::system_clock().now());
    if (!restored) failures.push_back(restored.error().display());
  };
  for (auto entry = rollback_plan.concepts.rbegin(); entry != rollback_plan.concepts.rend(); ++entry) {
    switch (entry->kind) {
      case ConceptMutationRollback::Kind::WikiCreated:
        // If the page cannot be deleted, its row is left alone, so that a page still on disk does
        // not lose its row. The update case below follows the same rule.
        if (auto removed = repositories.wiki.delete_by_id(entry->concept_id); !removed) {
          failures.push_back(removed.error().display());
          break;
        }
        restore_row(entry->concept_id, entry->previous_row);
        break;
      case ConceptMutationRollback::Kind::MetadataOnly:
        restore_row(entry->concept_id, entry->previous_row);
        break;
      case ConceptMutationRollback::Kind::WikiUpdated:
        // An entry of this kind must carry previous_page, as it is dereferenced without a check.
        if (auto restored = repositories.wiki.save(*entry->previous_page); !restored) {
          failures.push_back(restored.error().display());
          break;
        }
        restore_row(entry->previous_page->id(), entry->previous_row);
        break;
    }
  }
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined.append("; ");
    joined.append(failure);
  }
  return std::unexpected(DomainError::infrastructure("failed to roll back extracted concept changes: " + joined));
}

// Marks as resolved only the annotations whose concept this extraction persisted; the others stay
// pending and can be offered again.
Result<void> resolve_annotations(const std::vector<knowledge::AnnotationRecord>& resolved_annotations,
                                 const std::vector<ConceptId>& persisted_concept_ids,
                                 const knowledge::AnnotationRepository& annotations,
                                 ExtractConceptsRollbackPlan& plan) {
  const auto now = shared::system_clock().now();
  for (const auto& record : resolved_annotations) {
    if (std::find(persisted_concept_ids.begin(), persisted_concept_ids.end(), record.concept_id) ==
        persisted_concept_ids.end()) {
      continue;
    }
    // Noted before the save, so the plan also covers a save that fails midway. Restoring an
    // annotation that was not changed writes the same values again.
    plan.annotations.push_back(record);
    knowledge::AnnotationRecord resolved = record;
    resolved.status = knowledge::AnnotationStatus::Resolved;
    resolved.resolved_at = now;
    QV_TRY(annotations.save(resolved));
  }
  return {};
}

// Gathers what the provider gets to see and keeps the full annotation records beside the request.
// The answer names annotations only by id, and this map is how extract_concepts_from_source gets
// back to the records.
Result<PreparedExtractRequest> prepare_extract_request(const PendingSourceDocument& document,
                                                       const ExtractionRepositories& repositories,
                                                       const ExtractionSchemaPolicy& policy, llm::LlmLocale locale) {
  // 2-3. Existing concepts within the prompt's budget and their pending
  // annotations.
  std::string source_text = document.document.title.value_or("");
  // Title and content together are what the existing concepts are chosen by; without a title the
  // text simply starts with the newline.
  source_text.push_back('\n');
  source_text.append(document.document.content);
  std::vector<llm::LlmConceptSummary> existing =
      QV_TRY(choose_prompt_concepts(repositories.prompt_concepts, source_text));

  std::vector<ConceptId> offered_ids;
  offered_ids.reserve(existing.size());
  // Annotations are fetched only for the concepts that made it into the prompt. A summary with an
  // invalid id fails the request.
  for (const auto& summary : existing) offered_ids.push_back(QV_TRY(ConceptId::try_new(summary.concept_id)));
  std::map<std::int64_t, knowledge::AnnotationRecord> pending;
  for (auto& annotation : QV_TRY(repositories.annotations.list_pending_of(offered_ids))) {
    // Without an id the provider could not refer to the annotation, so this is an error and not a
    // skip.
    if (!annotation.id) {
      return std::unexpected(DomainError::infrastructure(fmt::format(
          "pending annotation for concept '{}' is missing a persisted id", annotation.concept_id.as_str())));
    }
    const std::int64_t id = *annotation.id;
    pending.insert_or_assign(id, std::move(annotation));
  }
  std::vector<llm::LlmPendingAnnotation> offered;
  offered.reserve(pending.size());
  // The map is ordered by id, so the annotations are offered in ascending order whatever order the
  // repository returned.
  for (const auto& [id, annotation] : pending) offered.push_back({id, annotation.concept_id.as_str(), annotation.text});
  PreparedExtractRequest prepared{llm::ExtractConceptsRequest{document.document, std::move(existing),
                                                              std::move(offered), policy.policy_text, locale},
                                  std::move(pending)};
  return prepared;
}

Result<ExtractConceptsOutcome> extract_concepts_from_source(const PendingSourceDocument& document,
                                                            llm::LlmProvider& provider,
                                                            const ExtractionRepositories& repositories,
                                                            const ExtractionSchemaPolicy& policy,
                                                            llm::LlmLocale locale) {
  // 4-5. Ask the provider; nothing is written yet.
  auto prepared = QV_TRY(prepare_extract_request(document, repositories, policy, locale));
  const auto& request = prepared.request;
  const auto& pending = prepared.pending;
  const auto kind = llm::variant_name(provider.provider_kind());
  const auto& source_id = document.document.source_id;
  shared::report("[concept-extraction] provider extract start source_id={} provider={} locale={}", source_id, kind,
                 llm::variant_name(locale));
  // The write lock is not yet taken, so a slow provider does not hold up other writers.
  auto answer = provider.extract(request);
  if (!answer) return std::unexpected(llm::provider_domain_error(answer.error()));
  shared::report(
      "[concept-extraction] provider extract completed source_id={} provider={} concepts={} updated_concepts={} "
      "folded_examples={} links={} relationships={} duplicate_candidates={}",
      source_id, kind, answer->concepts.size(), answer->updated_concepts.size(), answer->folded_examples.size(),
      answer->links.size(), answer->relationships.size(), answer->duplicate_candidates.size());

  // 7. Only annotations that were offered may be resolved.
  std::vector<knowledge::AnnotationRecord> resolved;
  // A repeated id counts once: 3, 3, 5 resolves annotations 3 and 5.
  std::vector<std::int64_t> seen;
  for (const std::int64_t id : answer->resolved_annotation_ids) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    const auto found = pending.find(id);
    // An id that was not offered rejects the whole answer. Nothing has been written at this point,
    // so a plain return is enough.
    if (found == pending.end()) {
      return std::unexpected(DomainError::validation(
          fmt::format("resolved annotation id '{}' was not present in the extract request", id)));
    }
    resolved.push_back(found->second);
  }

  // Must precede the validation, which checks ids against the metadata and would otherwise see the
  // merged ones.
  QV_TRY(resolve_aliases(*answer, repositories.aliases));

  // 8. Check and repair the answer.
  auto validated = QV_TRY(validate_extraction_result(std::move(*answer), repositories.metadata,
                                                     &repositories.relationships, shared::system_clock().now()));

  // 9. From here on the extraction writes; the lock is held until the outcome
  // is finalized, undone or dropped.
  ExtractConceptsOutcome started;
  // An empty guard leaves write_lock unset. Otherwise the lock moves into the outcome and through
  // the persist step, so it stays held after this function returns.
  if (auto guard = QV_TRY(acquire_extraction_write_lock())) started.write_lock.emplace(std::move(*guard));
  // Taken out before validated is handed over, because the relationships are saved here, after the
  // concepts.
  std::vector<knowledge::ConceptRelationship> relationships = std::move(validated.relationships);
  auto outcome = QV_TRY(persist_extracted_concepts(std::move(validated), source_id, repositories,
                                                   policy.custom_section_headings, locale, std::move(started)));

  // Used for failures after the concepts are persisted. It undoes what the plan holds so far and
  // folds the cause and the rollback's result into one error.
  const auto undo_with = [&](std::string_view cause, const DomainError& error) {
    auto undone = outcome.rollback(repositories);
    return std::unexpected(rolled_back_error(cause, error, undone));
  };

  // 10. Relationships.
  for (const auto& relationship : relationships) {
    // Read before the save, as the old value is gone afterwards and the rollback needs it. An
    // empty result means the relationship is new and would be removed.
    auto previous = repositories.relationships.find_by_id(relationship.id());
    if (!previous) return undo_with("failed to inspect concept relationship before save", previous.error());
    auto saved = repositories.relationships.save(relationship);
    if (saved) {
      // Entered only once the save succeeded, so a dropped relationship leaves nothing to undo.
      outcome.rollback_plan.relationships.push_back({relationship.id(), std::move(*previous)});
      continue;
    }
    // A validation error costs only this relationship; the loop goes on with the next. Any other
    // kind of error undoes the whole extraction.
    if (saved.error().kind() == DomainError::Kind::Validation) {
      shared::report("[concept-extraction] dropped invalid persisted relationship id={}: {}",
                     relationship.id().as_str(), saved.error().display());
      continue;
    }
    return undo_with("failed to save concept relationship", saved.error());
  }

  // 11. Annotations.
  if (auto marked =
          resolve_annotations(resolved, outcome.persisted_concept_ids, repositories.annotations, outcome.rollback_plan);
      !marked) {
    return undo_with("failed to resolve annotations", marked.error());
  }
  return outcome;
}

// Takes the outcome by value, so a lock it carries is still held while the transaction and a
// possible rollback run. On success nothing of the plan is used.
Result<void> finalize_source_extraction_or_rollback(const shared::AppDatabase& database,
                                                    const PendingSourceDocument& document,
                                                    ExtractConceptsOutcome outcome,
                                                    const ExtractionRepositories& repositories,
                                                    const knowledge::ScoringEventRecorder& scoring,
                                                    const MarkSourceProcessedInTransaction& mark_processed,
                                                    shared::Timestamp processed_at, std::string_view failure_context) {
  auto committed = database.with_transaction([&](shared::sqlite::Connection& connection) -> Result<void> {
    // The scoring events and the processed mark share the transaction, and one failing event keeps
    // mark_processed from being called.
    for (const auto& event : outcome.reference_events) {
      QV_TRY(scoring.update_scoring_event_in_transaction(connection, event.concept_id, scoring_event(event.kind),
                                                         processed_at));
    }
    // Passes the hash of the record that was loaded, which for a watched file was compared with
    // the text just before extraction.
    return mark_processed(connection, document.record.source_id, document.record.content_hash, processed_at);
  });
  if (committed) return {};
  // The concept, relationship and annotation writes were made before this transaction, so they
  // have to be undone through the plan.
  auto undone = outcome.rollback(repositories);
  return std::unexpected(rolled_back_error(failure_context, committed.error(), undone));
}

}  // namespace qv::extraction
