/*
 * Drives the dream scheduler's own thread with a fake clock, executor and repository. The
 * fixture's start() wires these together, the thread reads the clock, runs the executor and
 * records the outcome, and the tests look at the shared Calls and the execution state's snapshot.
 * Tests synchronise by waiting for clock reads or for a counted run, then call stop_worker()
 * before they read Calls without its lock. The closing test instead runs a real pass through
 * run_dream in a forked child.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stop_token>

#include "dream/application/run_dream.hpp"
#include "dream/application/scheduler.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "support/stepped_clock.hpp"
#include "support/wait_until.hpp"

namespace qv::dream {
namespace {

using shared::DomainError;
using shared::Result;
using shared::Timestamp;

Timestamp at(const char* text) {
  return Timestamp::parse_rfc3339(text).value();
}
DreamSchedule schedule(const char* text) {
  return DreamSchedule::try_from_config(text).value();
}

// Counts reads of the time so a test can wait until the thread has made its checks.
class FakeClock final : public qv::test::SteppedClock {
 public:
  explicit FakeClock(Timestamp now) : SteppedClock(now) {}
  // The read is counted before the time is handed back, so wait_for_reads(n) means the nth read
  // has begun, not that the check using it is over. Tests that need the outcome stop the worker
  // afterwards.
  Timestamp now() const override {
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      changed_.notify_all();
    }
    return SteppedClock::now();
  }
  // Reads are counted from construction and never reset, so count is a total for this clock, not a
  // number of further reads.
  void wait_for_reads(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= count; });
  }

 private:
  // These are mutable because now() is const in the interface yet has to count and notify.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
};

// Held by shared_ptr because the scheduler takes ownership of the executor, while the test still
// needs the counts after the executor is gone. The mutex guards both the count and the list as
// long as the thread runs.
struct Calls {
  std::mutex mutex;
  int runs = 0;
  std::vector<std::pair<Timestamp, DreamLastResult>> recorded;
};

class FakeExecutor final : public DreamExecutor {
 public:
  // With no gate given, execute() returns at once; with one, the run stays open until the test
  // sets the promise.
  FakeExecutor(std::shared_ptr<Calls> calls, std::optional<DomainError> failure, std::shared_future<void> gate = {})
      : calls_(std::move(calls)), failure_(std::move(failure)), gate_(std::move(gate)) {}
  Result<void> execute() override {
    {
      // The lock covers the count alone and is released before the gate. Held across the wait, it
      // would block the tests that poll runs while the run is still open.
      std::lock_guard lock(calls_->mutex);
      ++calls_->runs;
    }
    // A default-constructed shared_future has no shared state, and waiting on it is undefined,
    // hence the valid() check.
    if (gate_.valid()) gate_.wait();
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::optional<DomainError> failure_;
  std::shared_future<void> gate_;
};

class FakeRepository final : public DreamScheduledAttemptRepository {
 public:
  FakeRepository(std::shared_ptr<Calls> calls, bool fail_records) : calls_(std::move(calls)), fail_(fail_records) {}
  Result<DreamScheduledAttemptState> load_or_initialize(Timestamp now) const override {
    return DreamScheduledAttemptState{now, std::nullopt, std::nullopt};
  }
  Result<void> record_attempt(Timestamp attempted_at, const DreamLastResult& result) const override {
    // A failing repository returns before it touches the list, so recorded stays empty and a test
    // can tell a refused record from a stored one.
    if (fail_)
      return std::unexpected(DomainError::infrastructure("failed to record dream scheduled attempt state: disk"));
    std::lock_guard lock(calls_->mutex);
    calls_->recorded.emplace_back(attempted_at, result);
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
  bool fail_;
};

class DreamSchedulerTest : public ::testing::Test {
 protected:
  // Schedules are matched in the process time zone, so UTC makes `0 3` mean 03:00Z in these tests.
  // TZ belongs to the whole process; TearDown puts the old value back, and an empty old_zone_
  // means it was not set at all.
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_zone_ = old;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_zone_)
      ::setenv("TZ", old_zone_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Without a startup time there is no catch-up, the hold is ignored, and attempt merely seeds the
  // execution state. The default poll of one hour is far longer than a test, so the loop makes its
  // first check and then sleeps. The thread reads the caller's clock by reference: declare the
  // clock before the returned value, so that it is destroyed after the scheduler.
  DreamSchedulerStart start(const char* schedule_text, std::unique_ptr<DreamExecutor> executor,
                            DreamScheduledAttemptState attempt, std::optional<Timestamp> startup, FakeClock& clock,
                            bool fail_records = false, std::chrono::nanoseconds poll = std::chrono::hours(1),
                            std::shared_ptr<shared::StartupHold> hold = nullptr) {
    auto repository = std::make_shared<FakeRepository>(calls, fail_records);
    std::optional<DreamCatchUpInput> catch_up;
    if (startup) catch_up = DreamCatchUpInput{attempt, *startup, std::move(hold)};
    return start_dream_scheduler_with_runtime(schedule(schedule_text), std::move(executor),
                                              DreamExecutionState::from_scheduled_attempt_state(attempt), repository,
                                              catch_up, clock, poll)
        .value();
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::optional<std::string> old_zone_;
};

TEST_F(DreamSchedulerTest, StartUpCatchUpRunsOnceForAMissedMinute) {
  const auto yesterday =
      DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), at("2026-01-14T03:00:05Z"), DreamLastResult::succeeded()};
  struct Case {
    const char* name;
    DreamScheduledAttemptState attempt;
    const char* startup;
    const char* clock;
    int runs;
  };
  // The search runs from the last attempt, 03:00:05 on the 14th, to the startup time. Up to 09:00
  // on the 15th it contains 03:00 and gives one run; up to 02:00 it gives none. The new workspace
  // has no attempt yet and its state begins at 09:00, the same moment as the startup, so nothing
  // counts as missed.
  const Case cases[] = {
      {"missed 03:00, started 09:00", yesterday, "2026-01-15T09:00:00Z", "2026-01-15T09:00:00Z", 1},
      {"started before 03:00", yesterday, "2026-01-15T02:00:00Z", "2026-01-15T02:00:00Z", 0},
      // The loop's first check falls in the catch-up's minute and leaves it alone.
      {"started inside 03:00", yesterday, "2026-01-15T03:00:20Z", "2026-01-15T03:00:40Z", 1},
      {"first start in a new workspace", DreamScheduledAttemptState{at("2026-01-15T09:00:00Z"), {}, {}},
       "2026-01-15T09:00:00Z", "2026-01-15T09:00:00Z", 0},
  };
  for (const auto& c : cases) {
    // Each case gets its own Calls; otherwise the runs of earlier cases would be added to this
    // one.
    calls = std::make_shared<Calls>();
    FakeClock clock(at(c.clock));
    auto started =
        start("0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt), c.attempt, at(c.startup), clock);
    // The catch-up is stamped with the startup time and not the clock's, so the first clock read
    // is taken as the loop's check after the catch-up is settled. Stopping earlier could cut a due
    // run off.
    clock.wait_for_reads(1);
    started.scheduler_state->stop_worker();
    EXPECT_EQ(calls->runs, c.runs) << c.name;
    // This has to be an ASSERT, because recorded[0] below would be out of bounds on an empty list.
    ASSERT_EQ(calls->recorded.size(), static_cast<std::size_t>(c.runs)) << c.name;
    if (c.runs == 1) {
      // In the 03:00:20 case the clock stands at 03:00:40, so this also proves which of the two
      // times is recorded.
      EXPECT_EQ(calls->recorded[0].first, at(c.startup)) << c.name;
      EXPECT_EQ(started.execution_state.snapshot()->last_run_at, at(c.startup)) << c.name;
    }
  }
}

// A due catch-up run waits for the window's first screen; a stop while it
// waits leaves it to the next start.
TEST_F(DreamSchedulerTest, ADueCatchUpRunWaitsForTheFirstScreen) {
  const auto yesterday =
      DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), at("2026-01-14T03:00:05Z"), DreamLastResult::succeeded()};
  {
    FakeClock clock(at("2026-01-15T09:00:00Z"));
    const auto hold = std::make_shared<shared::StartupHold>(std::chrono::hours(1));
    auto started = start("0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt), yesterday,
                         at("2026-01-15T09:00:00Z"), clock, false, std::chrono::hours(1), hold);
    // One waiter shows that the thread has reached the hold, so the zero below means the run is
    // held back and not merely late.
    ASSERT_TRUE(test::wait_until([&] { return hold->waiters() == 1; }));
    EXPECT_EQ(calls->runs, 0);
    hold->release();
    clock.wait_for_reads(1);
    started.scheduler_state->stop_worker();
    EXPECT_EQ(calls->runs, 1);
  }
  calls = std::make_shared<Calls>();
  FakeClock clock(at("2026-01-15T09:00:00Z"));
  auto started =
      start("0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt), yesterday, at("2026-01-15T09:00:00Z"),
            clock, false, std::chrono::hours(1), std::make_shared<shared::StartupHold>(std::chrono::hours(1)));
  // This hold is never released, so the stop itself must end the wait; otherwise the test would
  // sit here for up to an hour.
  started.scheduler_state->stop_worker();
  EXPECT_EQ(calls->runs, 0);
}

TEST_F(DreamSchedulerTest, RunsOncePerMatchingMinuteAndRecordsAFailure) {
  FakeClock clock(at("2026-01-15T03:00:10Z"));
  // The executor fails with `provider down`, and both the snapshot and the record must carry it
  // with its category in front. A failed run still uses up its minute: with a poll of 100
  // microseconds, a retry would show up as a second run.
  auto started = start("0 3 * * *", std::make_unique<FakeExecutor>(calls, DomainError::infrastructure("provider down")),
                       DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), {}, {}}, std::nullopt, clock, false,
                       std::chrono::microseconds(100));
  clock.wait_for_reads(40);  // many checks within the same minute
  started.scheduler_state->stop_worker();
  EXPECT_EQ(calls->runs, 1);
  const auto snapshot = started.execution_state.snapshot().value();
  EXPECT_FALSE(snapshot.running);
  EXPECT_EQ(snapshot.last_result, DreamLastResult::failed("infrastructure error: provider down"));
  ASSERT_EQ(calls->recorded.size(), 1u);
  EXPECT_EQ(calls->recorded[0].second, DreamLastResult::failed("infrastructure error: provider down"));
}

TEST_F(DreamSchedulerTest, ShowsRunningDuringARunAndKeepsTheResultWhenRecordingFails) {
  std::promise<void> release;
  FakeClock clock(at("2026-01-15T03:00:10Z"));
  auto started = start("0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt, release.get_future().share()),
                       DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), at("2026-01-14T03:00:00Z"),
                                                  DreamLastResult::failed("validation error: old")},
                       std::nullopt, clock, /*fail_records=*/true);
  clock.wait_for_reads(2);  // the check and the attempt time
  // Two clock reads do not prove that execute() was entered, so the loop polls the run count. The
  // lock is dropped at the end of each turn, which lets the executor take it.
  for (;;) {
    std::lock_guard lock(calls->mutex);
    if (calls->runs == 1) break;
  }
  const auto during = started.execution_state.snapshot().value();
  EXPECT_TRUE(during.running);
  // The previous result stays visible until the new run ends; running is the sign that it is about
  // to be replaced.
  EXPECT_EQ(during.last_result, DreamLastResult::failed("validation error: old"));
  release.set_value();
  started.scheduler_state->stop_worker();
  const auto after = started.execution_state.snapshot().value();
  EXPECT_FALSE(after.running);
  // The repository refused the write, yet the state in memory still takes the new result and time.
  // A storage error must not turn a successful run into a failed one.
  EXPECT_EQ(after.last_result, DreamLastResult::succeeded());
  EXPECT_EQ(after.last_run_at, at("2026-01-15T03:00:10Z"));
  EXPECT_TRUE(calls->recorded.empty());
}

// A settings save replaces the schedule under its lock: while the start-up
// catch-up run is under way that lock is free, so the save does not wait for
// the run, and the run then ends as it would have.
TEST_F(DreamSchedulerTest, ASettingsSaveDuringTheStartUpCatchUpDoesNotWaitForTheRun) {
  std::promise<void> release;
  FakeClock clock(at("2026-01-15T09:00:00Z"));
  auto started = start(
      "0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt, release.get_future().share()),
      DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), at("2026-01-14T03:00:05Z"), DreamLastResult::succeeded()},
      at("2026-01-15T09:00:00Z"), clock);
  for (;;) {
    std::lock_guard lock(calls->mutex);
    if (calls->runs == 1) break;
  }
  ASSERT_TRUE(started.execution_state.snapshot()->running);
  const auto& live = started.scheduler_state->live();
  // try_lock reports a held lock as a failed expectation instead of blocking. It must be unlocked
  // again before replace_schedule(), which takes the same lock.
  const bool free_during_run = live->mutex.try_lock();
  if (free_during_run) live->mutex.unlock();
  EXPECT_TRUE(free_during_run) << "the catch-up run holds the schedule's lock";
  // If the run did hold the lock, replacing the schedule would wait for a run that is itself
  // waiting for release below, and the test would hang.
  if (free_during_run) {
    ASSERT_TRUE(started.scheduler_state->replace_schedule(schedule("30 4 * * *")).has_value());
  }
  release.set_value();
  // The loop's first check comes after the catch-up. The new schedule, 04:30, does not match
  // 09:00, so the count stays at one.
  clock.wait_for_reads(1);
  started.scheduler_state->stop_worker();
  EXPECT_EQ(started.execution_state.snapshot()->last_result, DreamLastResult::succeeded());
  EXPECT_EQ(calls->runs, 1);
}

TEST_F(DreamSchedulerTest, StopWakesAWaitingThread) {
  FakeClock clock(at("2026-01-15T09:00:00Z"));
  auto started = start("0 3 * * *", std::make_unique<FakeExecutor>(calls, std::nullopt),
                       DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), {}, {}}, std::nullopt, clock, false,
                       std::chrono::hours(24 * 365));
  clock.wait_for_reads(1);
  started.scheduler_state.reset();  // joins; would hang for a year without the wake-up
  EXPECT_EQ(calls->runs, 0);
}

// What a closing dream pass saw, kept apart from the pass: the scheduler's
// thread owns the pass and destroys it when it ends.
struct ClosingDreamSteps {
  // A promise can be set once, so one instance of this struct serves a single pass.
  std::promise<void> started;
  std::mutex mutex;
  std::vector<std::string> steps;
};

// A dream pass whose first step lasts until the program is asked to close;
// the steps after it only note that they ran.
class ClosingDream final : public DreamExecutor,
                           DreamCoreReevaluationPort,
                           DreamConversationIngestPort,
                           DreamWatchedFileReconciliationPort,
                           PendingExtractionStep,
                           DreamKnowledgeMaintenancePort {
 public:
  explicit ClosingDream(std::shared_ptr<ClosingDreamSteps> seen) : seen_(std::move(seen)) {}

  Result<void> execute() override {
    // The ports are private bases, so *this converts to them only inside the class. That is why
    // the pass is started from here and not by the test.
    QV_TRY(run_dream(at("2026-01-15T09:00:00Z"), DreamPorts{*this, *this, *this, *this, *this}));
    return {};
  }
  Result<DreamCoreReevaluation> reevaluate_core(Timestamp) override {
    note("core");
    std::mutex wait_mutex;
    std::condition_variable closing;
    bool stop_requested = false;
    // If the stop was already requested, the constructor runs the callback at once on this thread.
    // The callback locks wait_mutex, so the lock below must be taken after this line or the thread
    // would deadlock on itself. Being declared after the mutex, the condition and the flag, the
    // callback is also unregistered before they are destroyed.
    const std::stop_callback wake(shared::background_stop_token(), [&] {
      std::lock_guard lock(wait_mutex);
      stop_requested = true;
      closing.notify_all();
    });
    seen_->started.set_value();
    std::unique_lock lock(wait_mutex);
    closing.wait(lock, [&] { return stop_requested; });
    // The step reports success although it was told to stop, so the failure the test expects has
    // to come from the check between steps in run_dream.
    return DreamCoreReevaluation{};
  }
  Result<DreamConversationIncrementalIngest> run_incremental_ingest(Timestamp) override {
    note("conversations");
    return DreamConversationIncrementalIngest{};
  }
  Result<DreamWatchedFileReconciliation> reconcile_watched_files(Timestamp) override {
    note("watched");
    return DreamWatchedFileReconciliation{};
  }
  Result<PendingExtractionStepOutcome> process_pending_sources(Timestamp) override {
    note("pending");
    return PendingExtractionStepOutcome{};
  }
  Result<DreamKnowledgeMaintenance> run_knowledge_maintenance(Timestamp) override {
    note("maintenance");
    return DreamKnowledgeMaintenance{};
  }

 private:
  void note(const char* step) {
    std::lock_guard lock(seen_->mutex);
    seen_->steps.emplace_back(step);
  }
  std::shared_ptr<ClosingDreamSteps> seen_;
};

// Closing the window asks every background thread to stop and waits for them:
// the dream thread among them, which ends its pass at the next step boundary.
// The stop is for the whole process, so it runs in a child of its own.
TEST_F(DreamSchedulerTest, ClosingTheProgramEndsARunningDreamAtAStepBoundaryAndWaitsForIt) {
  // The child leaves through _exit on both paths: returning would run the rest of the test program
  // a second time, and a normal exit would run the handlers copied from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto seen = std::make_shared<ClosingDreamSteps>();
    auto dream = std::make_unique<ClosingDream>(seen);
    auto started_pass = seen->started.get_future();
    FakeClock clock(at("2026-01-15T09:00:00Z"));
    auto started = start("0 3 * * *", std::move(dream),
                         DreamScheduledAttemptState{at("2026-01-01T00:00:00Z"), at("2026-01-14T03:00:05Z"),
                                                    DreamLastResult::succeeded()},
                         at("2026-01-15T09:00:00Z"), clock);
    // Waiting here makes the stop arrive in the middle of the first step and not before the pass
    // has begun.
    started_pass.wait();
    const bool all_ended = shared::stop_background_threads(std::chrono::seconds(30));
    const auto snapshot = started.execution_state.snapshot().value();
    std::vector<std::string> steps;
    {
      std::lock_guard lock(seen->mutex);
      steps = seen->steps;
    }
    // Just `core` in the list means that none of the four later steps was entered after the stop.
    const bool stopped_at_boundary =
        steps == std::vector<std::string>{"core"} && !snapshot.running &&
        snapshot.last_result == DreamLastResult::failed("infrastructure error: dream stopped: the program is closing");
    if (!all_ended || !stopped_at_boundary) {
      // Test failures noted in the child would not reach the parent, so the details go to stderr
      // and the verdict travels as the exit status.
      std::fprintf(stderr, "all ended %d, steps %zu, running %d\n", all_ended, steps.size(), snapshot.running);
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must fail on
  // WIFEXITED first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(ExecutionMinuteTest, TakesTheUtcMinute) {
  // 23:59 at +02:00 is 21:59 UTC on the same day. 2024 is a leap year, so December 31 is day 366,
  // and the seconds are dropped.
  const auto minute = ExecutionMinute::from_timestamp(at("2024-12-31T23:59:59.999+02:00")).value();
  EXPECT_EQ(minute, (ExecutionMinute{2024, 366, 21, 59}));
}

}  // namespace
}  // namespace qv::dream
