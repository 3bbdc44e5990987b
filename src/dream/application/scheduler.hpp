#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "dream/application/scheduler_state.hpp"
#include "dream/domain/schedule.hpp"
#include "shared/application/startup_hold.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dream {

// The outcome of one dream attempt: success, or the failure's display text.
struct DreamLastResult {
  static DreamLastResult succeeded() { return {}; }
  static DreamLastResult failed(std::string message) { return DreamLastResult{std::move(message)}; }
  bool is_succeeded() const noexcept { return !failure; }

  std::optional<std::string> failure;
  friend bool operator==(const DreamLastResult&, const DreamLastResult&) = default;
};

struct DreamScheduledAttemptState {
  shared::Timestamp initialized_at;
  std::optional<shared::Timestamp> last_attempted_at;
  std::optional<DreamLastResult> last_result;
  friend bool operator==(const DreamScheduledAttemptState&, const DreamScheduledAttemptState&) = default;
};

// The stored record of scheduled attempts, read at start-up for the catch-up.
class DreamScheduledAttemptRepository {
 public:
  virtual ~DreamScheduledAttemptRepository() = default;
  virtual shared::Result<DreamScheduledAttemptState> load_or_initialize(shared::Timestamp now) const = 0;
  virtual shared::Result<void> record_attempt(shared::Timestamp attempted_at, const DreamLastResult& result) const = 0;
};

// Runs one complete dream pass on the calling thread; may take minutes.
class DreamExecutor {
 public:
  virtual ~DreamExecutor() = default;
  virtual shared::Result<void> execute() = 0;
};

// The UTC minute of an instant; keeps the scheduler from running twice in one minute.
struct ExecutionMinute {
  std::int32_t year = 0;
  std::uint32_t day_of_year = 0;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;

  static shared::Result<ExecutionMinute> from_timestamp(shared::Timestamp instant);
  friend bool operator==(const ExecutionMinute&, const ExecutionMinute&) = default;
};

struct DreamExecutionStateSnapshot {
  std::optional<DreamLastResult> last_result;
  std::optional<shared::Timestamp> last_run_at;
  bool running = false;
};

// Whether a dream run is going on and how the last one went; copies share one snapshot.
class DreamExecutionState {
 public:
  DreamExecutionState() : shared_(std::make_shared<Shared>()) {}
  static DreamExecutionState from_scheduled_attempt_state(const DreamScheduledAttemptState& state);

  shared::Result<DreamExecutionStateSnapshot> snapshot() const;
  shared::Result<void> mark_running() const;
  shared::Result<void> mark_finished(shared::Timestamp attempted_at, DreamLastResult result) const;
  // A start-up configuration problem shown as the last failure; the last run time stays.
  shared::Result<void> record_configuration_error(std::string message) const;

 private:
  struct Shared {
    shared::Mutex mutex;
    DreamExecutionStateSnapshot snapshot GUARDED_BY(mutex);
  };
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::chrono::nanoseconds kDreamPollInterval = std::chrono::seconds(30);

struct DreamCatchUpInput {
  DreamScheduledAttemptState attempt_state;
  shared::Timestamp startup_instant;
  // A due catch-up run waits here first (see StartupHold); none runs it at once.
  std::shared_ptr<shared::StartupHold> hold = nullptr;
};

// One run with its bookkeeping. A failing run is recorded, not returned; the
// error is about the bookkeeping alone.
shared::Result<void> execute_dream_once(const DreamExecutionState& state, DreamExecutor& executor,
                                        shared::Timestamp attempted_at,
                                        const DreamScheduledAttemptRepository* repository);

struct DreamSchedulerStart {
  DreamExecutionState execution_state;
  std::shared_ptr<DreamSchedulerState> scheduler_state;
};

// Starts the scheduler thread, which reads the time from clock; the clock
// outlives the thread. A thread that cannot be started is an error.
shared::Result<DreamSchedulerStart> start_dream_scheduler_with_runtime(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository, std::optional<DreamCatchUpInput> catch_up,
    const shared::Clock& clock, std::chrono::nanoseconds poll_interval);

// With one catch-up run when a scheduled minute passed since the last attempt.
shared::Result<DreamSchedulerStart> start_dream_scheduler_with_startup_catch_up(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository, DreamScheduledAttemptState attempt_state,
    shared::Timestamp now, std::shared_ptr<shared::StartupHold> hold = nullptr);

shared::Result<DreamSchedulerStart> start_dream_scheduler_with_attempt_repository(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository);

}  // namespace qv::dream
