#pragma once

// The entry of concept extraction for one source, as the ingest commands and
// the post-save worker call it; the program builds it over the extraction
// area's run (src/lib).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ingest/domain/data_source.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::ingest {

// One source-scoped extraction request.
struct RunConceptExtractionForSourceRequest {
  std::string source_id;
  DataSourceUpdateTrigger trigger = DataSourceUpdateTrigger::Explicit;
};

struct RunConceptExtractionForSourceResponse {
  std::vector<std::string> processed_source_ids;
  std::vector<std::string> cooldown_skipped_source_ids;
  std::vector<std::string> enqueued_source_ids;
  std::vector<std::string> already_running_source_ids;
};

// Runs of concept extraction on one database handle of a workspace, opened by
// ConceptExtractionPort::open; the runs of one worker share it.
class ConceptExtractionSession {
 public:
  virtual ~ConceptExtractionSession() = default;
  virtual shared::Result<RunConceptExtractionForSourceResponse> run_for_source(
      const RunConceptExtractionForSourceRequest& request, shared::Timestamp now) const = 0;
};

// Concept extraction with the settings copy its maker bound to it.
class ConceptExtractionPort {
 public:
  virtual ~ConceptExtractionPort() = default;
  // Opens the workspace's database for a series of runs; fails as that
  // database's opening fails, before any run.
  virtual shared::Result<std::unique_ptr<const ConceptExtractionSession>> open(
      const std::filesystem::path& workspace_root) const = 0;
};

}  // namespace qv::ingest
