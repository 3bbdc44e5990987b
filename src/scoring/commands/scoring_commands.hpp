#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scoring/domain/activation.hpp"
#include "scoring/domain/port.hpp"
#include "shared/application/event_sink.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::scoring::commands {

// The "request" argument of "update_concept_score". Keys other than these are ignored.
struct UpdateConceptScoreRequestDto {
  std::string concept_id;
  // One of the six kinds the interface may record; the two revision kinds have no interface form.
  ReferenceEventType event_type = ReferenceEventType::Mentioned;
  // RFC 3339 with any offset; absent means the current time.
  std::optional<std::string> occurred_at;
};

struct UpdateConceptScoreResponseDto {
  std::string concept_id;
  double storage_strength = 0.0;
  double cached_importance = 0.0;
  bool is_core = false;
  std::vector<std::string> core_concept_ids;
};

// The optional "request" argument of "reevaluate_core_scores".
struct ReevaluateCoreRequestDto {
  std::optional<std::string> evaluated_at;
};

struct ReevaluateCoreResponseDto {
  std::vector<std::string> reevaluated_concept_ids;  // ascending by byte order
  std::vector<std::string> core_concept_ids;         // selection order
  std::int64_t used_core_tokens = 0;
};

struct ScoringFoundationStatusDto {
  std::string concept_id = "walking-skeleton";
  std::int64_t score = 42;
};

// Argument readers. They throw shared::ArgumentError with the reader's
// description ("missing field `conceptId`", "unknown variant `…`, expected one
// of …"), as every argument reader of the dispatcher does.
void from_json(const nlohmann::json& json, UpdateConceptScoreRequestDto& request);
void from_json(const nlohmann::json& json, ReevaluateCoreRequestDto& request);

void to_json(nlohmann::ordered_json& json, const UpdateConceptScoreResponseDto& response);
void to_json(nlohmann::ordered_json& json, const ReevaluateCoreResponseDto& response);
void to_json(nlohmann::ordered_json& json, const ScoringFoundationStatusDto& status);

// "update_concept_score": records one use of a concept in a transaction of its
// own and answers the concept's new score and the core set. The work is
// announced as a "score_recalculation" job; a failure is answered, and sent as
// the job's error, with the error's display text.
shared::CommandResult<UpdateConceptScoreResponseDto> update_concept_score(const UpdateConceptScoreRequestDto& request,
                                                                          shared::EventSink& events,
                                                                          const shared::AppDatabase& database,
                                                                          const ScoringSettingsSource& settings);

// "reevaluate_core_scores": prunes the logs, re-scores every active concept as
// of the time and rebuilds the core set, announced and answered like the above.
shared::CommandResult<ReevaluateCoreResponseDto> reevaluate_core_scores(
    const std::optional<ReevaluateCoreRequestDto>& request, shared::EventSink& events,
    const shared::AppDatabase& database, const ScoringSettingsSource& settings);

// "scoring_foundation_status": the fixed probe record.
ScoringFoundationStatusDto scoring_foundation_status();

}  // namespace qv::scoring::commands
