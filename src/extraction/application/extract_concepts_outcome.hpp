#pragma once

// What one extraction wrote, and how to undo it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/domain/annotation.hpp"
#include "knowledge/domain/concept_alias_resolver.hpp"
#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/concept_relationship.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/prompt_concept_catalog.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::extraction {

// The four stores an extraction writes, and the alias table it resolves
// proposed ids through before any write.
struct ExtractionRepositories {
  const knowledge::ConceptWikiRepository& wiki;
  const knowledge::ConceptMetadataRepository& metadata;
  const knowledge::AnnotationRepository& annotations;
  const knowledge::ConceptRelationshipRepository& relationships;
  const knowledge::ConceptAliasResolver& aliases;
  // The existing concepts the prompt may carry, read within its budget.
  const knowledge::PromptConceptCatalog& prompt_concepts;
};

enum class ConceptReferenceKind : std::uint8_t { Mentioned, CrossSourceMentioned, Linked };

// One use of a concept that the extraction found, for scoring.
struct ExtractedConceptReference {
  shared::ConceptId concept_id;
  ConceptReferenceKind kind = ConceptReferenceKind::Mentioned;
  friend bool operator==(const ExtractedConceptReference&, const ExtractedConceptReference&) = default;
};

// One concept write: a new page with its row, a row alone from an existing
// page, or an existing page and its row rewritten.
struct ConceptMutationRollback {
  enum class Kind : std::uint8_t { WikiCreated, MetadataOnly, WikiUpdated };
  Kind kind = Kind::WikiCreated;
  shared::ConceptId concept_id;
  std::optional<knowledge::StoredConceptWiki> previous_page;     // WikiUpdated only
  std::optional<knowledge::ConceptMetadataRecord> previous_row;  // the row found before, or none
};

struct RelationshipMutationRollback {
  knowledge::ConceptRelationshipId id;
  std::optional<knowledge::ConceptRelationship> previous;
};

// The undo entries, each list in write order.
struct ExtractConceptsRollbackPlan {
  std::vector<ConceptMutationRollback> concepts;
  std::vector<RelationshipMutationRollback> relationships;
  std::vector<knowledge::AnnotationRecord> annotations;
};

// The lock every entry into extraction takes before it writes (the post-save
// worker, the source-scoped trigger, the dream batch, conversation logs): the
// workspace mutation lock, held until the extraction is finalized or undone,
// so two runs never interleave their writes and no tag, surprise or
// annotation edit, merge or revision of a page falls between the run's read
// of a page and its write (or its undo). The provider is asked outside it.
// None when the calling thread holds the lock already.
shared::Result<std::optional<shared::WorkspaceMutationGuard>> acquire_extraction_write_lock();

struct ExtractConceptsOutcome {
  std::vector<shared::ConceptId> persisted_concept_ids;
  std::vector<std::string> skipped_concept_ids;
  std::vector<ExtractedConceptReference> reference_events;
  ExtractConceptsRollbackPlan rollback_plan;
  // Held from the first write; dropping the outcome releases it.
  std::optional<shared::WorkspaceMutationGuard> write_lock;

  // Undoes the recorded writes, last first; every entry is tried whatever
  // failed before, and the failures are reported together.
  shared::Result<void> rollback(const ExtractionRepositories& repositories) const;
};

// Appends the id unless it is already in the list.
void push_unique_concept_id(std::vector<shared::ConceptId>& ids, const shared::ConceptId& id);

}  // namespace qv::extraction
