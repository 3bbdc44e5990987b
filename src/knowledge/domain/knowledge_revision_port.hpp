#pragma once

// How revision requests change a concept page: the knowledge model implements
// this port and the revision area, which links the knowledge area, calls it.

#include <cstdint>
#include <string>
#include <utility>

#include "knowledge/domain/concept_metadata.hpp"
#include "knowledge/domain/revision_request_handoff.hpp"
#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge {

// The page and row of a concept as they were before a handoff was applied.
struct PreviousConceptState {
  StoredConceptWiki page;
  ConceptMetadataRecord metadata;

  friend bool operator==(const PreviousConceptState&, const PreviousConceptState&) = default;
};

// What an applied handoff changed: enough to report it and to undo it.
struct ApplyRevisionResult {
  shared::ConceptId concept_id;
  std::string applied_summary;
  std::string rationale_summary;
  PreviousConceptState previous;
  std::int64_t handoff_id = 0;
  shared::Timestamp applied_at;

  // Fails with "revision handoff was expected to have a persisted id" for a handoff that was never stored.
  static shared::Result<ApplyRevisionResult> create(const RevisionRequestHandoff& handoff, shared::Timestamp applied_at,
                                                    StoredConceptWiki previous_page,
                                                    ConceptMetadataRecord previous_metadata) {
    const std::int64_t handoff_id = QV_TRY(handoff.persisted_id());
    return ApplyRevisionResult{handoff.concept_id,
                               handoff.applied_summary,
                               handoff.rationale_summary,
                               PreviousConceptState{std::move(previous_page), std::move(previous_metadata)},
                               handoff_id,
                               applied_at};
  }

  friend bool operator==(const ApplyRevisionResult&, const ApplyRevisionResult&) = default;
};

class KnowledgeRevisionPort {
 public:
  virtual ~KnowledgeRevisionPort() = default;

  // Writes the handoff's body into the concept page and moves the row's update
  // time, only while page and row are still the ones its model was shown (the
  // handoff's base); otherwise it writes nothing and fails with a Validation
  // error. A page that an earlier, interrupted apply of the same handoff wrote
  // is taken as applied: only the row is brought in line.
  virtual shared::Result<ApplyRevisionResult> apply_handoff(const RevisionRequestHandoff& handoff,
                                                            shared::Timestamp applied_at) const = 0;
  // Writes the previous page and then the previous row back.
  virtual shared::Result<void> rollback_applied_handoff(const PreviousConceptState& previous) const = 0;
};

}  // namespace qv::knowledge
