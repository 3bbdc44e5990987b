#pragma once

// One dream pass: five steps in a fixed order, all with the run's timestamp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dream/domain/pending_extraction_step.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dream {

struct DreamCoreReevaluation {
  std::vector<std::string> reevaluated_concept_ids;
  std::vector<std::string> core_concept_ids;
  std::int64_t used_core_tokens = 0;
};

struct DreamConversationIncrementalIngest {
  std::vector<std::string> ingested_session_ids;
  std::vector<std::string> extracted_source_ids;
  std::vector<std::string> failed_source_ids;
};

// Each list in ascending byte order. Checked: the watched rows read this run
// (not those marked deleted or created in it); updated: files whose hash
// changed; created: rows made or revived for new files of watched directories;
// skipped: paths that could not be listed or read, left as stored.
struct DreamWatchedFileReconciliation {
  std::vector<std::string> checked_source_ids;
  std::vector<std::string> updated_source_ids;
  std::vector<std::string> created_source_ids;
  std::vector<std::string> skipped_paths;
  friend bool operator==(const DreamWatchedFileReconciliation&, const DreamWatchedFileReconciliation&) = default;
};

struct DreamKnowledgeMaintenance {
  std::string summary;
};

class DreamCoreReevaluationPort {
 public:
  virtual ~DreamCoreReevaluationPort() = default;
  virtual shared::Result<DreamCoreReevaluation> reevaluate_core(shared::Timestamp run_at) = 0;
};

class DreamConversationIngestPort {
 public:
  virtual ~DreamConversationIngestPort() = default;
  virtual shared::Result<DreamConversationIncrementalIngest> run_incremental_ingest(shared::Timestamp run_at) = 0;
};

class DreamWatchedFileReconciliationPort {
 public:
  virtual ~DreamWatchedFileReconciliationPort() = default;
  virtual shared::Result<DreamWatchedFileReconciliation> reconcile_watched_files(shared::Timestamp run_at) = 0;
};

class DreamKnowledgeMaintenancePort {
 public:
  virtual ~DreamKnowledgeMaintenancePort() = default;
  virtual shared::Result<DreamKnowledgeMaintenance> run_knowledge_maintenance(shared::Timestamp run_at) = 0;
};

struct DreamPorts {
  DreamCoreReevaluationPort& core;
  DreamConversationIngestPort& conversations;
  DreamWatchedFileReconciliationPort& watched_files;
  PendingExtractionStep& pending_sources;
  DreamKnowledgeMaintenancePort& maintenance;
};

struct DreamRunOutcome {
  DreamCoreReevaluation core;
  DreamConversationIncrementalIngest conversations;
  DreamWatchedFileReconciliation watched_files;
  PendingExtractionStepOutcome pending_sources;
  std::optional<DreamKnowledgeMaintenance> maintenance;
};

// Steps 1 to 4 stop the run at their first error; what earlier steps committed
// stays. Maintenance runs last, and its failure (one of its steps failed) fails
// the run too, so the dream's status never calls such a night a success.
shared::Result<DreamRunOutcome> run_dream(shared::Timestamp run_at, const DreamPorts& ports);

}  // namespace qv::dream
