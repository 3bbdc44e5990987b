#pragma once

#include <filesystem>
#include <string>

#include "maintenance/domain/maintenance_log.hpp"
#include "shared/domain/result.hpp"

namespace qv::maintenance {

inline constexpr std::string_view kMaintenanceLogFileName = "knowledge-maintenance.jsonl";

// The event as one compact JSON object with its keys in the fixed order event,
// runId, scope, startedAt, finishedAt, summary; the last two left out when absent.
// Fails with "failed to serialize knowledge maintenance event: {}" (text that is no UTF-8).
shared::Result<std::string> serialize_maintenance_event(const KnowledgeMaintenanceEvent& event);

// Appends each event as one line to knowledge-maintenance.jsonl in the logs
// directory given at construction (the workspace's .system/logs). Every append
// creates the directory when missing, opens the file anew and closes it. A
// symbolic link is never followed: neither the directory nor the file may be one.
class FsKnowledgeMaintenanceEventStore final : public KnowledgeMaintenanceEventStore {
 public:
  explicit FsKnowledgeMaintenanceEventStore(std::filesystem::path logs_directory)
      : logs_directory_(std::move(logs_directory)) {}

  shared::Result<void> append(const KnowledgeMaintenanceEvent& event) override;

 private:
  std::filesystem::path logs_directory_;
};

}  // namespace qv::maintenance
