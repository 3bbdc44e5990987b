/*
 * Connects knowledge events to concept scoring. The factory at the end reads the settings, builds
 * validated parameters and passes them to the other factory, which wraps them in a recorder. For
 * each event the recorder translates the event type and runs the score update on the connection it
 * is given.
 */
#include "lib/knowledge_scoring.hpp"

#include "scoring/application/calculate_score.hpp"

namespace qv::lib {

namespace {

scoring::ReferenceEventType reference_event_type(knowledge::ConceptReferenceEvent event) {
  switch (event) {
    case knowledge::ConceptReferenceEvent::Annotated:
      return scoring::ReferenceEventType::Annotated;
    case knowledge::ConceptReferenceEvent::Viewed:
      return scoring::ReferenceEventType::Viewed;
  }
  // Reached only by a value outside the two enumerators, which then counts as a view.
  return scoring::ReferenceEventType::Viewed;
}

class ScoreUpdateEventRecorder final : public knowledge::ScoringEventRecorder {
 public:
  explicit ScoreUpdateEventRecorder(const scoring::ScoringParameters& parameters) : parameters_(parameters) {}

  // The outcome (the new score and core set) is not needed by the knowledge
  // model; only a failure matters, and the caller rolls back on it.
  shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection& transaction,
                                                           const shared::ConceptId& concept_id,
                                                           knowledge::ConceptReferenceEvent event,
                                                           shared::Timestamp occurred_at) const override {
    // The recorder neither begins nor commits here, as the transaction belongs to the caller. The
    // request carries the event's own time, and the hook passed is the one for no core snapshot.
    QV_TRY(scoring::update_concept_score_in_transaction_with_hooks(
        transaction, scoring::ScoreUpdateRequest{concept_id, occurred_at, reference_event_type(event)}, parameters_,
        scoring::no_core_snapshot_hook()));
    return {};
  }

 private:
  // Held by value, so the recorder may outlive the parameters it was built from.
  scoring::ScoringParameters parameters_;
};

}  // namespace

std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder(
    const scoring::ScoringParameters& parameters) {
  return std::make_unique<ScoreUpdateEventRecorder>(parameters);
}

shared::Result<std::unique_ptr<knowledge::ScoringEventRecorder>> make_knowledge_scoring_event_recorder(
    const settings::SettingsRuntimeState& settings) {
  // Settings are read once, when the recorder is made; a later change reaches scoring only through
  // a new recorder.
  const auto config = QV_TRY(settings.load());
  const auto parameters = QV_TRY(scoring::ScoringParameters::from_settings(
      config.act_r_decay, config.importance_weight_retrieval, config.importance_weight_storage));
  return make_knowledge_scoring_event_recorder(parameters);
}

}  // namespace qv::lib
