/*
 * Runs concept extraction for a list of saved sources on a background thread and announces each
 * run's start and end. One session is opened for the whole order, and the sources are then handled
 * one after another. Each source must be claimed first, and the claim is released before its
 * completed or failed event goes out. Errors and exceptions become codes for that source, so the
 * loop continues with the next one.
 */
#include "ingest/application/post_save_extraction.hpp"

#include <exception>

#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::ingest {

namespace {

using shared::PipelineJobKind;
using shared::PipelineJobStatusEventDto;

// The extraction of one source, its error turned into a code; an exception
// escaping the extraction becomes "infrastructure.unexpected" and is reported
// with its own line.
struct SourceOutcome {
  // Set exactly when the extraction succeeded; callers decide on this field and read error_code
  // only when it is empty.
  std::optional<RunConceptExtractionForSourceResponse> response;
  std::string error_code;
};

// Catches everything because an exception leaving here would end the loop in
// run_post_save_concept_extractions: later sources would not run, and this one would have a
// started event with no end.
SourceOutcome extract_guarded(const std::string& source_id, const ConceptExtractionSession& extraction) {
  try {
    auto response = trigger_post_save_concept_extraction(source_id, extraction);
    if (response) return {std::move(*response), {}};
    // Listeners receive this code and not the error's full text.
    const std::string code = shared::sanitize_domain_error(response.error());
    shared::report("post-save concept extraction failed: {}", code);
    return {std::nullopt, code};
  } catch (...) {
    const std::string code = "infrastructure.unexpected";
    shared::report("post-save concept extraction panicked: {}", code);
    return {std::nullopt, code};
  }
}

}  // namespace

// The fresh UUID sets repeated runs of one source apart: source "s1" gives
// "concept-extraction:s1:" followed by a new UUID each time. Make the id once per run and pass it
// to both the start and the end event.
std::string post_save_extraction_job_id(const std::string& source_id) {
  return "concept-extraction:" + source_id + ":" + shared::new_uuid_v4();
}

// Runs on the caller's thread and neither claims the source nor sends events; the loop below takes
// care of both.
shared::Result<RunConceptExtractionForSourceResponse> trigger_post_save_concept_extraction(
    const std::string& source_id, const ConceptExtractionSession& extraction) {
  const RunConceptExtractionForSourceRequest request{source_id, DataSourceUpdateTrigger::Explicit};
  return extraction.run_for_source(request, shared::system_clock().now());
}

void emit_post_save_concept_extraction_started(const PostSaveEventTarget& target, const std::string& source_id,
                                               const std::string& job_id) {
  // Without an event sink the run still takes place, just silently; the completed and failed
  // variants do the same.
  if (target.events == nullptr) return;
  shared::emit_pipeline_job_status_event(
      *target.events, PipelineJobStatusEventDto::started(job_id, PipelineJobKind::ConceptExtraction, target.trigger));
  // Each step is sent twice: once as a pipeline job keyed by job_id, and once scoped to the source
  // by its id.
  emit_source_scoped_extraction_event(*target.events, SourceScopedConceptExtractionEventDto::started(source_id));
}

void emit_post_save_concept_extraction_completed(const PostSaveEventTarget& target, const std::string& source_id,
                                                 const std::string& job_id,
                                                 const RunConceptExtractionForSourceResponse& response) {
  if (target.events == nullptr) return;
  shared::emit_pipeline_job_status_event(
      *target.events, PipelineJobStatusEventDto::completed(job_id, PipelineJobKind::ConceptExtraction, target.trigger));
  emit_source_scoped_extraction_event(*target.events,
                                      SourceScopedConceptExtractionEventDto::completed(response, source_id));
}

// Takes the code from extract_guarded, and both events carry the same one.
void emit_post_save_concept_extraction_failed(const PostSaveEventTarget& target, const std::string& source_id,
                                              const std::string& job_id, const std::string& error_code) {
  if (target.events == nullptr) return;
  shared::emit_pipeline_job_status_event(
      *target.events,
      PipelineJobStatusEventDto::failed(job_id, PipelineJobKind::ConceptExtraction, target.trigger, error_code));
  emit_source_scoped_extraction_event(*target.events,
                                      SourceScopedConceptExtractionEventDto::failed(source_id, error_code));
}

void run_post_save_concept_extractions(const PostSaveExtractionOrder& order) {
  // The extraction pointer is used unchecked, so an order must have it set.
  auto session = order.extraction->open(order.workspace_root);
  if (!session) {
    shared::report("post-import concept extraction skipped because the database could not be initialized: {}",
                   session.error().display());
    // No source has been claimed or announced yet, so this failure reaches the log only and no
    // failed events are sent.
    return;
  }
  for (const auto& source_id : order.source_ids) {
    // A source whose extraction already runs elsewhere is left to that run,
    // which sends its own events.
    auto claim = order.dispatch_state.try_claim(source_id);
    // Skipping comes before the job id and the started event, so a skipped source leaves no job
    // without an end.
    if (!claim) {
      shared::report("[post-save-extraction] skipped source_id={} because its extraction is already running",
                     source_id);
      continue;
    }
    const std::string job_id = post_save_extraction_job_id(source_id);
    shared::report("[post-save-extraction] start source_id={}", source_id);
    emit_post_save_concept_extraction_started(order.target, source_id, job_id);
    const SourceOutcome outcome = extract_guarded(source_id, **session);
    // The source is free again before anyone hears that its run ended, so a
    // request made on that news is never refused as still running.
    claim.reset();
    // Only success is reported here, since extract_guarded has already logged a failure.
    if (outcome.response) {
      shared::report("[post-save-extraction] completed source_id={}", source_id);
      emit_post_save_concept_extraction_completed(order.target, source_id, job_id, *outcome.response);
    } else {
      emit_post_save_concept_extraction_failed(order.target, source_id, job_id, outcome.error_code);
    }
  }
}

// Returns without waiting for the extractions, so results reach the caller only through events and
// the log. The order is moved into the lambda because the thread can outlive this call; whatever
// the order merely points to must last until the run ends.
void spawn_post_save_concept_extractions(PostSaveExtractionOrder order) {
  shared::spawn_detached("post-save-work", [order = std::move(order)] { run_post_save_concept_extractions(order); });
}

}  // namespace qv::ingest
