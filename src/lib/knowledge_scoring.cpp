#include "lib/knowledge_scoring.hpp"

#include "scoring/application/calculate_score.hpp"
#include "scoring/application/evaluate_core.hpp"

namespace qv::lib {

namespace {

scoring::ReferenceEventType reference_event_type(knowledge::ConceptReferenceEvent event) {
  switch (event) {
    case knowledge::ConceptReferenceEvent::Viewed:
      return scoring::ReferenceEventType::Viewed;
    case knowledge::ConceptReferenceEvent::Annotated:
      break;
  }
  return scoring::ReferenceEventType::Annotated;
}

class ScoreUpdateEventRecorder final : public knowledge::ScoringEventRecorder {
 public:
  explicit ScoreUpdateEventRecorder(const scoring::ScoringParameters& parameters) : parameters_(parameters) {}

  shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection& transaction,
                                                           const shared::ConceptId& concept_id,
                                                           knowledge::ConceptReferenceEvent event,
                                                           shared::Timestamp occurred_at) const override {
    QV_TRY(scoring::update_concept_score_in_transaction_with_hooks(
        transaction, scoring::ScoreUpdateRequest{concept_id, occurred_at, reference_event_type(event)}, parameters_,
        scoring::no_core_snapshot_hook()));
    return {};
  }

 private:
  scoring::ScoringParameters parameters_;
};

}  // namespace

std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder(
    const scoring::ScoringParameters& parameters) {
  return std::make_unique<ScoreUpdateEventRecorder>(parameters);
}

}  // namespace qv::lib
