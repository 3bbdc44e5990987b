#pragma once

#include <cstdint>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/transaction_connection.hpp"

namespace qv::knowledge {

// The uses of a concept that the knowledge model records: an annotation added,
// a page viewed, and the three uses an extraction finds (named by the source,
// named by a source other than those the page already cites, linked to).
enum class ConceptReferenceEvent : std::uint8_t { Annotated, Viewed, Mentioned, CrossSourceMentioned, Linked };

// Records one use of a concept in the concept's score, inside the caller's open
// transaction, so that the score change commits or rolls back with the change
// that caused it. The implementation belongs to the scoring side and carries the
// importance weights and decay of the current settings; the program wires it in
// one place (src/lib).
class ScoringEventRecorder {
 public:
  virtual ~ScoringEventRecorder() = default;
  virtual shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection& transaction,
                                                                   const shared::ConceptId& concept_id,
                                                                   ConceptReferenceEvent event,
                                                                   shared::Timestamp occurred_at) const = 0;
};

}  // namespace qv::knowledge
