#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/application/source_scoped_extraction_event.hpp"
#include "ingest/domain/concept_extraction_port.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/application/pipeline_job_status_event.hpp"

namespace qv::ingest {

// Where a worker's events go: the application's event sink (none sends no
// event at all) and the trigger its "pipeline_job_status" events carry.
struct PostSaveEventTarget {
  shared::EventSink* events = nullptr;
  shared::PipelineJobTrigger trigger = shared::PipelineJobTrigger::Import;
};

// What one call hands to its worker thread.
struct PostSaveExtractionOrder {
  std::vector<std::string> source_ids;
  std::filesystem::path workspace_root;
  std::shared_ptr<const ConceptExtractionPort> extraction;
  SourceScopedExtractionDispatchState dispatch_state;
  PostSaveEventTarget target;
};

// Starts one detached thread that extracts the sources one after another in
// one session of the extraction (a database handle of its own), and returns at
// once.
void spawn_post_save_concept_extractions(PostSaveExtractionOrder order);

// The worker's body, run on the calling thread (the thread above runs it).
void run_post_save_concept_extractions(const PostSaveExtractionOrder& order);

// The explicit request for one source, at the current time.
shared::Result<RunConceptExtractionForSourceResponse> trigger_post_save_concept_extraction(
    const std::string& source_id, const ConceptExtractionSession& extraction);

// "concept-extraction:{source id}:{fresh uuid}".
std::string post_save_extraction_job_id(const std::string& source_id);

void emit_post_save_concept_extraction_started(const PostSaveEventTarget& target, const std::string& source_id,
                                               const std::string& job_id);
void emit_post_save_concept_extraction_completed(const PostSaveEventTarget& target, const std::string& source_id,
                                                 const std::string& job_id,
                                                 const RunConceptExtractionForSourceResponse& response);
void emit_post_save_concept_extraction_failed(const PostSaveEventTarget& target, const std::string& source_id,
                                              const std::string& job_id, const std::string& error_code);

}  // namespace qv::ingest
