#pragma once

// The extraction of conversation-log sources over the program's stores.

#include <string_view>

#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/domain/concept_extraction_port.hpp"
#include "ingest/domain/port.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"

namespace qv::dialogue {

// The document of a log source rebuilt from its exchanges and checked against
// the stored hash. A log written with its session title is rebuilt with that
// title, so renaming the session later does not break the hash.
shared::Result<ConversationLogSourceDocument> load_pending_conversation_log_source(
    const ingest::DataSourceRecord& record, const SessionRepository& sessions, const ConversationLogRepository& logs);

// Everything a run needs, built by its caller (the query command, the dream)
// on one database handle.
struct ConversationLogExtractionServices {
  const ingest::DataSourceRepository& data_sources;
  const SessionRepository& sessions;
  const ConversationLogRepository& logs;
  const ConversationLogExtractionPort& extraction;
  // The program's set of sources being extracted; a log already claimed by
  // another run is left to it.
  ingest::SourceScopedExtractionDispatchState dispatch;
};

class SqliteConversationLogConceptExtractionRunner final : public ConversationLogConceptExtractionRunner {
 public:
  explicit SqliteConversationLogConceptExtractionRunner(ConversationLogExtractionServices services)
      : services_(std::move(services)) {}
  shared::Result<void> extract(std::string_view source_id, shared::Timestamp now) const override;

 private:
  ConversationLogExtractionServices services_;
};

}  // namespace qv::dialogue
