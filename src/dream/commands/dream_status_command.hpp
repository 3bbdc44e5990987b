#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dream/application/scheduler.hpp"

namespace qv::dream::commands {

struct DreamLastResultDto {
  std::string kind;  // "succeeded" or "failed"
  std::optional<std::string> message;
};

struct DreamStatusDto {
  bool running = false;
  std::optional<std::string> last_run_at;
  std::optional<DreamLastResultDto> last_result;
  std::string dream_schedule;
};

void to_json(nlohmann::ordered_json& json, const DreamStatusDto& status);

// The reply of "dream_status". On failure the reply is the error's display
// text, not an error code.
std::expected<DreamStatusDto, std::string> dream_status(const DreamExecutionState& execution_state,
                                                        const DreamSchedulerState& scheduler_state);

}  // namespace qv::dream::commands
