#pragma once

#include <span>
#include <string>

#include "scoring/domain/port.hpp"
#include "scoring/infrastructure/scoring_statements.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::scoring {

// Score rows on the workspace database; each call opens its own connection and
// runs one statement in autocommit. Built by its user for each piece of work.
class SqliteConceptScoreRepository final : public ConceptScoreRepository {
 public:
  explicit SqliteConceptScoreRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<void> save(const ConceptScoreRecord& record) const override;
  shared::Result<std::optional<ConceptScoreRecord>> find_by_concept_id(const shared::ConceptId& id) const override;
  shared::Result<std::vector<ConceptScoreRecord>> list_all() const override;
  shared::Result<std::vector<ConceptScoreRecord>> list_core() const override;

 private:
  enum class Rows { All, CoreOfActiveConcepts };
  shared::Result<std::vector<ConceptScoreRecord>> list_scores(Rows rows) const;

  const shared::AppDatabase& database_;
};

}  // namespace qv::scoring
