#pragma once

// Conversation logs: the uningested exchanges of a session rendered as one
// Markdown text, saved as a ConversationLog data source (its hash, title and
// size only; the text is rebuilt from the exchanges when it is extracted).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/domain/port.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dialogue {

struct ConversationLog {
  std::string title;
  std::string content;
  std::int64_t char_count = 0;
  std::int64_t first_exchange_index = 0;
  std::int64_t last_exchange_index = 0;
};

struct IngestConversationLogResult {
  std::string source_id;
  std::string title;
  std::string content;
  std::int64_t char_count = 0;
  std::int64_t last_exchange_index = 0;
};

struct IngestedConversationSessionResult {
  SessionId session_id;
  std::string source_id;
  std::int64_t last_exchange_index = 0;
  friend bool operator==(const IngestedConversationSessionResult&, const IngestedConversationSessionResult&) = default;
};

struct IngestAllConversationLogsResult {
  std::vector<IngestedConversationSessionResult> ingested_sessions;
  std::vector<SessionId> skipped_session_ids;
};

// "conversation log requires at least one exchange" without exchanges.
shared::Result<ConversationLog> build_conversation_log(const ConversationSessionRecord& session,
                                                       const std::vector<ExchangeRecord>& exchanges);

// Nothing when the session has no uningested exchange, or when another ingest
// logged them first.
shared::Result<std::optional<IngestConversationLogResult>> ingest_conversation_log(
    const SessionRepository& sessions, const ConversationLogRepository& logs, std::string_view session_id,
    shared::Timestamp now);

// Every session, most recently updated first; the first failure ends the call.
shared::Result<IngestAllConversationLogsResult> ingest_all_conversation_logs(const SessionRepository& sessions,
                                                                             const ConversationLogRepository& logs,
                                                                             shared::Timestamp now);

class ConversationLogConceptExtractionRunner {
 public:
  virtual ~ConversationLogConceptExtractionRunner() = default;
  // Extracts the concepts of a pending conversation-log source; any other
  // source is left alone.
  virtual shared::Result<void> extract(std::string_view source_id, shared::Timestamp now) const = 0;
};

class IncrementalIngestRunner {
 public:
  virtual ~IncrementalIngestRunner() = default;
  virtual shared::Result<void> ingest(std::string_view session_id, shared::Timestamp now) const = 0;
};

// The session's new log, then its extraction. The log stays ingested whatever
// the extraction does.
class SqliteIncrementalIngestRunner final : public IncrementalIngestRunner {
 public:
  SqliteIncrementalIngestRunner(const SessionRepository& sessions, const ConversationLogRepository& logs,
                                const ConversationLogConceptExtractionRunner& extraction)
      : sessions_(sessions), logs_(logs), extraction_(extraction) {}
  shared::Result<void> ingest(std::string_view session_id, shared::Timestamp now) const override;

 private:
  const SessionRepository& sessions_;
  const ConversationLogRepository& logs_;
  const ConversationLogConceptExtractionRunner& extraction_;
};

struct ConversationLogSweepResult {
  std::vector<std::string> extracted_source_ids;
  std::vector<std::string> failed_source_ids;
};

// Runs the extraction for every conversation log still pending, oldest first,
// so that a log whose extraction failed once is not left pending for good. A
// failure writes one line on standard error and the others go on; only a
// failure to list the pending logs fails the call.
shared::Result<ConversationLogSweepResult> extract_pending_conversation_logs(
    const ConversationLogRepository& logs, const ConversationLogConceptExtractionRunner& extraction,
    shared::Timestamp now);

struct ConversationLogStepOutcome {
  IngestAllConversationLogsResult ingested;
  ConversationLogSweepResult extracted;
};

// The dream's conversation step: every session's new exchanges into logs,
// then the sweep over every pending log (those just made among them).
shared::Result<ConversationLogStepOutcome> ingest_and_extract_conversation_logs(
    const SessionRepository& sessions, const ConversationLogRepository& logs,
    const ConversationLogConceptExtractionRunner& extraction, shared::Timestamp now);

}  // namespace qv::dialogue
