#pragma once

#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::knowledge {

// Moves the wiki page of a merged concept into the archive and later deletes the
// archived copy. Both operations are idempotent, so a maintenance run that was
// interrupted can simply repeat them. The id is a validated ConceptId, so an id
// read from a database row can never name a file outside the archive.
class ArchiveFileStore {
 public:
  virtual ~ArchiveFileStore() = default;

  virtual shared::Result<void> archive(const shared::ConceptId& id) const = 0;
  virtual shared::Result<void> purge(const shared::ConceptId& id) const = 0;
};

}  // namespace qv::knowledge
