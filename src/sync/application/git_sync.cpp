#include "sync/application/git_sync.hpp"

#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "shared/infrastructure/sqlite.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::sync {

namespace fs = std::filesystem;
using shared::DomainError;
using shared::Result;

namespace {

constexpr std::string_view kRemoteRequired = "git_sync.remote_url is required when git sync is enabled";
constexpr std::size_t kMaxStoredErrorBytes = 500;
constexpr std::string_view kCommitAuthorName = "user.name=Quorvellin";
// A fixed local address: commits need one, and no real mailbox belongs to them.
constexpr std::string_view kCommitAuthorEmail = "user.email=quorvellin@localhost";
constexpr std::string_view kCommitMessage = "chore: sync Quorvellin data";

DomainError infrastructure(std::string message) { return DomainError::infrastructure(std::move(message)); }

std::string now_text() { return shared::Timestamp::now().to_json_string(); }

std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const auto& argument : arguments) {
    if (!joined.empty()) joined += ' ';
    joined += argument;
  }
  return joined;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// The first bytes of an error text, cut before a character that would not fit.
std::string stored_error_text(const DomainError& error) {
  std::string text = mask_url_passwords(error.display());
  if (text.size() <= kMaxStoredErrorBytes) return text;
  std::size_t cut = kMaxStoredErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return shared::to_valid_utf8_lossy(text) + "...";
}

// ---- Status file ----

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::expected<GitSyncStatusSnapshot, std::string> status_from_json(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected("the status is not a JSON object");
  GitSyncStatusSnapshot status;
  const auto required_bool = [&](const char* key, bool& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end()) return fmt::format("missing field `{}`", key);
    if (!found->is_boolean()) return fmt::format("`{}` must be a boolean", key);
    into = found->get<bool>();
    return std::nullopt;
  };
  const auto optional_text = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return fmt::format("`{}` must be a string or null", key);
    into = found->get<std::string>();
    return std::nullopt;
  };
  for (const auto& [key, into] : {std::pair{"enabled", &status.enabled}, std::pair{"running", &status.running},
                                  std::pair{"pending", &status.pending}}) {
    if (auto problem = required_bool(key, *into)) return std::unexpected(std::move(*problem));
  }
  const auto branch = document.find("branch");
  if (branch == document.end()) return std::unexpected("missing field `branch`");
  if (!branch->is_string()) return std::unexpected("`branch` must be a string");
  status.branch = branch->get<std::string>();
  for (const auto& [key, into] : {std::pair{"remoteUrl", &status.remote_url},
                                  std::pair{"lastSuccessAt", &status.last_success_at},
                                  std::pair{"lastAttemptAt", &status.last_attempt_at},
                                  std::pair{"lastError", &status.last_error},
                                  std::pair{"lastCommitHash", &status.last_commit_hash}}) {
    if (auto problem = optional_text(key, *into)) return std::unexpected(std::move(*problem));
  }
  std::optional<std::string> trigger;
  if (auto problem = optional_text("lastTrigger", trigger)) return std::unexpected(std::move(*problem));
  if (trigger) {
    status.last_trigger = parse_git_sync_trigger(*trigger);
    if (!status.last_trigger) {
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected one of `dream-completed`, `save-idle`, `manual`", *trigger));
    }
  }
  return status;
}

// ---- Git commands ----

// Starts git in the workspace root and waits for it, capturing both outputs.
shared::ProcessResult<shared::ChildProcessOutput> execute_git(const GitWorkTree& tree,
                                                              const std::vector<std::string>& arguments) {
  auto command = tree.prepare_git(arguments);
  if (!command) return std::unexpected(std::move(command).error());
  command->working_directory = tree.root;
  // Nobody is there to answer a password prompt: git fails instead of
  // waiting on a terminal while the workspace lock is held.
  command->environment_overrides.emplace_back("GIT_TERMINAL_PROMPT", "0");
  command->standard_input.reset();
  command->timeout.reset();
  auto output = shared::run_child_process(*command);
  if (!output) return output;
  output->standard_output = shared::to_valid_utf8_lossy(output->standard_output);
  output->standard_error = shared::to_valid_utf8_lossy(output->standard_error);
  return output;
}

std::string trimmed(std::string_view text) { return std::string(shared::trim_white_space(text)); }

// The ahead count as an unsigned 32-bit number; a leading "+" is taken.
std::expected<std::uint32_t, std::string> parse_ahead_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

Result<void> push_branch(const GitWorkTree& tree, const std::string& branch) {
  QV_TRY(run_git(tree, {"push", "-u", "origin", branch}));
  return {};
}

}  // namespace

std::string_view git_sync_trigger_text(GitSyncTrigger trigger) {
  switch (trigger) {
    case GitSyncTrigger::DreamCompleted:
      return "dream-completed";
    case GitSyncTrigger::SaveIdle:
      return "save-idle";
    case GitSyncTrigger::Manual:
      return "manual";
  }
  return "manual";
}

std::optional<GitSyncTrigger> parse_git_sync_trigger(std::string_view text) {
  for (const auto trigger : {GitSyncTrigger::DreamCompleted, GitSyncTrigger::SaveIdle, GitSyncTrigger::Manual}) {
    if (git_sync_trigger_text(trigger) == text) return trigger;
  }
  return std::nullopt;
}

fs::path git_sync_status_file(const fs::path& workspace_root) {
  return workspace_root / ".system" / "git-sync-status.json";
}

nlohmann::ordered_json git_sync_status_json(const GitSyncStatusSnapshot& snapshot) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["enabled"] = snapshot.enabled;
  document["running"] = snapshot.running;
  document["pending"] = snapshot.pending;
  document["remoteUrl"] = optional_json(snapshot.remote_url);
  document["branch"] = snapshot.branch;
  document["lastSuccessAt"] = optional_json(snapshot.last_success_at);
  document["lastAttemptAt"] = optional_json(snapshot.last_attempt_at);
  document["lastError"] = optional_json(snapshot.last_error);
  document["lastTrigger"] = snapshot.last_trigger ? nlohmann::ordered_json(git_sync_trigger_text(*snapshot.last_trigger))
                                                  : nlohmann::ordered_json(nullptr);
  document["lastCommitHash"] = optional_json(snapshot.last_commit_hash);
  return document;
}

std::string git_sync_status_text(const GitSyncStatusSnapshot& snapshot) { return git_sync_status_json(snapshot).dump(2); }

Result<GitSyncStatusSnapshot> read_git_sync_status(const fs::path& workspace_root) {
  const auto path = git_sync_status_file(workspace_root);
  auto bytes = shared::read_file_bytes(path);
  if (!bytes) {
    return std::unexpected(infrastructure(
        fmt::format("failed to read git sync status {}: {}", path.string(), shared::system_error_text(bytes.error()))));
  }
  auto document = shared::parse_json(*bytes);
  auto status = document ? status_from_json(*document) : std::unexpected(std::move(document).error());
  if (!status) {
    return std::unexpected(
        infrastructure(fmt::format("failed to parse git sync status {}: {}", path.string(), status.error())));
  }
  return std::move(*status);
}

Result<void> persist_status(const fs::path& workspace_root, const GitSyncStatusSnapshot& snapshot) {
  const auto path = git_sync_status_file(workspace_root);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(infrastructure(fmt::format("failed to create git sync status directory {}: {}",
                                                      path.parent_path().string(), shared::system_error_text(error))));
  }
  std::string text;
  try {
    text = git_sync_status_text(snapshot);
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(infrastructure(fmt::format("failed to serialize git sync status: {}", failure.what())));
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(
        infrastructure(fmt::format("failed to write git sync status {}: {}", path.string(), shared::system_error_text(errno))));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(infrastructure(fmt::format("failed to write git sync status {}: {}", path.string(),
                                                      shared::system_error_text(written ? errno : write_errno))));
  }
  return {};
}

std::string mask_url_passwords(std::string_view text) {
  constexpr std::string_view kAuthorityEnd = "/?#'\"`<>() \t\r\n";
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const auto scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t begin = scheme_end + 3;
    std::size_t end = text.find_first_of(kAuthorityEnd, begin);
    if (end == std::string_view::npos) end = text.size();
    const auto authority = text.substr(begin, end - begin);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const auto colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.append(text.substr(copied, begin + colon + 1 - copied));
        out += "***";
        copied = begin + at;
      }
    }
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

// ---- One sync run ----

fs::path git_sync_snapshot_file(const fs::path& workspace_root) {
  return workspace_root / ".system" / "git-sync" / "quorvellin.db";
}

Result<void> prepare_sqlite_snapshot(const fs::path& workspace_root) {
  const auto database = workspace_root / ".system" / "quorvellin.db";
  if (!path_exists(database)) return {};
  const auto snapshot = git_sync_snapshot_file(workspace_root);
  std::error_code error;
  fs::create_directories(snapshot.parent_path(), error);
  if (error) {
    return std::unexpected(infrastructure(fmt::format("failed to create git sync snapshot directory {}: {}",
                                                      snapshot.parent_path().string(), shared::system_error_text(error))));
  }
  if (path_exists(snapshot)) {
    fs::remove(snapshot, error);
    if (error) {
      return std::unexpected(infrastructure(fmt::format("failed to replace sqlite git sync snapshot {}: {}",
                                                        snapshot.string(), shared::system_error_text(error))));
    }
  }
  namespace sqlite = shared::sqlite;
  auto connection = QV_TRY(sqlite::with_context(sqlite::Connection::open(database, sqlite::Connection::default_open_flags()),
                                                "failed to open sqlite database for git sync snapshot {}", database.string()));
  QV_TRY(sqlite::with_context(connection.set_busy_timeout(5000), "failed to configure sqlite git sync snapshot timeout"));
  auto vacuum = [&]() -> sqlite::SqlResult<void> {
    auto statement = connection.prepare("VACUUM INTO ?1");
    if (!statement) return std::unexpected(std::move(statement).error());
    if (auto bound = statement->bind(1, snapshot.string()); !bound) return bound;
    if (auto done = statement->execute(); !done) return std::unexpected(std::move(done).error());
    return {};
  };
  QV_TRY(sqlite::with_context(vacuum(), "failed to create sqlite git sync snapshot {}", snapshot.string()));
  return {};
}

Result<std::string> run_git(const GitWorkTree& tree, const std::vector<std::string>& arguments) {
  auto output = execute_git(tree, arguments);
  if (!output) {
    return std::unexpected(
        infrastructure(fmt::format("failed to execute git {}: {}", join_arguments(arguments), output.error().message)));
  }
  if (output->exit_code != 0) return std::unexpected(git_command_error(tree.root, arguments, *output));
  return std::move(output->standard_output);
}

DomainError git_command_error(const fs::path& workspace_root, const std::vector<std::string>& arguments,
                              const shared::ChildProcessOutput& output) {
  std::string detail = trimmed(output.standard_error);
  if (detail.empty()) detail = trimmed(output.standard_output);
  if (detail.empty()) detail = "no command output";
  return infrastructure(fmt::format("git {} failed in {}: {}", join_arguments(arguments), workspace_root.string(),
                                    mask_url_passwords(detail)));
}

Result<void> ensure_git_repository(const GitWorkTree& tree, const GitSyncSection& settings,
                                   std::string_view remote_url) {
  std::error_code error;
  const bool repository = fs::exists(fs::symlink_status(tree.root / ".git", error));
  if (!repository) QV_TRY(run_git(tree, {"init"}));
  QV_TRY(run_git(tree, {"checkout", "-B", settings.branch}));
  auto origin = run_git(tree, {"remote", "get-url", "origin"});
  if (!origin) {
    QV_TRY(run_git(tree, {"remote", "add", "origin", std::string(remote_url)}));
    return {};
  }
  const auto reported = trimmed(*origin);
  if (reported != remote_url) {
    // The remote is the user's to change; a password git holds for it stays out of the message.
    return std::unexpected(DomainError::validation(fmt::format("git remote origin is `{}`, but settings specify `{}`",
                                                               mask_url_passwords(reported),
                                                               mask_url_passwords(remote_url))));
  }
  return {};
}

Result<void> stage_git_sync_targets(const GitWorkTree& tree) {
  std::vector<std::string> arguments{"add", "notes", "wiki", ".system/config.yaml", "SCHEMA.md"};
  if (path_exists(tree.root / "config.yaml")) arguments.emplace_back("config.yaml");
  if (path_exists(tree.root / "schema.md")) arguments.emplace_back("schema.md");
  if (path_exists(git_sync_snapshot_file(tree.root))) arguments.emplace_back(".system/git-sync/quorvellin.db");
  QV_TRY(run_git(tree, arguments));
  return {};
}

Result<bool> git_diff_cached_is_empty(const GitWorkTree& tree) {
  auto output = execute_git(tree, {"diff", "--cached", "--quiet", "--exit-code"});
  if (!output) return std::unexpected(infrastructure(fmt::format("failed to execute git diff: {}", output.error().message)));
  if (output->exit_code == 0) return true;
  if (output->exit_code == 1) return false;
  return std::unexpected(git_command_error(tree.root, {"diff", "--cached", "--quiet"}, *output));
}

Result<std::optional<std::string>> head_commit_hash(const GitWorkTree& tree) {
  const std::vector<std::string> arguments{"rev-parse", "--verify", "HEAD"};
  auto output = execute_git(tree, arguments);
  if (!output) {
    return std::unexpected(infrastructure(fmt::format("failed to execute git rev-parse HEAD: {}", output.error().message)));
  }
  if (output->exit_code == 0) return trimmed(output->standard_output);
  const auto& error = output->standard_error;
  if (error.find("Needed a single revision") != std::string::npos || error.find("unknown revision") != std::string::npos) {
    return std::nullopt;
  }
  return std::unexpected(git_command_error(tree.root, arguments, *output));
}

Result<bool> local_branch_needs_push(const GitWorkTree& tree) {
  if (!QV_TRY(head_commit_hash(tree))) return false;
  auto upstream = execute_git(tree, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  if (!upstream) {
    return std::unexpected(infrastructure(fmt::format("failed to execute git rev-parse: {}", upstream.error().message)));
  }
  if (upstream->exit_code != 0) return true;
  const auto count_text = QV_TRY(run_git(tree, {"rev-list", "--count", "@{u}..HEAD"}));
  const auto count = parse_ahead_count(trimmed(count_text));
  if (!count) return std::unexpected(infrastructure(fmt::format("failed to parse git ahead count: {}", count.error())));
  return *count > 0;
}

Result<GitSyncRunOutcome> run_git_sync(const GitWorkTree& tree, const GitSyncSection& settings,
                                       std::string_view remote_url) {
  return shared::with_workspace_mutation_lock([&]() -> Result<GitSyncRunOutcome> {
    QV_TRY(prepare_sqlite_snapshot(tree.root));
    QV_TRY(ensure_git_repository(tree, settings, remote_url));
    QV_TRY(stage_git_sync_targets(tree));
    if (QV_TRY(git_diff_cached_is_empty(tree))) {
      if (!QV_TRY(local_branch_needs_push(tree))) return GitSyncUpToDate{};
      QV_TRY(push_branch(tree, settings.branch));
      auto head = QV_TRY(head_commit_hash(tree));
      return GitSyncPushed{head ? std::move(*head) : std::string("HEAD")};
    }
    QV_TRY(run_git(tree, {"-c", std::string(kCommitAuthorName), "-c", std::string(kCommitAuthorEmail), "commit", "-m",
                          std::string(kCommitMessage)}));
    auto hash = trimmed(QV_TRY(run_git(tree, {"rev-parse", "HEAD"})));
    QV_TRY(push_branch(tree, settings.branch));
    return GitSyncPushed{std::move(hash)};
  });
}

// ---- The runtime state ----

struct GitSyncRuntimeState::Shared {
  explicit Shared(GitSyncPorts p) : ports(std::move(p)) {}

  const GitSyncPorts ports;
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_commit_hash;
  std::uint64_t save_idle_generation = 0;
  bool running = false;
  std::optional<GitSyncTrigger> pending_trigger;
  std::optional<GitSyncTrigger> last_trigger;
};

GitSyncRuntimeState::GitSyncRuntimeState(fs::path workspace_root, GitSyncPorts ports)
    : workspace_root_(std::move(workspace_root)) {
  if (!ports.wait_idle_delay) {
    ports.wait_idle_delay = [](std::chrono::minutes delay) { std::this_thread::sleep_for(delay); };
  }
  shared_ = std::make_shared<Shared>(std::move(ports));
  // A missing or unreadable status file only means no history; it is replaced at the next write.
  auto stored = read_git_sync_status(workspace_root_);
  if (!stored) return;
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
      std::lock_guard lock(shared_->mutex);
      shared_->pending_trigger.reset();
      shared_->last_error.reset();
    }
    GitSyncStatusSnapshot blank;
    blank.remote_url = section.remote_url ? std::optional(mask_url_passwords(*section.remote_url)) : std::nullopt;
    blank.branch = section.branch;
    return persist_status(workspace_root_, blank);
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

void GitSyncRuntimeState::schedule_save_idle(std::uint32_t idle_delay_minutes) const {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->save_idle_generation < std::numeric_limits<std::uint64_t>::max()) ++shared_->save_idle_generation;
    generation = shared_->save_idle_generation;
    shared_->pending_trigger = GitSyncTrigger::SaveIdle;
  }
  try {
    shared::spawn_detached("git-sync-idle", [state = *this, idle_delay_minutes, generation] {
      state.run_idle_timer(idle_delay_minutes, generation);
    });
  } catch (const std::system_error& failure) {
    // Without a timer the save is still committed by the next run of any trigger.
    std::fprintf(stderr, "[git-sync] failed to start idle timer: %s\n", failure.what());
  }
}

void GitSyncRuntimeState::run_idle_timer(std::uint32_t idle_delay_minutes, std::uint64_t generation) const {
  shared_->ports.wait_idle_delay(std::chrono::minutes(idle_delay_minutes));
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->save_idle_generation != generation) return;
  }
  (void)enqueue_now(GitSyncTrigger::SaveIdle);
}

Result<void> GitSyncRuntimeState::enqueue_now(GitSyncTrigger trigger) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running) {
      shared_->pending_trigger = trigger;
      return {};
    }
    shared_->running = true;
    shared_->pending_trigger.reset();
    shared_->last_attempt_at = now_text();
    shared_->last_trigger = trigger;
  }
  // Without a worker the running mark is undone, so that later triggers still start runs.
  const auto undo_running = [this] {
    std::lock_guard lock(shared_->mutex);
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
    return std::unexpected(infrastructure(fmt::format("failed to start git sync worker: {}", failure.what())));
  }
  return {};
}

void GitSyncRuntimeState::run_worker(GitSyncRuntimeState state, GitSyncTrigger first) {
  auto& shared = *state.shared_;
  const GitWorkTree tree{state.workspace_root_, shared.ports.prepare_git};
  std::optional<GitSyncTrigger> trigger = first;
  while (trigger) {
    // The settings are read again for every run, so a change made between runs counts.
    auto outcome = [&]() -> Result<std::optional<GitSyncRunOutcome>> {
      const auto& settings = *shared.ports.settings;
      const auto section = QV_TRY(settings.validate(QV_TRY(settings.load())));
      const bool wanted = section.enabled && (*trigger == GitSyncTrigger::Manual ||
                                              (*trigger == GitSyncTrigger::DreamCompleted && section.auto_push_on_dream) ||
                                              (*trigger == GitSyncTrigger::SaveIdle && section.auto_push_on_save_idle));
      if (!wanted) return std::nullopt;
      if (!section.remote_url) return std::unexpected(DomainError::validation(std::string(kRemoteRequired)));
      return QV_TRY(run_git_sync(tree, section, *section.remote_url));
    }();
    {
      std::lock_guard lock(shared.mutex);
      if (!outcome) {
        shared.last_error = stored_error_text(outcome.error());
      } else {
        shared.last_error.reset();
        if (*outcome) {
          shared.last_success_at = now_text();
          if (const auto* pushed = std::get_if<GitSyncPushed>(&**outcome)) shared.last_commit_hash = pushed->commit_hash;
        }
      }
      trigger = std::exchange(shared.pending_trigger, std::nullopt);
      if (!trigger) {
        shared.running = false;
      } else {
        shared.last_attempt_at = now_text();
        shared.last_trigger = trigger;
      }
    }
    // The status file is a display cache: a failed write here loses nothing the next write does not restore.
    (void)state.persist_current_status();
  }
}

Result<void> GitSyncRuntimeState::persist_current_status() const {
  return persist_status(workspace_root_, QV_TRY(snapshot()));
}

Result<GitSyncStatusSnapshot> GitSyncRuntimeState::snapshot() const {
  const auto section = QV_TRY(shared_->ports.settings->load());
  GitSyncStatusSnapshot status;
  status.enabled = section.enabled;
  status.remote_url = section.remote_url ? std::optional(mask_url_passwords(*section.remote_url)) : std::nullopt;
  status.branch = section.branch;
  std::lock_guard lock(shared_->mutex);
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
