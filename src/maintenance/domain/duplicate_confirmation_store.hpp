#pragma once

// Which duplicate candidates the duplicate judgement has confirmed. Extraction
// may propose a pair too; such a pair is judged before it can be merged, so a
// source (a captured web page, say) cannot steer merges of the user's concepts.
// A confirmation holds while the row is as the judgement wrote it: a later
// write of the pair by anyone else makes it a proposal again.

#include <cstddef>
#include <string>
#include <vector>

#include "knowledge/domain/concept_relationship.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

// A stored duplicate candidate between two active concepts that no judgement
// has confirmed in its current form.
struct UnconfirmedDuplicateCandidate {
  std::string concept_id_a;
  std::string concept_id_b;
  double confidence = 0.0;

  friend bool operator==(const UnconfirmedDuplicateCandidate&, const UnconfirmedDuplicateCandidate&) = default;
};

class DuplicateConfirmationStore {
 public:
  virtual ~DuplicateConfirmationStore() = default;

  // Highest confidence first, then id a, then id b; at most limit of them.
  virtual shared::Result<std::vector<UnconfirmedDuplicateCandidate>> list_unconfirmed(std::size_t limit) const = 0;
  // Marks the stored row of the relationship confirmed, when it is still the
  // one just saved (same update time); answers whether it was.
  virtual shared::Result<bool> record_confirmation(const knowledge::ConceptRelationship& saved) const = 0;
};

}  // namespace qv::maintenance
