#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "scoring/domain/day_score_reader.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::knowledge::commands {

// The first instant of the local calendar day that holds `now`, in the named
// time zone (the system's when none is named). Where midnight occurs twice the
// later one counts; where a clock change skips midnight, the day starts at the
// change. Fails with "local midnight does not exist in the system timezone"
// when the zone cannot answer.
shared::Result<shared::Timestamp> local_day_start(shared::Timestamp now,
                                                  std::optional<std::string_view> zone_id = std::nullopt);

// The importance the concept had at the start of the current local day: uses
// of the concept since then count neither toward retrieval nor toward storage
// strength, while the surprise bonus is that of the current level. So the value
// shown stays the same through a day. None when the concept has no score row.
// Nothing is written.
shared::Result<std::optional<double>> calculate_display_importance(const scoring::DayScoreReader& scores,
                                                                   const shared::ConceptId& concept_id,
                                                                   std::string_view surprise,
                                                                   const scoring::ScoringParameters& parameters,
                                                                   shared::Timestamp now);

// One concept whose display importance is asked for, with its current surprise text.
struct DisplayImportanceSubject {
  shared::ConceptId concept_id;
  std::string_view surprise;
};

// calculate_display_importance for each subject, in the order given, from a
// few statements for the whole list rather than some for each concept. Fails
// as the first subject that fails alone would.
shared::Result<std::vector<std::optional<double>>> calculate_display_importances(
    const scoring::DayScoreReader& scores, std::span<const DisplayImportanceSubject> subjects,
    const scoring::ScoringParameters& parameters, shared::Timestamp now);

}  // namespace qv::knowledge::commands
