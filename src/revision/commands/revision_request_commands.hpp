#pragma once

// The commands that change and show revision-request threads. Each changing
// command runs one short transaction and then hands the thread to its worker;
// nothing waits for the model.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "knowledge/domain/concept_metadata.hpp"
#include "revision/application/revision_request_processor.hpp"
#include "revision/commands/revision_request_dto.hpp"
#include "scoring/domain/port.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::revision::commands {

// Starts the worker of a thread unless one runs: false then.
using RevisionProcessorLauncher = std::function<shared::Result<bool>(std::int64_t thread_id)>;

shared::CommandResult<std::int64_t> create_revision_request(const std::string& concept_id, const std::string& body,
                                                            const shared::AppDatabase& database,
                                                            const scoring::ScoringSettingsSource& settings,
                                                            const scoring::ScoreUpdater& scores,
                                                            const RevisionProcessorLauncher& launch);

shared::CommandResult<void> reply_revision_request(std::int64_t thread_id, const std::string& body,
                                                   const shared::AppDatabase& database,
                                                   const scoring::ScoringSettingsSource& settings,
                                                   const scoring::ScoreUpdater& scores,
                                                   const RevisionProcessorLauncher& launch);

shared::CommandResult<bool> retry_revision_request_thread(std::int64_t thread_id, const shared::AppDatabase& database,
                                                          const RevisionRequestProcessorDispatchState& dispatch,
                                                          const RevisionProcessorLauncher& launch);

// The concept rows come from the caller, built on `database`.
shared::CommandResult<std::vector<RevisionRequestThreadSummaryDto>> list_revision_request_threads(
    const std::string& concept_id, const shared::AppDatabase& database,
    const knowledge::ConceptMetadataRepository& metadata);

shared::CommandResult<RevisionRequestThreadDto> fetch_revision_request_thread(
    std::int64_t thread_id, const shared::AppDatabase& database, const knowledge::ConceptMetadataRepository& metadata);

// Start-up, before any command runs and before any worker can: stale apply
// claims go back to "pending", and every "awaiting_llm" thread without a
// pending handoff, which nobody answers any more, becomes "failed". One transaction.
struct RevisionStartupRecovery {
  std::int64_t recovered_claims = 0;
  std::int64_t failed_threads = 0;
};
shared::Result<RevisionStartupRecovery> recover_revision_requests_at_startup(const shared::AppDatabase& database,
                                                                             shared::Timestamp now);

}  // namespace qv::revision::commands
