#pragma once

// The knowledge commands that change a concept by hand or record that the user
// looked at it. The concept id is used as sent (trimmed), never resolved
// through aliases; every failure is answered with its error code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "knowledge/application/record_concept_view.hpp"
#include "knowledge/domain/concept_wiki_repository.hpp"
#include "knowledge/domain/scoring_event_recorder.hpp"
#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/port.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::knowledge::commands {

// Scores a view through the score update, in a transaction of its own.
class DatabaseConceptViewScoring final : public ConceptViewScoringPort {
 public:
  DatabaseConceptViewScoring(const shared::AppDatabase& database, const scoring::ScoreUpdater& scores,
                             scoring::ScoringParameters parameters)
      : database_(database), scores_(scores), parameters_(parameters) {}

  shared::Result<void> record_view(const shared::ConceptId& concept_id, shared::Timestamp viewed_at) const override;

 private:
  const shared::AppDatabase& database_;
  const scoring::ScoreUpdater& scores_;
  scoring::ScoringParameters parameters_;
};

// Builds the recorder that carries an annotation's score change, for the
// scoring values of this call.
using ScoringEventRecorderFactory =
    std::function<std::unique_ptr<ScoringEventRecorder>(const scoring::ScoringParameters&)>;

shared::CommandResult<void> add_tag(const std::string& concept_id, const std::string& tag,
                                    const ConceptWikiRepository& wiki, const shared::AppDatabase& database);
shared::CommandResult<void> remove_tag(const std::string& concept_id, const std::string& tag,
                                       const ConceptWikiRepository& wiki, const shared::AppDatabase& database);
shared::CommandResult<void> update_surprise(const std::string& concept_id, const std::string& level,
                                            const ConceptWikiRepository& wiki, const shared::AppDatabase& database);
// Answers the new annotation's id.
shared::CommandResult<std::int64_t> add_annotation(const std::string& concept_id, const std::string& text,
                                                   const ConceptWikiRepository& wiki,
                                                   const shared::AppDatabase& database,
                                                   const scoring::ScoringSettingsSource& settings,
                                                   const ScoringEventRecorderFactory& make_recorder);
shared::CommandResult<void> record_concept_view(const std::string& concept_id, const ConceptWikiRepository& wiki,
                                                const shared::AppDatabase& database,
                                                const scoring::ScoringSettingsSource& settings,
                                                const scoring::ScoreUpdater& scores);

}  // namespace qv::knowledge::commands
