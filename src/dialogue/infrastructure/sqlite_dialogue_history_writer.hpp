#pragma once

#include "dialogue/application/handle_query.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::dialogue {

// Writes a turn's exchange at the session's next index, bumps the session and
// records one Queried use of every referenced concept, all in one write
// transaction: the exchange and its score changes are stored together or not at all.
class SqliteDialogueHistoryWriter final : public DialogueHistoryWriter {
 public:
  SqliteDialogueHistoryWriter(const shared::AppDatabase& database, const scoring::ScoreUpdater& scores,
                              scoring::ScoringParameters parameters)
      : database_(database), scores_(scores), parameters_(parameters) {}

  shared::Result<PersistedDialogueExchange> persist(const NewDialogueExchange& exchange) const override;

 private:
  const shared::AppDatabase& database_;
  const scoring::ScoreUpdater& scores_;
  scoring::ScoringParameters parameters_;
};

}  // namespace qv::dialogue
