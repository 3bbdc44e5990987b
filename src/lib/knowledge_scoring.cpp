#include "lib/knowledge_scoring.hpp"

namespace qv::lib {

namespace {

class UnconnectedScoringEventRecorder final : public knowledge::ScoringEventRecorder {
 public:
  shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection&, const shared::ConceptId&,
                                                           knowledge::ConceptReferenceEvent,
                                                           shared::Timestamp) const override {
    return std::unexpected(
        shared::DomainError::infrastructure("concept scoring is not connected to the knowledge model yet"));
  }
};

}  // namespace

std::unique_ptr<knowledge::ScoringEventRecorder> make_knowledge_scoring_event_recorder() {
  return std::make_unique<UnconnectedScoringEventRecorder>();
}

}  // namespace qv::lib
