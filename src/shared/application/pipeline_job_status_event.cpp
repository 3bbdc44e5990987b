/*
 * Builds the status messages of a pipeline job and sends them to the event sink. The factory
 * functions fill the payload, and the emit function writes its debug form to the diagnostics,
 * turns it into JSON and passes that to the sink. Kinds and triggers therefore have two spellings:
 * the enumerator names for the diagnostics and snake_case texts for the JSON.
 */
#include "shared/application/pipeline_job_status_event.hpp"

#include <fmt/format.h>

#include "shared/domain/diagnostics.hpp"

namespace qv::shared {

namespace {

// The switch has no default case, so a compiler can warn when a new enumerator has no name yet.
// The empty text is reached just for a value outside the enumerators.
std::string_view kind_case_name(PipelineJobKind kind) {
  switch (kind) {
    case PipelineJobKind::ConceptExtraction:
      return "ConceptExtraction";
    case PipelineJobKind::ScoreRecalculation:
      return "ScoreRecalculation";
    case PipelineJobKind::IncrementalIngest:
      return "IncrementalIngest";
  }
  return "";
}

std::string_view trigger_case_name(PipelineJobTrigger trigger) {
  switch (trigger) {
    case PipelineJobTrigger::Import:
      return "Import";
    case PipelineJobTrigger::Save:
      return "Save";
    case PipelineJobTrigger::Manual:
      return "Manual";
    case PipelineJobTrigger::Startup:
      return "Startup";
  }
  return "";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes get a backslash in front, so the end of the text stays recognisable:
    // a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Listeners receive these texts in the payload, so changing one changes what they have to match.
std::string_view to_json_text(PipelineJobKind kind) {
  switch (kind) {
    case PipelineJobKind::ConceptExtraction:
      return "concept_extraction";
    case PipelineJobKind::ScoreRecalculation:
      return "score_recalculation";
    case PipelineJobKind::IncrementalIngest:
      return "incremental_ingest";
  }
  return "";
}

std::string_view to_json_text(PipelineJobTrigger trigger) {
  switch (trigger) {
    case PipelineJobTrigger::Import:
      return "import";
    case PipelineJobTrigger::Save:
      return "save";
    case PipelineJobTrigger::Manual:
      return "manual";
    case PipelineJobTrigger::Startup:
      return "startup";
  }
  return "";
}

PipelineJobStatusEventDto PipelineJobStatusEventDto::started(std::string job_id, PipelineJobKind kind,
                                                             PipelineJobTrigger trigger) {
  // The values follow the declaration order of the fields; the empty last one is the error, which
  // to_json and debug leave out unless the job failed.
  return {Status::Started, std::move(job_id), kind, trigger, {}};
}

PipelineJobStatusEventDto PipelineJobStatusEventDto::completed(std::string job_id, PipelineJobKind kind,
                                                               PipelineJobTrigger trigger) {
  return {Status::Completed, std::move(job_id), kind, trigger, {}};
}

PipelineJobStatusEventDto PipelineJobStatusEventDto::failed(std::string job_id, PipelineJobKind kind,
                                                            PipelineJobTrigger trigger, std::string error) {
  return {Status::Failed, std::move(job_id), kind, trigger, std::move(error)};
}

nlohmann::ordered_json PipelineJobStatusEventDto::to_json() const {
  // ordered_json keeps the order of insertion, so the assignments below fix the key order of the
  // payload; plain nlohmann::json would sort the keys.
  nlohmann::ordered_json out;
  out["status"] = status == Status::Started ? "started" : status == Status::Completed ? "completed" : "failed";
  out["job_id"] = job_id;
  out["kind"] = to_json_text(kind);
  out["trigger"] = to_json_text(trigger);
  if (status == Status::Failed) out["error"] = error;
  return out;
}

std::string PipelineJobStatusEventDto::debug() const {
  const std::string_view name = status == Status::Started     ? "Started"
                                : status == Status::Completed ? "Completed"
                                                              : "Failed";
  // Doubled braces print as single ones, giving for example: Started { job_id: "j1", kind:
  // IncrementalIngest, trigger: Save }.
  std::string out = fmt::format("{} {{ job_id: {}, kind: {}, trigger: {}", name, debug_quoted(job_id),
                                kind_case_name(kind), trigger_case_name(trigger));
  if (status == Status::Failed) out += fmt::format(", error: {}", debug_quoted(error));
  return out + " }";
}

void emit_pipeline_job_status_event(EventSink& sink, const PipelineJobStatusEventDto& payload) {
  shared::report("[pipeline-status] emitting event {}", payload.debug());
  // The job id may carry a source id read from a file; text that is not valid
  // UTF-8 is replaced rather than thrown on, so emitting never fails its caller.
  const std::string json = payload.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto emitted = sink.emit(kPipelineJobStatusEvent, json);
  // The error ends here, so a job is not disturbed when its status cannot be delivered.
  if (!emitted) {
    shared::report("pipeline status event emit failed: {}", emitted.error().display());
  }
}

}  // namespace qv::shared
