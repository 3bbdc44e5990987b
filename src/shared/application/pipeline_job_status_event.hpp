#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/application/event_sink.hpp"

namespace qv::shared {

enum class PipelineJobKind { ConceptExtraction, ScoreRecalculation, IncrementalIngest };
enum class PipelineJobTrigger { Import, Save, Manual, Startup };

std::string_view to_json_text(PipelineJobKind kind);
std::string_view to_json_text(PipelineJobTrigger trigger);

// The payload of "pipeline_job_status": started, completed or failed (with an error).
struct PipelineJobStatusEventDto {
  enum class Status { Started, Completed, Failed };

  Status status;
  std::string job_id;
  PipelineJobKind kind;
  PipelineJobTrigger trigger;
  std::string error;  // only for Failed

  static PipelineJobStatusEventDto started(std::string job_id, PipelineJobKind kind, PipelineJobTrigger trigger);
  static PipelineJobStatusEventDto completed(std::string job_id, PipelineJobKind kind, PipelineJobTrigger trigger);
  static PipelineJobStatusEventDto failed(std::string job_id, PipelineJobKind kind, PipelineJobTrigger trigger,
                                          std::string error);

  // Keys in order: status, job_id, kind, trigger, and error for a failed job.
  nlohmann::ordered_json to_json() const;
  std::string debug() const;
};

inline constexpr std::string_view kPipelineJobStatusEvent = "pipeline_job_status";

// Never fails towards the caller: a failed emit is written to standard error.
void emit_pipeline_job_status_event(EventSink& sink, const PipelineJobStatusEventDto& payload);

}  // namespace qv::shared
