/*
 * Runs dreams from a background thread whenever the live schedule matches the local time. The
 * start functions all lead to start_dream_scheduler_with_runtime, which packs the executor, states
 * and stop signal into a SchedulerThread and hands the running thread to the DreamSchedulerState.
 * That thread first makes up a missed run if it was given catch-up input, then takes the minute of
 * the last run as its starting bucket, and then checks and waits in turn until stopped. Both kinds
 * of run go through execute_dream_once, which updates the shared execution state and then the
 * repository. The catch-up has to come before the bucket is read, so that its run counts as the
 * last one.
 */
#include "dream/application/scheduler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <system_error>

#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::dream {

using shared::DomainError;
using shared::Result;
using shared::Timestamp;

namespace {

void print_error(const char* what, const DomainError& error) {
  shared::report("{}: {}", what, error.display());
}

}  // namespace

Result<ExecutionMinute> ExecutionMinute::from_timestamp(Timestamp instant) {
  const auto text = instant.to_string();
  // The instant goes through its text form and back, so one that cannot be written as valid RFC
  // 3339 ends here as an infrastructure error and yields no minute.
  auto parsed = Timestamp::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse dream execution timestamp `{}`: {}", text, parsed.error().message())));
  }
  using namespace std::chrono;
  // floor rounds towards the past, so an instant before 1970 also falls in the minute that
  // contains it; a plain cast would round it up.
  const auto point = floor<minutes>(parsed->time_point());
  const auto day = floor<days>(point);
  const year_month_day date{day};
  // The difference counts from 0, so 1 is added to make January 1 day 1. For March 1, 2024 the
  // difference is 31 + 29 = 60, giving day 61.
  const auto day_of_year = (day - sys_days{date.year() / January / 1}).count() + 1;
  const auto time = hh_mm_ss{point - day};
  return ExecutionMinute{static_cast<std::int32_t>(int(date.year())), static_cast<std::uint32_t>(day_of_year),
                         static_cast<std::uint32_t>(time.hours().count()),
                         static_cast<std::uint32_t>(time.minutes().count())};
}

DreamExecutionState DreamExecutionState::from_scheduled_attempt_state(const DreamScheduledAttemptState& state) {
  DreamExecutionState result;
  // No other thread can reach this new object yet; the lock is taken because snapshot is declared
  // as guarded by the mutex. initialized_at is not carried over, so a state without an attempt
  // shows no last run.
  const shared::MutexLock lock(result.shared_->mutex);
  result.shared_->snapshot.last_result = state.last_result;
  result.shared_->snapshot.last_run_at = state.last_attempted_at;
  return result;
}

Result<DreamExecutionStateSnapshot> DreamExecutionState::snapshot() const {
  const shared::MutexLock lock(shared_->mutex);
  return shared_->snapshot;
}

// Leaves the last result and run time alone, so a status read during a run still shows how the
// previous one went.
Result<void> DreamExecutionState::mark_running() const {
  const shared::MutexLock lock(shared_->mutex);
  shared_->snapshot.running = true;
  return {};
}

// All three fields change under one lock, so a reader cannot see the new result beside the old
// time or a run still marked as going on.
Result<void> DreamExecutionState::mark_finished(Timestamp attempted_at, DreamLastResult result) const {
  const shared::MutexLock lock(shared_->mutex);
  shared_->snapshot.running = false;
  shared_->snapshot.last_run_at = attempted_at;
  shared_->snapshot.last_result = std::move(result);
  return {};
}

Result<void> DreamExecutionState::record_configuration_error(std::string message) const {
  const shared::MutexLock lock(shared_->mutex);
  shared_->snapshot.running = false;
  shared_->snapshot.last_result = DreamLastResult::failed(std::move(message));
  return {};
}

Result<void> execute_dream_once(const DreamExecutionState& state, DreamExecutor& executor, Timestamp attempted_at,
                                const DreamScheduledAttemptRepository* repository) {
  QV_TRY(state.mark_running());
  auto outcome = executor.execute();
  // The executor's error becomes display text here and goes no further as an error; callers learn
  // of a failed run from the recorded result.
  auto result = outcome ? DreamLastResult::succeeded() : DreamLastResult::failed(outcome.error().display());
  // Memory is updated before the repository. If the stored write then fails, the status already
  // shows the run as finished and the write's error goes to the caller.
  QV_TRY(state.mark_finished(attempted_at, result));
  if (repository != nullptr) QV_TRY(repository->record_attempt(attempted_at, result));
  return {};
}

namespace {

// How often a catch-up run held for the window's first screen looks for a stop.
constexpr std::chrono::milliseconds kHoldStopCheck{100};

// All that the thread works with, moved into it at the start. The executor belongs to it alone,
// while the states, repository and stop signal are shared; clock is a plain reference and must
// outlive the thread.
struct SchedulerThread {
  std::unique_ptr<DreamExecutor> executor;
  DreamExecutionState state;
  std::shared_ptr<LiveDreamSchedule> live;
  std::shared_ptr<const DreamScheduledAttemptRepository> repository;
  std::optional<DreamCatchUpInput> catch_up;
  const shared::Clock& clock;
  std::chrono::nanoseconds poll_interval;
  std::shared_ptr<DreamStopSignal> stop;

  void run_catch_up() {
    // The schedule is read under the lock and the run goes on without it: a
    // settings save made meanwhile never waits for the catch-up run.
    const DreamSchedule schedule = [&] {
      const shared::ReaderLock lock(live->mutex);
      return live->schedule;
    }();
    // Without an earlier attempt the search begins at initialized_at, so minutes scheduled before
    // that are not made up. With "0 3 * * *", a last attempt yesterday at 03:00 and a start today
    // at 09:00, today's 03:00 lies in between and one run is due.
    const auto after = catch_up->attempt_state.last_attempted_at.value_or(catch_up->attempt_state.initialized_at);
    auto due = schedule.has_match_after_until_system_timezone(after, catch_up->startup_instant);
    if (!due) return print_error("dream startup catch-up failed", due.error());
    if (!*due) return;
    // The run reads every note: it waits for the window's first screen, and a
    // program closed meanwhile leaves it to the next start.
    for (bool open = !catch_up->hold; !open;) {
      open = catch_up->hold->wait_for(kHoldStopCheck);
      if (stop->wait_for(std::chrono::nanoseconds::zero())) return;
    }
    // The attempt is stored under the start-up instant, not the time the hold opened, so it
    // matches the end of the range just searched. However many minutes were missed, there is one
    // run.
    auto run = execute_dream_once(state, *executor, catch_up->startup_instant, repository.get());
    if (!run) print_error("dream startup catch-up failed", run.error());
  }

  // Gives the minute of the last known run, so a restart within that minute does not run the dream
  // again. An empty result, also after an error, blocks no minute.
  std::optional<ExecutionMinute> initial_bucket() {
    auto snapshot = state.snapshot();
    if (!snapshot) {
      print_error("dream scheduler failed to read initial execution state", snapshot.error());
      return std::nullopt;
    }
    if (!snapshot->last_run_at) return std::nullopt;
    auto bucket = ExecutionMinute::from_timestamp(*snapshot->last_run_at);
    if (!bucket) {
      print_error("dream scheduler failed to derive initial execution bucket", bucket.error());
      return std::nullopt;
    }
    return *bucket;
  }

  void check(std::optional<ExecutionMinute>& bucket) {
    const auto now = clock.now();
    DreamSchedule schedule = [&] {
      const shared::ReaderLock lock(live->mutex);
      return live->schedule;
    }();
    // Tests the current minute alone, with no look back at earlier ones.
    auto matches = schedule.matches_system_timezone(now);
    if (!matches) return print_error("dream scheduler failed to evaluate schedule", matches.error());
    if (!*matches) return;
    auto minute = ExecutionMinute::from_timestamp(now);
    if (!minute) return print_error("dream scheduler failed to derive execution bucket", minute.error());
    // With a 30-second poll a matching minute is usually seen twice, say at 03:00:10 and 03:00:40;
    // the second look stops here. Buckets are in UTC, so a local minute repeated when clocks go
    // back counts as two.
    if (bucket && *bucket == *minute) return;
    // Taken before the run, so a failing run is not retried in the same minute.
    bucket = *minute;
    // The clock is read again for the attempt time, which can therefore fall after the instant
    // that was matched; the bucket keeps the matched minute.
    auto run = execute_dream_once(state, *executor, clock.now(), repository.get());
    if (!run) print_error("dream scheduler failed to update execution state", run.error());
  }

  void operator()() {
    // The program closing stops the thread as its own stop does; a run under
    // way ends at its next step boundary.
    const std::stop_callback closing(shared::background_stop_token(), [signal = stop] { signal->stop(); });
    // This order matters: a catch-up at 03:00:10 sets the last run time, the bucket then holds
    // 03:00, and the first check does not repeat the run in that minute.
    if (catch_up) run_catch_up();
    auto bucket = initial_bucket();
    while (true) {
      check(bucket);
      // This wait is both the pause between checks and the test for a stop. A stop given during a
      // run is kept in the flag and ends the loop here as soon as check returns.
      if (stop->wait_for(poll_interval)) return;
    }
  }
};

}  // namespace

Result<DreamSchedulerStart> start_dream_scheduler_with_runtime(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository, std::optional<DreamCatchUpInput> catch_up,
    const shared::Clock& clock, std::chrono::nanoseconds poll_interval) {
  auto scheduler_state = std::make_shared<DreamSchedulerState>(std::move(schedule));
  auto stop = std::make_shared<DreamStopSignal>();
  // execution_state is copied, not moved, because the caller gets it back below; both copies share
  // one snapshot, which is how the caller sees the thread's progress.
  SchedulerThread body{std::move(executor), execution_state, scheduler_state->live(), std::move(repository),
                       std::move(catch_up), clock,           poll_interval,           stop};
  try {
    // The body holds a unique_ptr and cannot be copied; behind a shared_ptr it leaves the lambda
    // copyable. If the spawn throws, attach_worker is not reached and the scheduler state is
    // destroyed with no thread to join.
    scheduler_state->attach_worker(
        stop, shared::spawn_counted("qv-dream",
                                    [thread = std::make_shared<SchedulerThread>(std::move(body))] { (*thread)(); }));
  } catch (const std::system_error& error) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to start dream scheduler thread: {}", error.what())));
  }
  // The caller must keep scheduler_state for as long as dreams should run: releasing the last
  // reference stops the thread and waits for it, including a run under way.
  return DreamSchedulerStart{std::move(execution_state), std::move(scheduler_state)};
}

Result<DreamSchedulerStart> start_dream_scheduler_with_startup_catch_up(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository, DreamScheduledAttemptState attempt_state,
    Timestamp now, std::shared_ptr<shared::StartupHold> hold) {
  return start_dream_scheduler_with_runtime(
      std::move(schedule), std::move(executor), std::move(execution_state), std::move(repository),
      DreamCatchUpInput{std::move(attempt_state), now, std::move(hold)}, shared::system_clock(), kDreamPollInterval);
}

Result<DreamSchedulerStart> start_dream_scheduler_with_attempt_repository(
    DreamSchedule schedule, std::unique_ptr<DreamExecutor> executor, DreamExecutionState execution_state,
    std::shared_ptr<const DreamScheduledAttemptRepository> repository) {
  // No catch-up input, so minutes missed while the program was closed are passed over; new
  // attempts are still recorded in the repository.
  return start_dream_scheduler_with_runtime(std::move(schedule), std::move(executor), std::move(execution_state),
                                            std::move(repository), std::nullopt, shared::system_clock(),
                                            kDreamPollInterval);
}

}  // namespace qv::dream
