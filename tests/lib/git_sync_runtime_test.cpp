/*
 * Exercises the git sync state without the driver, against real git and a local bare remote. A
 * trigger is refused, dropped, started as a background run, or left to an idle timer; the tests
 * follow it through the state's snapshot, the status file and the commands that reached git. The
 * preparer handed to the state records each command before passing it on, and a stepped clock
 * decides when the idle delay is over. Runs happen on other threads, so a test has to wait for a
 * run to settle before it reads the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/sync_wiring.hpp"
#include "settings/domain/settings_model.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "support/git_repository.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "sync/application/git_sync.hpp"
#include "sync/infrastructure/git_sync_adapters.hpp"
#include "sync/infrastructure/git_sync_status_file.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::GitSyncRuntimeState;
using sync::GitSyncStatusSnapshot;
using sync::GitSyncTrigger;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A generous limit for the polls, since runs start real git.
constexpr auto kGitPatience = 60s;

// The real git through the program's own preparer, counted, and held at its
// first start until released when the test asks for that.
struct CountingGit {
  // Guards the fields below, which the test's thread and the threads that run git both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> calls;
  // Has to be set before the first git command is prepared, as later ones are not held. The field
  // after it is true while that first command is blocked.
  bool hold_first = false;
  bool held = false;

  // The returned function keeps its own reference to the counter, so the counter lives as long as
  // any sync state that holds the function.
  static sync::GitCommandPreparer preparer(const std::shared_ptr<CountingGit>& git) {
    return [git, real = lib::sync_wiring::git_command_preparer()](std::vector<std::string> arguments) {
      {
        // Waiting releases the mutex, so the test can read the counts and call release() while a
        // command is held. The inner block ends the lock before the real preparer is called.
        std::unique_lock lock(git->mutex);
        git->calls.push_back(arguments);
        // With hold_first set, the first call gives true and blocks below; a second call has size
        // 2, gives false and passes straight through.
        git->held = git->hold_first && git->calls.size() == 1;
        // Wakes wait_until_held(), which waits on this same condition variable.
        git->changed.notify_all();
        git->changed.wait(lock, [&] { return !git->held; });
      }
      return real(std::move(arguments));
    };
  }
  // Counts whole runs, not commands, as one run starts git several times. The size test comes
  // first so that short commands are never indexed at 5.
  std::size_t runs() {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    // Each run checks once that the repository is the workspace's own.
    for (const auto& call : calls) count += call.size() > 5 && call[5] == "--show-toplevel";
    return count;
  }
  // Counts every command asked for, so zero means that no run got as far as preparing git.
  std::size_t starts() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Gives false if no command was held within 60 seconds, so the caller has to assert the result.
  bool wait_until_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return held; });
  }
  // Changes the flag under the mutex before notifying, so the blocked preparer sees it when it
  // wakes.
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    hold_first = false;
    changed.notify_all();
  }
};

// Gives each test a small workspace, a bare remote and valid settings with a delay of seven
// minutes. Settings, git counter and clock belong to the fixture and are shared by the states that
// make_state() builds, so a change to the settings also reaches a state that already exists.
class GitSyncRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { isolate_git_configuration(); }

  void SetUp() override {
    if (git_executable().empty()) GTEST_SKIP() << "git is not installed";
    write_file(root() / "notes" / "day.md", "# Day\n");
    fs::create_directories(root() / "wiki");
    write_file(root() / ".system" / "config.yaml", "version: 1\n");
    write_file(root() / "SCHEMA.md", "# Schema\n");
    make_bare_repository(remote());
    change_git_settings([&](settings::GitSyncSettings& git) {
      git.enabled = true;
      git.remote_url = remote().string();
      git.idle_delay_minutes = 7;
    });
  }

  fs::path root() const { return dir_ / "workspace"; }
  fs::path remote() const { return dir_ / "remote.git"; }

  // Loads the whole configuration, edits its git section and puts the whole back, so the other
  // settings stay as they were.
  void change_git_settings(const std::function<void(settings::GitSyncSettings&)>& change) {
    auto config = settings_.load().value();
    change(config.git_sync);
    ASSERT_TRUE(settings_.replace(std::move(config)));
  }

  // A second call in the same test acts as a restart: the new state shares only the workspace's
  // files and the fixture's objects with the earlier one.
  GitSyncRuntimeState make_state() {
    sync::GitSyncPorts ports;
    ports.writer = std::make_shared<workspace::StdAtomicFileWriter>();
    ports.settings = std::make_shared<lib::sync_wiring::RuntimeGitSyncSettingsSource>(settings_);
    ports.prepare_git = CountingGit::preparer(git_);
    // The idle timer waits on the stepped clock: the delay has passed when the test advances it.
    ports.clock = clock_;
    return sync::git_sync_runtime_state(root(), std::move(ports));
  }

  GitSyncStatusSnapshot status(const GitSyncRuntimeState& state) { return state.snapshot().value(); }

  // Waits until no run is going on or waiting, and the status file says so.
  void wait_until_settled(const GitSyncRuntimeState& state) {
    // Asks for the file as well as the snapshot, because tests read the file right after this. A
    // status that cannot be read keeps the poll going. A waiting save counts as unsettled, so the
    // clock has to be advanced first.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto now = status(state);
          if (now.running || now.pending) return false;
          auto stored = sync::read_git_sync_status(root());
          return stored && !stored->running;
        },
        kGitPatience));
  }

  TempDir dir_;
  settings::SettingsRuntimeState settings_{settings::PersistedSettingsConfig::default_for("/unused")};
  std::shared_ptr<CountingGit> git_ = std::make_shared<CountingGit>();
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
};

TEST_F(GitSyncRuntime, AManualTriggerRunsInTheBackgroundAndRecordsItsSuccess) {
  auto state = make_state();
  EXPECT_FALSE(fs::exists(sync::git_sync_status_file(root()))) << "making the state writes nothing";
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  EXPECT_TRUE(status(state).running) << "the trigger returns before the run ends";
  wait_until_settled(state);

  const auto done = status(state);
  EXPECT_TRUE(done.enabled);
  EXPECT_EQ(done.remote_url, remote().string());
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_EQ(done.last_trigger, GitSyncTrigger::Manual);
  EXPECT_EQ(done.last_commit_hash, git_text(remote(), {"rev-parse", "refs/heads/main"}));
  // The stepped clock stands still during the run, so the attempt and the success carry the same
  // time.
  EXPECT_EQ(done.last_attempt_at, clock_->now().to_json_string()) << "the times come from the state's clock";
  EXPECT_EQ(done.last_success_at, done.last_attempt_at);
  ASSERT_TRUE(done.last_success_at);
  EXPECT_TRUE(shared::Timestamp::parse_rfc3339(*done.last_success_at));
  EXPECT_TRUE(done.last_success_at->ends_with("Z"));
  EXPECT_EQ(remote_log(remote()).size(), 1u);
  // Compares the whole snapshot with the file, so each field has to survive being written and
  // read.
  EXPECT_EQ(sync::read_git_sync_status(root()).value(), done);

  // The next start takes the history from the file.
  const auto restarted = status(make_state());
  EXPECT_EQ(restarted.last_commit_hash, done.last_commit_hash);
  EXPECT_EQ(restarted.last_success_at, done.last_success_at);
}

TEST_F(GitSyncRuntime, AFailedRunRecordsTheErrorAndKeepsTheLastSuccess) {
  auto state = make_state();
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  wait_until_settled(state);
  const auto succeeded = status(state);

  // With the remote gone the push fails, while the steps before it can still succeed.
  fs::remove_all(remote());
  write_file(root() / "notes" / "later.md", "# Later\n");
  // Moves the clock so that the failed attempt has another time than the earlier success;
  // otherwise the checks below could not tell them apart.
  clock_->advance(1min);
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  wait_until_settled(state);
  const auto failed = status(state);
  ASSERT_TRUE(failed.last_error);
  EXPECT_THAT(*failed.last_error,
              StartsWith("infrastructure error: git push -u -- origin main failed in " + root().string() + ": "));
  // Success time and hash describe the last run that succeeded, so a failure changes the attempt
  // time and the error but not these two.
  EXPECT_EQ(failed.last_success_at, succeeded.last_success_at);
  EXPECT_EQ(failed.last_commit_hash, succeeded.last_commit_hash);
  EXPECT_EQ(failed.last_attempt_at, clock_->now().to_json_string());
  EXPECT_EQ(sync::read_git_sync_status(root())->last_error, failed.last_error);
}

// The threads of this process with the given name.
std::size_t threads_named(const std::string& name) {
  // On Linux each directory under /proc/self/task is one thread and its comm file holds the
  // thread's name. A name is cut to 15 characters there; "git-sync-idle" has 13 and fits. A thread
  // that ends during the loop leaves the text empty and is not counted.
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    count += text == name;
  }
  return count;
}

TEST_F(GitSyncRuntime, SaveTriggersShareOneIdleTimerAndOnlyTheLastOneRuns) {
  auto state = make_state();
  // Timers of other states in this process (the driver tests') are not this
  // one's; a stopped one may still be on its way out, so there are at most this many.
  const auto others = threads_named("git-sync-idle");
  // Three saves in a row, with the clock standing still, must end in one run.
  for (int save = 0; save < 3; ++save) ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  const auto waiting = status(state);
  EXPECT_TRUE(waiting.pending);
  EXPECT_FALSE(waiting.running);
  EXPECT_FALSE(fs::exists(sync::git_sync_status_file(root()))) << "a save trigger writes no status";
  // The timer thread has to be asleep on the clock before the clock is advanced, or its seven
  // minutes could start only after the step.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_LE(threads_named("git-sync-idle"), others + 1) << "later saves move the one timer forward";
  // Checks lengths and not their number, because a later save may or may not wake the timer into a
  // new sleep. Each() also accepts an empty list, but the wait above guarantees one sleep.
  EXPECT_THAT(clock_->sleeps(), Each(std::chrono::nanoseconds(7min)));

  clock_->advance(7min);
  wait_until_settled(state);
  EXPECT_EQ(git_->runs(), 1u);
  const auto done = status(state);
  EXPECT_EQ(done.last_trigger, GitSyncTrigger::SaveIdle);
  EXPECT_EQ(done.last_attempt_at, clock_->now().to_json_string());
  EXPECT_EQ(remote_log(remote()).size(), 1u);
}

TEST_F(GitSyncRuntime, ASaveDuringTheDelayStartsItAgain) {
  auto state = make_state();
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(6min);
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  // The timer is woken and waits the whole delay again from the second save.
  ASSERT_TRUE(wait_until([&] { return clock_->sleeps().size() == 2; }, 60s));
  EXPECT_THAT(clock_->sleeps(), Each(std::chrono::nanoseconds(7min)));

  // Counted from the first save, the second came at minute 6, so its run is due at 6 + 7 = 13. The
  // two steps reach minute 7 and then minute 13, and the attempt time below must be the latter.
  clock_->advance(1min);  // the first save's delay is over, the second's is not
  clock_->advance(6min);
  wait_until_settled(state);
  EXPECT_EQ(git_->runs(), 1u);
  EXPECT_EQ(status(state).last_attempt_at, clock_->now().to_json_string()) << "one delay after the second save";
}

// The driver stops the idle timer when it goes: a test that asked for a sync
// after saves leaves no thread waiting out the delay behind it.
TEST_F(GitSyncRuntime, StoppingTheIdleTimerEndsItsWaitWithoutARun) {
  // No clock is set in these ports, unlike in make_state(), so the timer waits in real time.
  sync::GitSyncPorts ports;
  ports.writer = std::make_shared<workspace::StdAtomicFileWriter>();
  ports.settings = std::make_shared<lib::sync_wiring::RuntimeGitSyncSettingsSource>(settings_);
  ports.prepare_git = CountingGit::preparer(git_);
  const GitSyncRuntimeState state =
      sync::git_sync_runtime_state(root(), std::move(ports));  // the real seven-minute wait
  // Taken before the trigger, so that the timer's thread counts as started since the mark.
  const auto mark = shared::background_thread_mark();
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  // A limit of 0ms asks without waiting; false means that a thread started since the mark is still
  // there.
  EXPECT_FALSE(shared::wait_for_background_threads_since(mark, 0ms)) << "the timer waits";

  state.stop_idle_timer();
  // Thirty seconds is far less than the seven-minute delay, so a true result means that the stop
  // cut the wait short.
  EXPECT_TRUE(shared::wait_for_background_threads_since(mark, 30s));
  // After the stop a save trigger still succeeds, but it starts no thread.
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  EXPECT_TRUE(shared::wait_for_background_threads_since(mark, 0ms)) << "no new timer after the stop";
  EXPECT_EQ(git_->starts(), 0u);
}

TEST_F(GitSyncRuntime, ATriggerDuringARunLeadsToOneMoreRunAfterIt) {
  // Set before the trigger, since the run may prepare its first command at once.
  git_->hold_first = true;
  auto state = make_state();
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  // From here the first run is surely under way, so the next two triggers arrive during it and not
  // after it.
  ASSERT_TRUE(git_->wait_until_held());
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  const auto busy = status(state);
  EXPECT_TRUE(busy.running);
  // Pending is a flag, not a count: two requests set it once, which gives 1 + 1 = 2 runs in the
  // end.
  EXPECT_TRUE(busy.pending);

  git_->release();
  wait_until_settled(state);
  EXPECT_EQ(git_->runs(), 2u) << "requests during a run give one more run";
}

TEST_F(GitSyncRuntime, WhileDisabledATriggerRunsNoGitAndWritesTheBlankStatus) {
  auto state = make_state();
  // Leaves a save waiting while sync is still enabled, so that the manual trigger below has
  // something to drop.
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  ASSERT_TRUE(status(state).pending);
  change_git_settings([](settings::GitSyncSettings& git) { git.enabled = false; });

  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  EXPECT_FALSE(status(state).pending) << "the waiting save run is dropped";
  // Apart from the remote, the file must equal a default-constructed snapshot, so nothing of the
  // dropped save is left in it.
  GitSyncStatusSnapshot blank;
  blank.remote_url = remote().string();
  EXPECT_EQ(sync::read_git_sync_status(root()).value(), blank);
  EXPECT_EQ(git_->starts(), 0u);
  EXPECT_FALSE(fs::exists(root() / ".git"));

  // The timer of the dropped save still wakes; its run finds sync disabled and is skipped.
  clock_->advance(7min);
  // The last trigger turning to SaveIdle is the sign that the timer has woken. Without waiting for
  // it, the final count could be taken before the skipped run took place.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = status(state);
        return now.last_trigger == GitSyncTrigger::SaveIdle && !now.running;
      },
      kGitPatience));
  EXPECT_EQ(git_->starts(), 0u);
}

TEST_F(GitSyncRuntime, AStatusThatCannotBeWrittenStartsNoRunAndLeavesTheStateIdle) {
  const auto other = dir_ / "other";
  // A plain file named ".system" makes it impossible to create the status directory below it.
  write_file(other / ".system", "a file where the status directory belongs");
  sync::GitSyncPorts ports;
  ports.writer = std::make_shared<workspace::StdAtomicFileWriter>();
  ports.settings = std::make_shared<lib::sync_wiring::RuntimeGitSyncSettingsSource>(settings_);
  ports.prepare_git = CountingGit::preparer(git_);
  GitSyncRuntimeState state = sync::git_sync_runtime_state(other, std::move(ports));
  // The second attempt must fail with the same error. Had the first left the state marked as
  // running, the second would only be noted as pending and would succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = state.trigger(GitSyncTrigger::Manual);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("failed to create git sync status directory"));
    EXPECT_FALSE(status(state).running) << "a later trigger must still be able to start a run";
  }
  EXPECT_EQ(git_->starts(), 0u);
}

TEST_F(GitSyncRuntime, AnAutomaticTriggerWhoseAutomaticPushIsOffDoesNothing) {
  // Sync itself stays enabled; only the two automatic pushes are turned off.
  change_git_settings([](settings::GitSyncSettings& git) {
    git.auto_push_on_dream = false;
    git.auto_push_on_save_idle = false;
  });
  auto state = make_state();
  ASSERT_TRUE(state.trigger(GitSyncTrigger::DreamCompleted));
  ASSERT_TRUE(state.trigger(GitSyncTrigger::SaveIdle));
  const auto unchanged = status(state);
  EXPECT_FALSE(unchanged.running || unchanged.pending);
  EXPECT_EQ(unchanged.last_attempt_at, std::nullopt);
  // Unlike a manual trigger while sync is disabled, which writes a blank status, these triggers
  // leave no file at all.
  EXPECT_FALSE(fs::exists(sync::git_sync_status_file(root())));
  EXPECT_EQ(git_->starts(), 0u);
}

TEST_F(GitSyncRuntime, ASectionThatCannotSyncFailsEveryTrigger) {
  // Each case pairs one change to the section with the exact message it must give.
  const std::pair<std::function<void(settings::GitSyncSettings&)>, const char*> cases[] = {
      {[](settings::GitSyncSettings& git) { git.branch = "--upload-pack=touch x"; },
       "git_sync.branch must be a valid git branch name"},
      {[](settings::GitSyncSettings& git) { git.remote_url = "https://hunter2@host/notes.git"; },
       "git_sync.remote_url must not contain credentials"},
      {[](settings::GitSyncSettings& git) { git.idle_delay_minutes = 0; },
       "git_sync.idle_delay_minutes must be between 1 and 500"},
  };
  for (const auto& [change, message] : cases) {
    SCOPED_TRACE(message);
    // Starts from the defaults again, so that one case's bad value does not carry over into the
    // next.
    change_git_settings([&](settings::GitSyncSettings& git) {
      git = settings::GitSyncSettings{};
      change(git);
    });
    auto state = make_state();
    // The save trigger must be refused at once as well, before any idle timer could start.
    for (const auto trigger : {GitSyncTrigger::Manual, GitSyncTrigger::SaveIdle}) {
      auto refused = state.trigger(trigger);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), shared::DomainError::validation(message));
    }
  }
  EXPECT_EQ(git_->starts(), 0u);
}

TEST_F(GitSyncRuntime, AStatusShowsNoPasswordOfTheStoredRemote) {
  // The address is kept in the settings as it stands, and the snapshot shows the masked form.
  change_git_settings([](settings::GitSyncSettings& git) { git.remote_url = "https://hunter2@host/notes.git"; });
  EXPECT_EQ(status(make_state()).remote_url, "https://***@host/notes.git");
}

TEST_F(GitSyncRuntime, ALongErrorIsCutToFiveHundredBytesOfValidText) {
  // "é" is two bytes; the cut falls inside one.
  std::string accented;
  // 300 characters of two bytes make 600 bytes, which is over the limit even before the prefix is
  // added.
  for (int i = 0; i < 300; ++i) accented += "é";
  sync::GitSyncPorts ports;
  ports.writer = std::make_shared<workspace::StdAtomicFileWriter>();
  ports.settings = std::make_shared<lib::sync_wiring::RuntimeGitSyncSettingsSource>(settings_);
  // Fails in place of preparing a command, so git never starts and the error text is known. It
  // refers to the local string, which therefore has to outlive the run.
  ports.prepare_git = [&](std::vector<std::string>) -> shared::ProcessResult<shared::ChildProcessCommand> {
    return std::unexpected(shared::ProcessError{shared::ProcessError::Kind::Other, accented});
  };
  GitSyncRuntimeState state = sync::git_sync_runtime_state(root(), std::move(ports));
  ASSERT_TRUE(state.trigger(GitSyncTrigger::Manual));
  wait_until_settled(state);
  const auto error = status(state).last_error.value();
  EXPECT_THAT(error, StartsWith("infrastructure error: failed to execute git init: éé"));
  EXPECT_TRUE(error.ends_with("..."));
  // The longest result is 500 bytes plus the three dots, 503. Where a cut would split a two-byte
  // character, that character's first byte goes as well, giving 499 + 3 = 502.
  EXPECT_LE(error.size(), 503u);
  EXPECT_GE(error.size(), 502u);
  EXPECT_TRUE(shared::is_valid_utf8(error));
}

TEST_F(GitSyncRuntime, AStartTakesOnlyTheHistoryOfAReadableStatusFile) {
  const auto path = sync::git_sync_status_file(root());
  // Has the form of a file left by a run that was cut short: "running" and "pending" are true, but
  // no run exists after a restart, so both must come back false.
  write_file(path, R"({"enabled":true,"running":true,"pending":true,"remoteUrl":null,"branch":"other",)"
                   R"("lastAttemptAt":"2026-03-01T09:00:00Z","lastTrigger":"manual","lastError":"cut off"})");
  const auto cut_off = status(make_state());
  EXPECT_FALSE(cut_off.running);
  EXPECT_FALSE(cut_off.pending);
  EXPECT_EQ(cut_off.branch, "main") << "branch and remote come from the settings";
  EXPECT_EQ(cut_off.last_attempt_at, "2026-03-01T09:00:00Z");
  EXPECT_EQ(cut_off.last_trigger, GitSyncTrigger::Manual);
  EXPECT_EQ(cut_off.last_error, "cut off");

  // The attempt time is well formed here, yet it must be dropped too: the history is taken as a
  // whole or not at all.
  write_file(path, R"({"enabled":true,"running":false,"pending":false,"branch":"main","lastTrigger":"nightly",)"
                   R"("lastAttemptAt":"2026-03-01T09:00:00Z"})");
  EXPECT_EQ(status(make_state()).last_attempt_at, std::nullopt) << "a file that does not read gives no history";
}

}  // namespace
}  // namespace qv::test
