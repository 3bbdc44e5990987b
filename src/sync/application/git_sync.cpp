#include "sync/application/git_sync.hpp"

#include <chrono>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/git_remote_address.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/infrastructure/background_thread.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

constexpr std::string_view kRemoteRequired = "git_sync.remote_url is required when git sync is enabled";
constexpr std::size_t kMaxStoredErrorBytes = 500;

std::string now_text(const shared::Clock& clock) {
  return clock.now().to_json_string();
}

// The ports as the state keeps them: the system clock where none was given.
GitSyncRuntimePorts with_clock(GitSyncRuntimePorts ports) {
  // Not owned: the system clock lives as long as the process.
  if (!ports.clock)
    ports.clock = std::shared_ptr<const shared::Clock>(std::shared_ptr<void>(), &shared::system_clock());
  return ports;
}

// The first bytes of an error text, cut before a character that would not fit.
std::string stored_error_text(const DomainError& error) {
  std::string text = shared::mask_url_credentials(error.display());
  if (text.size() <= kMaxStoredErrorBytes) return text;
  std::size_t cut = kMaxStoredErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return shared::to_valid_utf8_lossy(text) + "...";
}

}  // namespace

Result<GitSyncRunOutcome> run_git_sync(const GitSyncRepository& repository, const GitSyncDatabaseSnapshot& database,
                                       const GitSyncSection& settings, std::string_view remote_url) {
  // The local steps under the workspace lock; the push, which waits on the
  // network, without it, so saves go on meanwhile. Only the one git sync
  // worker pushes, and the push reads nothing the program writes.
  struct ToPush {
    std::string commit_hash;
  };
  // The settings refuse such an address on save; one written into the file by
  // hand must not reach git either (an option, or an ssh host that is one).
  if (auto refusal = shared::git_remote_address_refusal(remote_url)) {
    return std::unexpected(DomainError::validation("git_sync.remote_url " + *refusal));
  }
  auto local = shared::with_workspace_mutation_lock([&]() -> Result<std::optional<ToPush>> {
    QV_TRY(database.refresh());
    QV_TRY(repository.ensure_repository(settings, remote_url));
    QV_TRY(repository.ensure_branch_not_behind(settings));
    QV_TRY(repository.stage_targets());
    if (QV_TRY(repository.staged_changes_empty())) {
      if (!QV_TRY(repository.needs_push())) return std::nullopt;
      auto head = QV_TRY(repository.head_commit_hash());
      return ToPush{head ? std::move(*head) : std::string("HEAD")};
    }
    return ToPush{QV_TRY(repository.commit())};
  });
  if (!local) return std::unexpected(std::move(local).error());
  if (!*local) return GitSyncUpToDate{};
  QV_TRY(repository.push(settings.branch));
  return GitSyncPushed{std::move((*local)->commit_hash)};
}

// ---- The runtime state ----

struct GitSyncRuntimeState::Shared {
  explicit Shared(GitSyncRuntimePorts p) : ports(with_clock(std::move(p))), clock(*ports.clock) {}

  const GitSyncRuntimePorts ports;
  const shared::Clock& clock;
  shared::Mutex mutex;
  std::optional<std::string> last_success_at GUARDED_BY(mutex);
  std::optional<std::string> last_attempt_at GUARDED_BY(mutex);
  std::optional<std::string> last_error GUARDED_BY(mutex);
  std::optional<std::string> last_commit_hash GUARDED_BY(mutex);
  // The one idle timer: when the last save's delay ends, and whether its thread runs.
  std::optional<shared::Clock::SteadyTime> idle_due GUARDED_BY(mutex);
  bool idle_timer_running GUARDED_BY(mutex) = false;
  bool idle_timer_stopped GUARDED_BY(mutex) = false;
  // Ends the timer's current wait early: a later save moved the due time, the
  // timer was stopped, or the process exits. A fresh one follows each request.
  std::stop_source idle_wake GUARDED_BY(mutex);

  void wake_idle_timer() REQUIRES(mutex) {
    idle_wake.request_stop();
    idle_wake = std::stop_source();
  }
  bool running GUARDED_BY(mutex) = false;
  std::optional<GitSyncTrigger> pending_trigger GUARDED_BY(mutex);
  std::optional<GitSyncTrigger> last_trigger GUARDED_BY(mutex);
};

GitSyncRuntimeState::GitSyncRuntimeState(fs::path workspace_root, GitSyncRuntimePorts ports)
    : workspace_root_(std::move(workspace_root)) {
  shared_ = std::make_shared<Shared>(std::move(ports));
  // A missing or unreadable status only means no history; it is replaced at the next write.
  auto stored = shared_->ports.status->read();
  if (!stored) return;
  const shared::MutexLock lock(shared_->mutex);
  shared_->last_success_at = std::move(stored->last_success_at);
  shared_->last_attempt_at = std::move(stored->last_attempt_at);
  shared_->last_error = std::move(stored->last_error);
  shared_->last_commit_hash = std::move(stored->last_commit_hash);
  shared_->last_trigger = stored->last_trigger;
}

Result<void> GitSyncRuntimeState::trigger(GitSyncTrigger trigger) const {
  const auto& settings = *shared_->ports.settings;
  // Validation comes before the enabled test, so a broken section fails every trigger.
  const auto section = QV_TRY(settings.validate(QV_TRY(settings.load())));
  if (!section.enabled) {
    {
      const shared::MutexLock lock(shared_->mutex);
      shared_->pending_trigger.reset();
      shared_->last_error.reset();
    }
    GitSyncStatusSnapshot blank;
    blank.remote_url =
        section.remote_url ? std::optional(shared::mask_url_credentials(*section.remote_url)) : std::nullopt;
    blank.branch = section.branch;
    return shared_->ports.status->write(blank);
  }
  switch (trigger) {
    case GitSyncTrigger::DreamCompleted:
      if (section.auto_push_on_dream) return enqueue_now(trigger);
      return {};
    case GitSyncTrigger::SaveIdle:
      if (section.auto_push_on_save_idle) schedule_save_idle(section.idle_delay_minutes);
      return {};
    case GitSyncTrigger::Manual:
      return enqueue_now(trigger);
  }
  return {};
}

void GitSyncRuntimeState::stop_idle_timer() const {
  {
    const shared::MutexLock lock(shared_->mutex);
    shared_->idle_timer_stopped = true;
    shared_->wake_idle_timer();
  }
}

void GitSyncRuntimeState::schedule_save_idle(std::uint32_t idle_delay_minutes) const {
  bool start_timer = false;
  {
    const shared::MutexLock lock(shared_->mutex);
    if (shared_->idle_timer_stopped) {
      shared_->pending_trigger = GitSyncTrigger::SaveIdle;
      return;
    }
    shared_->pending_trigger = GitSyncTrigger::SaveIdle;
    // A later save moves the one timer forward instead of starting another.
    shared_->idle_due = shared_->clock.steady_now() + std::chrono::minutes(idle_delay_minutes);
    start_timer = !shared_->idle_timer_running;
    shared_->idle_timer_running = true;
    if (!start_timer) shared_->wake_idle_timer();
  }
  if (!start_timer) return;
  try {
    shared::spawn_detached("git-sync-idle", [state = *this] { state.run_idle_timer(); });
  } catch (const std::system_error& failure) {
    {
      const shared::MutexLock lock(shared_->mutex);
      shared_->idle_timer_running = false;
    }
    // Without a timer the save is still committed by the next run of any trigger.
    shared::report("[git-sync] failed to start idle timer: {}", failure.what());
  }
}

void GitSyncRuntimeState::run_idle_timer() const {
  auto& shared = *shared_;
  // At exit the wait ends at once and no run is started.
  const auto stop = shared::background_stop_token();
  const std::stop_callback exiting(stop, [&shared] {
    const shared::MutexLock lock(shared.mutex);
    shared.wake_idle_timer();
  });
  shared::MutexLock lock(shared.mutex);
  for (;;) {
    if (!shared.idle_due || stop.stop_requested() || shared.idle_timer_stopped) break;
    // Read afresh after every wait: a save during it moved the due time on.
    const auto due = *shared.idle_due;
    if (shared.clock.steady_now() < due) {
      // Taken under the lock, so a wake requested once it is released ends this wait.
      const auto wake = shared.idle_wake.get_token();
      lock.unlock();
      shared.clock.sleep_until(due, wake);
      lock.lock();
      continue;
    }
    shared.idle_due.reset();
    shared.idle_timer_running = false;
    lock.unlock();
    // A run that cannot start has undone its running mark, so the next trigger
    // of any kind starts one, and that run commits this save too.
    (void)enqueue_now(GitSyncTrigger::SaveIdle);
    return;
  }
  shared.idle_timer_running = false;
}

Result<void> GitSyncRuntimeState::enqueue_now(GitSyncTrigger trigger) const {
  {
    const shared::MutexLock lock(shared_->mutex);
    if (shared_->running) {
      shared_->pending_trigger = trigger;
      return {};
    }
    shared_->running = true;
    shared_->pending_trigger.reset();
    shared_->last_attempt_at = now_text(shared_->clock);
    shared_->last_trigger = trigger;
  }
  // Without a worker the running mark is undone, so that later triggers still start runs.
  const auto undo_running = [this] {
    const shared::MutexLock lock(shared_->mutex);
    shared_->running = false;
  };
  auto started = persist_current_status();
  if (!started) {
    undo_running();
    return started;
  }
  try {
    shared::spawn_detached("git-sync", [state = *this, trigger] { run_worker(state, trigger); });
  } catch (const std::system_error& failure) {
    undo_running();
    return shared::broken(fmt::format("failed to start git sync worker: {}", failure.what()));
  }
  return {};
}

void GitSyncRuntimeState::run_worker(GitSyncRuntimeState state, GitSyncTrigger first) {
  auto& shared = *state.shared_;
  std::optional<GitSyncTrigger> trigger = first;
  while (trigger) {
    // The settings are read again for every run, so a change made between runs counts.
    auto outcome = [&]() -> Result<std::optional<GitSyncRunOutcome>> {
      const auto& settings = *shared.ports.settings;
      const auto section = QV_TRY(settings.validate(QV_TRY(settings.load())));
      const bool wanted =
          section.enabled && (*trigger == GitSyncTrigger::Manual ||
                              (*trigger == GitSyncTrigger::DreamCompleted && section.auto_push_on_dream) ||
                              (*trigger == GitSyncTrigger::SaveIdle && section.auto_push_on_save_idle));
      if (!wanted) return std::nullopt;
      if (!section.remote_url) return std::unexpected(DomainError::validation(std::string(kRemoteRequired)));
      return QV_TRY(run_git_sync(*shared.ports.repository, *shared.ports.database, section, *section.remote_url));
    }();
    {
      const shared::MutexLock lock(shared.mutex);
      if (!outcome) {
        shared.last_error = stored_error_text(outcome.error());
      } else {
        shared.last_error.reset();
        if (*outcome) {
          shared.last_success_at = now_text(shared.clock);
          if (const auto* pushed = std::get_if<GitSyncPushed>(&**outcome))
            shared.last_commit_hash = pushed->commit_hash;
        }
      }
      trigger = std::exchange(shared.pending_trigger, std::nullopt);
      // At exit a pending run is left for the next start's first trigger.
      if (shared::background_stop_token().stop_requested()) trigger.reset();
      if (!trigger) {
        shared.running = false;
      } else {
        shared.last_attempt_at = now_text(shared.clock);
        shared.last_trigger = trigger;
      }
    }
    // The status file is a display cache: a failed write here loses nothing the next write does not restore.
    (void)state.persist_current_status();
  }
}

Result<void> GitSyncRuntimeState::persist_current_status() const {
  return shared_->ports.status->write(QV_TRY(snapshot()));
}

Result<GitSyncStatusSnapshot> GitSyncRuntimeState::snapshot() const {
  const auto section = QV_TRY(shared_->ports.settings->load());
  GitSyncStatusSnapshot status;
  status.enabled = section.enabled;
  status.remote_url =
      section.remote_url ? std::optional(shared::mask_url_credentials(*section.remote_url)) : std::nullopt;
  status.branch = section.branch;
  const shared::MutexLock lock(shared_->mutex);
  status.running = shared_->running;
  status.pending = shared_->pending_trigger.has_value();
  status.last_success_at = shared_->last_success_at;
  status.last_attempt_at = shared_->last_attempt_at;
  status.last_error = shared_->last_error;
  status.last_commit_hash = shared_->last_commit_hash;
  status.last_trigger = shared_->last_trigger;
  return status;
}

}  // namespace qv::sync
