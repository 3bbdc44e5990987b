#pragma once

// The concept extraction of a conversation log, which the dialogue asks of the
// extraction area; the program builds it over that area's run (src/lib).

#include "ingest/domain/data_source.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dialogue {

// A pending conversation log rebuilt from its exchanges: its data-source row
// and the document the model reads.
struct ConversationLogSourceDocument {
  ingest::DataSourceRecord record;
  llm::LlmSourceDocument document;
};

class ConversationLogExtractionPort {
 public:
  virtual ~ConversationLogExtractionPort() = default;
  // Asks the model for the log's concepts and writes them; then, in one
  // transaction, records their uses and marks the log processed at its hash as
  // of `processed_at`. A failure undoes the writes already made; one of that
  // transaction reads "post-ingest concept extraction finalization failed; ...".
  virtual shared::Result<void> extract(const ConversationLogSourceDocument& log,
                                       shared::Timestamp processed_at) const = 0;
};

}  // namespace qv::dialogue
