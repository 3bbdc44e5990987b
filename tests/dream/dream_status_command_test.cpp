/*
 * Compares the dream status reply with exact JSON text for three attempt states: one without a
 * result, one that succeeded and one that failed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dream/commands/dream_status_command.hpp"

namespace qv::dream::commands {
namespace {

TEST(DreamStatusCommandTest, RepliesWithTheKeysInOrder) {
  const auto at = shared::Timestamp::parse_rfc3339("2026-01-15T03:00:10Z").value();
  // The padding is deliberate: the reply must show the schedule without the outer spaces.
  const DreamSchedulerState scheduler(DreamSchedule::try_from_config(" 0 3 * * * ").value());
  struct Case {
    DreamScheduledAttemptState attempt;
    const char* json;
  };
  // The first case sets only the leading time and still expects a null lastRunAt, so that time
  // alone does not count as a run.
  const Case cases[] = {
      {{at, std::nullopt, std::nullopt},
       R"({"running":false,"lastRunAt":null,"lastResult":null,"dreamSchedule":"0 3 * * *"})"},
      {{at, at, DreamLastResult::succeeded()},
       R"({"running":false,"lastRunAt":"2026-01-15T03:00:10+00:00","lastResult":{"kind":"succeeded","message":null},"dreamSchedule":"0 3 * * *"})"},
      {{at, at, DreamLastResult::failed("validation error: bad")},
       R"({"running":false,"lastRunAt":"2026-01-15T03:00:10+00:00","lastResult":{"kind":"failed","message":"validation error: bad"},"dreamSchedule":"0 3 * * *"})"},
  };
  for (const auto& c : cases) {
    const auto state = DreamExecutionState::from_scheduled_attempt_state(c.attempt);
    // ordered_json keeps insertion order, whereas plain json would sort the keys and put
    // dreamSchedule first.
    EXPECT_EQ(nlohmann::ordered_json(dream_status(state, scheduler).value()).dump(), c.json);
  }
}

}  // namespace
}  // namespace qv::dream::commands
