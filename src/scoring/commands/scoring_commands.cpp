/*
 * Runs the scoring commands of the interface: it reads their JSON arguments, calls the application
 * layer and writes the answers back as JSON. Each of the two recalculation commands first creates
 * a ScoreRecalculationJob, which announces the start, and then calls its run_ helper. The helper
 * turns the request's texts and the settings into checked values before any scoring begins, and
 * returns the first error it meets. The command closes the job with either a completed or a failed
 * event, and a failure gives the caller the same text as the event.
 */
#include "scoring/commands/scoring_commands.hpp"
#include "shared/commands/argument_fields.hpp"

#include <fmt/format.h>

#include "scoring/application/calculate_score.hpp"
#include "scoring/application/evaluate_core.hpp"
#include "shared/application/pipeline_job_status_event.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::scoring::commands {

namespace {

using nlohmann::json;
using shared::DomainError;
using shared::PipelineJobKind;
using shared::PipelineJobStatusEventDto;
using shared::PipelineJobTrigger;
using shared::Result;
using shared::Timestamp;

// A job's events all carry kind "score_recalculation" and trigger "manual".
class ScoreRecalculationJob {
 public:
  // Creating the job is what sends the started event, so it has to come before the work. The sink
  // is held by reference and must outlive the job.
  ScoreRecalculationJob(shared::EventSink& events, std::string job_id) : events_(events), job_id_(std::move(job_id)) {
    emit(PipelineJobStatusEventDto::started(job_id_, kKind, kTrigger));
  }
  void completed() { emit(PipelineJobStatusEventDto::completed(job_id_, kKind, kTrigger)); }
  // Gives back the error in the form a command returns, so the caller can write "return
  // job.failed(...)". The text is moved into the answer only after the event has been sent with
  // it.
  std::unexpected<std::string> failed(const DomainError& error) {
    auto text = error.display();
    emit(PipelineJobStatusEventDto::failed(job_id_, kKind, kTrigger, text));
    return std::unexpected(std::move(text));
  }

 private:
  static constexpr PipelineJobKind kKind = PipelineJobKind::ScoreRecalculation;
  static constexpr PipelineJobTrigger kTrigger = PipelineJobTrigger::Manual;
  void emit(const PipelineJobStatusEventDto& payload) { shared::emit_pipeline_job_status_event(events_, payload); }

  shared::EventSink& events_;
  std::string job_id_;
};

// The given RFC 3339 time in UTC, or the current time when none is given.
Result<Timestamp> time_or_now(const std::optional<std::string>& text) {
  if (!text) return shared::system_clock().now();
  // A text that cannot be parsed is an error and does not fall back to the current time.
  return Timestamp::parse_rfc3339(*text);
}

// Loads the settings anew for each command. Values that from_settings refuses, such as a decay of
// 0, fail the command before any log or score is touched.
Result<ScoringParameters> load_parameters(const ScoringSettingsSource& settings) {
  const auto values = QV_TRY(settings.load());
  return ScoringParameters::from_settings(values.act_r_decay, values.importance_weight_retrieval,
                                          values.importance_weight_storage);
}

Result<UpdateConceptScoreResponseDto> run_update(const UpdateConceptScoreRequestDto& request,
                                                 std::string_view trimmed_id, const shared::AppDatabase& database,
                                                 const ScoringSettingsSource& settings) {
  // The id is checked first, then the time, then the settings. A request with several faults
  // reports the first in this order, and none of them reaches the database.
  auto concept_id = QV_TRY(shared::ConceptId::try_new(trimmed_id));
  const auto occurred_at = QV_TRY(time_or_now(request.occurred_at));
  const auto parameters = QV_TRY(load_parameters(settings));
  // The qualifier names the application function; the command further down has the same name.
  auto outcome = QV_TRY(scoring::update_concept_score(
      database, ScoreUpdateRequest{std::move(concept_id), occurred_at, request.event_type}, parameters));
  return UpdateConceptScoreResponseDto{std::move(outcome.concept_id), outcome.storage_strength,
                                       outcome.cached_importance, outcome.is_core, std::move(outcome.core_concept_ids)};
}

Result<ReevaluateCoreResponseDto> run_reevaluate(const std::optional<ReevaluateCoreRequestDto>& request,
                                                 const shared::AppDatabase& database,
                                                 const ScoringSettingsSource& settings) {
  // A missing request and a request without a time are treated alike: both are evaluated as of
  // now.
  const auto evaluated_at = QV_TRY(time_or_now(request ? request->evaluated_at : std::nullopt));
  const auto parameters = QV_TRY(load_parameters(settings));
  auto outcome = QV_TRY(reevaluate_core(evaluated_at, database, parameters));
  // The ids arrive in the order of their earlier importance, while the response promises byte
  // order. The core ids are left unsorted because their selection order carries meaning.
  std::ranges::sort(outcome.reevaluated_concept_ids);
  return ReevaluateCoreResponseDto{std::move(outcome.reevaluated_concept_ids), std::move(outcome.core_concept_ids),
                                   outcome.used_core_tokens};
}

}  // namespace

void from_json(const json& value, UpdateConceptScoreRequestDto& request) {
  const shared::ArgumentFields fields(value, "struct UpdateConceptScoreRequestDto");
  request.concept_id = fields.text("conceptId");
  // These camel-case names belong to the interface and differ from the stored texts, which start
  // with a capital, as in "Mentioned". A kind missing from this list cannot be recorded through
  // the command.
  request.event_type = fields.choice<ReferenceEventType>(
      "eventType", {
                       {"mentioned", ReferenceEventType::Mentioned},
                       {"crossSourceMentioned", ReferenceEventType::CrossSourceMentioned},
                       {"annotated", ReferenceEventType::Annotated},
                       {"linked", ReferenceEventType::Linked},
                       {"queried", ReferenceEventType::Queried},
                       {"viewed", ReferenceEventType::Viewed},
                   });
  // The time stays text here and is parsed in time_or_now. A malformed time therefore ends as a
  // failed job with a started event before it, not as an argument error.
  request.occurred_at = fields.optional_text("occurredAt");
}

void from_json(const json& value, ReevaluateCoreRequestDto& request) {
  request.evaluated_at = shared::ArgumentFields(value, "struct ReevaluateCoreRequestDto").optional_text("evaluatedAt");
}

// An ordered_json object keeps its keys in the order they are added, so the order of the
// assignments is the order in the output. The same holds for the other writers below.
void to_json(nlohmann::ordered_json& json, const UpdateConceptScoreResponseDto& response) {
  json = nlohmann::ordered_json::object();
  json["conceptId"] = response.concept_id;
  json["storageStrength"] = response.storage_strength;
  json["cachedImportance"] = response.cached_importance;
  json["isCore"] = response.is_core;
  json["coreConceptIds"] = response.core_concept_ids;
}

void to_json(nlohmann::ordered_json& json, const ReevaluateCoreResponseDto& response) {
  json = nlohmann::ordered_json::object();
  json["reevaluatedConceptIds"] = response.reevaluated_concept_ids;
  json["coreConceptIds"] = response.core_concept_ids;
  json["usedCoreTokens"] = response.used_core_tokens;
}

void to_json(nlohmann::ordered_json& json, const ScoringFoundationStatusDto& status) {
  json = nlohmann::ordered_json::object();
  json["conceptId"] = status.concept_id;
  json["score"] = status.score;
}

shared::CommandResult<UpdateConceptScoreResponseDto> update_concept_score(const UpdateConceptScoreRequestDto& request,
                                                                          shared::EventSink& events,
                                                                          const shared::AppDatabase& database,
                                                                          const ScoringSettingsSource& settings) {
  // This is a view into the request's own string, so it is valid only as long as the request is.
  const std::string_view trimmed_id = shared::trim_white_space(request.concept_id);
  // The job starts before the id is checked, so a refused id is announced too, and a blank one
  // appears as "unknown". An id of " abc " gives "score-recalculation:abc:" followed by the
  // current time. That time is when the command ran, not the request's occurred_at.
  ScoreRecalculationJob job(events,
                            fmt::format("score-recalculation:{}:{}", trimmed_id.empty() ? "unknown" : trimmed_id,
                                        shared::system_clock().now().to_string()));
  auto response = run_update(request, trimmed_id, database, settings);
  if (!response) return job.failed(response.error());
  job.completed();
  return std::move(*response);
}

shared::CommandResult<ReevaluateCoreResponseDto> reevaluate_core_scores(
    const std::optional<ReevaluateCoreRequestDto>& request, shared::EventSink& events,
    const shared::AppDatabase& database, const ScoringSettingsSource& settings) {
  // The word "core" stands where the other command puts the concept id, since this job covers all
  // active concepts.
  ScoreRecalculationJob job(events,
                            fmt::format("score-recalculation:core:{}", shared::system_clock().now().to_string()));
  auto response = run_reevaluate(request, database, settings);
  if (!response) return job.failed(response.error());
  job.completed();
  return std::move(*response);
}

// Answers with the default member values of the DTO and reads neither the database nor the
// settings.
ScoringFoundationStatusDto scoring_foundation_status() {
  return {};
}

}  // namespace qv::scoring::commands
