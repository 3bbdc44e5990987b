#pragma once

// The dream's step that extracts every pending data source. The dream calls it
// once per run on its own thread; the program wires the extraction behind it.

#include <string>
#include <vector>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dream {

struct PendingExtractionStepOutcome {
  std::vector<std::string> processed_source_ids;
  std::vector<std::string> cooldown_skipped_source_ids;
  std::vector<std::string> failed_source_ids;
};

class PendingExtractionStep {
 public:
  virtual ~PendingExtractionStep() = default;
  // Only the read of the pending sources fails the step; a failed source is listed.
  virtual shared::Result<PendingExtractionStepOutcome> process_pending_sources(shared::Timestamp run_at) = 0;
};

}  // namespace qv::dream
