/*
 * Answers a status request by copying the execution state and the live schedule into a plain DTO,
 * which to_json then writes with camelCase keys. The two are read under separate locks, one after
 * the other, so a change in between can show in one and not the other.
 */
#include "dream/commands/dream_status_command.hpp"

namespace qv::dream::commands {

void to_json(nlohmann::ordered_json& json, const DreamStatusDto& status) {
  json = nlohmann::ordered_json::object();
  json["running"] = status.running;
  // A missing value is written as null rather than left out, so the reply has the same keys before
  // the first run as after it.
  json["lastRunAt"] = status.last_run_at ? nlohmann::ordered_json(*status.last_run_at) : nullptr;
  if (status.last_result) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["kind"] = status.last_result->kind;
    result["message"] = status.last_result->message ? nlohmann::ordered_json(*status.last_result->message) : nullptr;
    json["lastResult"] = std::move(result);
  } else {
    json["lastResult"] = nullptr;
  }
  json["dreamSchedule"] = status.dream_schedule;
}

std::expected<DreamStatusDto, std::string> dream_status(const DreamExecutionState& execution_state,
                                                        const DreamSchedulerState& scheduler_state) {
  auto snapshot = execution_state.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error().display());
  auto schedule = scheduler_state.schedule();
  if (!schedule) return std::unexpected(schedule.error().display());
  DreamStatusDto status;
  status.running = snapshot->running;
  if (snapshot->last_run_at) status.last_run_at = snapshot->last_run_at->to_string();
  if (snapshot->last_result) {
    // Only a failure carries a message; for a success it stays empty and becomes null in the JSON.
    status.last_result = snapshot->last_result->is_succeeded()
                             ? DreamLastResultDto{"succeeded", std::nullopt}
                             : DreamLastResultDto{"failed", snapshot->last_result->failure};
  }
  status.dream_schedule = schedule->text();
  return status;
}

}  // namespace qv::dream::commands
