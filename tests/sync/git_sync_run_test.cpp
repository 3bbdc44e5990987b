#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/git_remote_address.hpp"
#include "shared/domain/url_credentials.hpp"
#include "shared/infrastructure/sqlite.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/git_repository.hpp"
#include "support/temp_dir.hpp"
#include "sync/application/git_sync.hpp"
#include "sync/commands/git_sync_commands.hpp"
#include "sync/infrastructure/git_sync_adapters.hpp"
#include "sync/infrastructure/git_sync_status_file.hpp"
#include "sync/infrastructure/sqlite_database_snapshot.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Starts the real git and remembers every argument list it was given.
struct RecordingGit {
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;

  // Every call names the workspace's repository in front of its own arguments.
  GitCommandPreparer preparer(fs::path root) {
    return [this, root](std::vector<std::string> arguments) -> shared::ProcessResult<shared::ChildProcessCommand> {
      const std::vector<std::string> prefix{"-C", root.string(), "--git-dir", (root / ".git").string()};
      EXPECT_TRUE(arguments.size() > 4 && std::equal(prefix.begin(), prefix.end(), arguments.begin()));
      {
        std::lock_guard lock(mutex);
        calls.emplace_back(arguments.begin() + std::min<std::size_t>(4, arguments.size()), arguments.end());
      }
      shared::ChildProcessCommand command;
      command.program = test::git_executable();
      command.arguments = std::move(arguments);
      return command;
    };
  }
  std::vector<std::vector<std::string>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

void make_live_database(const fs::path& root, const std::string& title) {
  auto connection = shared::sqlite::Connection::open(root / ".system" / "quorvellin.db",
                                                     shared::sqlite::Connection::default_open_flags());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE IF NOT EXISTS notes (title TEXT)"));
  ASSERT_TRUE(connection->execute("INSERT INTO notes (title) VALUES (?1)", title));
}

std::vector<std::string> snapshot_titles(const fs::path& snapshot) {
  auto connection = shared::sqlite::Connection::open(snapshot, shared::sqlite::Connection::default_open_flags());
  EXPECT_TRUE(connection);
  auto statement = connection->prepare("SELECT title FROM notes ORDER BY rowid");
  EXPECT_TRUE(statement);
  std::vector<std::string> titles;
  while (statement->step().value_or(false)) titles.push_back(statement->column_text(0));
  return titles;
}

class GitSyncRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::isolate_git_configuration(); }

  void SetUp() override {
    if (test::git_executable().empty()) GTEST_SKIP() << "git is not installed";
    write_file(root() / "notes" / "day.md", "# Day\n");
    fs::create_directories(root() / "wiki");
    write_file(root() / ".system" / "config.yaml", "version: 1\n");
    write_file(root() / "SCHEMA.md", "# Schema\n");
    write_file(root() / ".gitignore", ".system/quorvellin.db\n.system/git-sync-status.json\n");
    test::make_bare_repository(remote());
  }

  fs::path root() const { return dir_ / "workspace"; }
  fs::path remote() const { return dir_ / "remote.git"; }
  GitWorkTree tree() { return GitWorkTree{root(), git_.preparer(root())}; }
  shared::Result<GitSyncRunOutcome> run(const std::string& remote_url) {
    return run_git_sync(tree(), section_, remote_url);
  }

  test::TempDir dir_;
  RecordingGit git_;
  GitSyncSection section_{true, std::nullopt, "main", true, true, 10};
};

TEST_F(GitSyncRun, FirstRunMakesTheRepositoryCommitsTheWorkspaceWithTheSnapshotAndPushes) {
  make_live_database(root(), "first");
  auto outcome = run(remote().string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  const auto* pushed = std::get_if<GitSyncPushed>(&*outcome);
  ASSERT_NE(pushed, nullptr);

  EXPECT_EQ(pushed->commit_hash, test::git_text(remote(), {"rev-parse", "refs/heads/main"}));
  EXPECT_THAT(test::remote_log(remote()), ElementsAre("chore: sync Quorvellin data"));
  EXPECT_EQ(test::git_text(remote(), {"log", "-1", "--format=%an <%ae>", "refs/heads/main"}),
            "Quorvellin <quorvellin@localhost>");
  const auto files = test::remote_files(remote());
  EXPECT_THAT(files,
              IsSupersetOf({"notes/day.md", ".system/config.yaml", "SCHEMA.md", ".system/git-sync/quorvellin.db"}));
  EXPECT_THAT(files, Not(Contains(".system/quorvellin.db")));
  EXPECT_THAT(files, Not(Contains(".gitignore"))) << "git sync neither writes nor stages the ignore file";
  EXPECT_THAT(snapshot_titles(git_sync_snapshot_file(root())), ElementsAre("first"));

  const std::vector<std::vector<std::string>> expected = {
      {"init"},
      {"symbolic-ref", "HEAD", "refs/heads/main"},
      {"rev-parse", "--show-toplevel"},
      {"config", "--get", "merge.quorvellin-snapshot.driver"},
      {"config", "merge.quorvellin-snapshot.name", "keep this machine's database snapshot"},
      {"config", "merge.quorvellin-snapshot.driver", "true"},
      {"symbolic-ref", "--quiet", "HEAD"},
      {"remote", "get-url", "origin"},
      {"remote", "add", "--", "origin", remote().string()},
      {"rev-parse", "--verify", "HEAD"},
      {"add", "--", "notes", "wiki", ".system/config.yaml", "SCHEMA.md", ".system/git-sync/quorvellin.db"},
      {"diff", "--cached", "--quiet", "--exit-code"},
      {"-c", "user.name=Quorvellin", "-c", "user.email=quorvellin@localhost", "commit", "-m",
       "chore: sync Quorvellin data"},
      {"rev-parse", "HEAD"},
      {"push", "--porcelain", "-u", "--", "origin", "main"},
  };
  EXPECT_EQ(git_.taken(), expected);
}

TEST_F(GitSyncRun, ARunWithoutChangesIsUpToDateAndANewNoteMakesOneMoreCommit) {
  make_live_database(root(), "first");
  ASSERT_TRUE(run(remote().string()));
  git_.taken();

  auto again = run(remote().string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(std::holds_alternative<GitSyncUpToDate>(*again));
  const auto calls = git_.taken();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"rev-list", "--count", "@{u}..HEAD"}));
  EXPECT_EQ(test::remote_log(remote()).size(), 1u) << "an unchanged database copies to the same bytes";

  write_file(root() / "notes" / "later.md", "# Later\n");
  make_live_database(root(), "second");
  ASSERT_TRUE(run(remote().string()));
  EXPECT_EQ(test::remote_log(remote()).size(), 2u);
  EXPECT_THAT(test::remote_files(remote()), Contains("notes/later.md"));
}

TEST_F(GitSyncRun, ACommitWhosePushFailedIsPushedByTheNextRun) {
  const auto missing = dir_ / "not-yet.git";
  auto failed = run(missing.string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_infrastructure());
  EXPECT_THAT(failed.error().message(), HasSubstr("git push -u -- origin main failed in " + root().string() + ": "));
  const auto committed = test::git_text(root(), {"rev-parse", "HEAD"});

  test::make_bare_repository(missing);
  git_.taken();
  auto pushed = run(missing.string());
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(std::get<GitSyncPushed>(*pushed).commit_hash, committed);
  for (const auto& call : git_.taken()) EXPECT_NE(call[0], "-c") << "nothing new was committed";
  EXPECT_EQ(test::remote_log(missing).size(), 1u);
}

TEST_F(GitSyncRun, AnOriginWithAnotherAddressIsRefusedWithItsCredentialsMasked) {
  test::git_text(root(), {"init", "--quiet"});
  test::git_text(root(), {"config", "user.name", "Test"});
  test::git_text(root(), {"config", "user.email", "test@example.invalid"});
  test::git_text(root(), {"remote", "add", "origin", "https://hunter2@elsewhere.invalid/notes.git"});

  auto outcome = run(remote().string());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_validation());
  EXPECT_EQ(outcome.error().message(),
            "git remote origin is `https://***@elsewhere.invalid/notes.git`, but settings "
            "specify `" +
                remote().string() + "`");
  EXPECT_EQ(test::git_in(root(), {"rev-parse", "--verify", "HEAD"}).exit_code, 128) << "nothing was committed";
  EXPECT_EQ(test::git_text(root(), {"branch", "--show-current"}), "main");
}

// An address that git or ssh would read as an option is refused before git
// runs at all, however it reached the settings file.
TEST_F(GitSyncRun, AnAddressThatIsAnOptionIsRefusedBeforeGitRuns) {
  const std::string marker = (dir_.path() / "ran").string();
  for (const std::string& address :
       {"-oProxyCommand=touch " + marker, "--upload-pack=touch " + marker,
        "ssh://-oProxyCommand=touch " + marker + "/repo", "ssh://git@-oProxyCommand=touch " + marker + "/repo",
        std::string("git@-oProxyCommand=x:repo"), remote().string() + "\n[core]\n\tsshCommand = touch " + marker,
        remote().string() + "\r", remote().string() + std::string("\0x", 2)}) {
    auto outcome = run(address);
    ASSERT_FALSE(outcome) << address;
    EXPECT_TRUE(outcome.error().is_validation()) << address;
    EXPECT_THAT(outcome.error().message(), HasSubstr("git_sync.remote_url must not")) << address;
  }
  EXPECT_TRUE(git_.taken().empty());
  EXPECT_FALSE(fs::exists(root() / ".git"));
  EXPECT_FALSE(fs::exists(marker));
  // Ordinary addresses of every form still pass this check.
  for (const std::string address :
       {"git@host.invalid:notes.git", "ssh://git@host.invalid/notes-x.git", "https://host.invalid/-notes.git"}) {
    EXPECT_EQ(shared::git_remote_address_refusal(address), std::nullopt) << address;
  }
}

TEST_F(GitSyncRun, GitThatCannotStartOrFailsSilentlyNamesTheCommand) {
  GitWorkTree missing{root(), [](std::vector<std::string>) -> shared::ProcessResult<shared::ChildProcessCommand> {
                        return std::unexpected(shared::ProcessError{
                            shared::ProcessError::Kind::NotFound, "git was not found in PATH or common CLI locations"});
                      }};
  auto not_found = run_git_sync(missing, section_, remote().string());
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "failed to execute git init: git was not found in PATH or common CLI locations");

  GitWorkTree silent{root(),
                     [](std::vector<std::string> arguments) -> shared::ProcessResult<shared::ChildProcessCommand> {
                       shared::ChildProcessCommand command;
                       command.program = "/bin/false";
                       command.arguments = std::move(arguments);
                       return command;
                     }};
  auto failed = run_git_sync(silent, section_, remote().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git init failed in " + root().string() + ": no command output");
}

// A push that wants a password must fail rather than wait for an answer on a
// terminal while the workspace lock is held.
TEST_F(GitSyncRun, GitNeverPromptsForAPassword) {
  GitWorkTree asking{root(), [](std::vector<std::string>) -> shared::ProcessResult<shared::ChildProcessCommand> {
                       shared::ChildProcessCommand command;
                       command.program = "/bin/sh";
                       command.arguments = {"-c",
                                            "echo \"prompt=$GIT_TERMINAL_PROMPT askpass=$GIT_ASKPASS "
                                            "ssh=$SSH_ASKPASS cmd=$GIT_SSH_COMMAND\" >&2; "
                                            "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo session >&2; exit 1"};
                       return command;
                     }};
  auto failed = run_git_sync(asking, section_, remote().string());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("prompt=0 askpass=/"));
  EXPECT_THAT(failed.error().message(), HasSubstr("false ssh=/"));
  EXPECT_THAT(failed.error().message(), HasSubstr("cmd=ssh -o BatchMode=yes"));
  EXPECT_THAT(failed.error().message(), HasSubstr("session")) << "no terminal is reachable";
}

TEST_F(GitSyncRun, TakesTheWorkspaceMutationLockBeforeAnyGitCommand) {
  // The lock is not re-entrant, so a run asked for while this thread holds it
  // fails before git starts: the run takes the lock itself.
  auto outcome = shared::with_workspace_mutation_lock([&] { return run(remote().string()); });
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().message(), HasSubstr("workspace mutation lock"));
  EXPECT_TRUE(git_.taken().empty());
}

// Commits a note from the test itself, as the user would.
void user_commit(const fs::path& root, const std::string& name) {
  write_file(root / "notes" / (name + ".md"), "# " + name + "\n");
  test::git_text(root, {"add", "notes"});
  test::git_text(root, {"-c", "user.name=U", "-c", "user.email=u@example.invalid", "commit", "-q", "-m", name});
}

TEST_F(GitSyncRun, NeverMovesABranchAndRefusesADetachedOtherOrDivergedCheckout) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* refusal;
  } cases[] = {
      {"another branch with the user's commits",
       [this] {
         test::git_text(root(), {"checkout", "-q", "-b", "drafts"});
         user_commit(root(), "draft");
       },
       "git sync refuses to run: branch 'drafts' is checked out, not the configured branch 'main'"},
      {"an older commit checked out",
       [this] {
         user_commit(root(), "newer");
         test::git_text(root(), {"checkout", "-q", "--detach", "HEAD~1"});
       },
       "git sync refuses to run: HEAD is detached; check out branch 'main' to sync it"},
      {"the upstream moved on",
       [this] {
         const auto other = dir_ / "other-clone";
         test::git_text(dir_.path(), {"clone", "-q", "-b", "main", remote().string(), other.string()});
         user_commit(other, "elsewhere");
         test::git_text(other, {"push", "-q", "origin", "main"});
         test::git_text(root(), {"fetch", "-q", "origin"});
         user_commit(root(), "here");
       },
       "git_sync.remote_ahead: the remote's branch 'main' has commits this workspace does not have; pull them with "
       "git in the workspace folder, and the program takes the pulled changes in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / ".git");
    fs::remove_all(remote());
    test::make_bare_repository(remote());
    ASSERT_TRUE(run(remote().string()));
    c.arrange();
    const auto refs_before = test::git_text(root(), {"for-each-ref", "--format=%(refname) %(objectname)"});
    const auto head_before = test::git_text(root(), {"rev-parse", "HEAD"});
    write_file(root() / "notes" / "unsynced.md", "# Not yet\n");

    auto outcome = run(remote().string());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_validation());
    EXPECT_EQ(outcome.error().message(), c.refusal);
    EXPECT_EQ(test::git_text(root(), {"for-each-ref", "--format=%(refname) %(objectname)"}), refs_before)
        << "no branch moved";
    EXPECT_EQ(test::git_text(root(), {"rev-parse", "HEAD"}), head_before);
    fs::remove(root() / "notes" / "unsynced.md");
  }
}

// Two machines syncing one remote: each workspace is its own clone, and the
// user brings the other machine's commits in with git.
class GitSyncTwoMachines : public GitSyncRun {
 protected:
  fs::path second() const { return dir_ / "second-machine"; }

  // The second machine: a clone of what the first one pushed, with a database of its own.
  void set_up_second_machine() {
    test::git_text(dir_.path(), {"clone", "-q", "-b", "main", remote().string(), second().string()});
    make_live_database(second(), "second machine");
  }
  shared::Result<GitSyncRunOutcome> run_second() {
    return run_git_sync(GitWorkTree{second(), git_.preparer(second())}, section_, remote().string());
  }
  test::GitOutput pull_first() {
    return test::git_in(root(), {"-c", "user.name=U", "-c", "user.email=u@example.invalid", "pull", "--no-rebase",
                                 "--no-edit", "-q", "origin", "main"});
  }
};

TEST_F(GitSyncTwoMachines, APushRefusedBecauseTheRemoteMovedSaysToPullAndThePulledStateSyncs) {
  make_live_database(root(), "first machine");
  ASSERT_TRUE(run(remote().string()));
  set_up_second_machine();
  write_file(second() / "notes" / "from-second.md", "# From the second machine\n");
  ASSERT_TRUE(run_second());

  write_file(root() / "notes" / "from-first.md", "# From the first machine\n");
  make_live_database(root(), "first machine, later");
  test::CollectedDiagnostics diagnostics;
  auto refused = run(remote().string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_validation());
  EXPECT_EQ(refused.error().message(),
            "git_sync.remote_ahead: the remote's branch 'main' has commits this workspace does not have; pull them "
            "with git in the workspace folder, and the program takes the pulled changes in");
  EXPECT_THAT(refused.error().message(), Not(HasSubstr(root().string()))) << "no machine path in the status";
  EXPECT_THAT(diagnostics.text(), HasSubstr("[rejected]")) << "git's own words go to the log";

  // Each machine committed its own snapshot; the pull still merges cleanly.
  const auto pulled = pull_first();
  ASSERT_EQ(pulled.exit_code, 0) << pulled.standard_output << pulled.standard_error;
  EXPECT_EQ(test::git_text(root(), {"diff", "--name-only", "--diff-filter=U"}), "");
  EXPECT_THAT(snapshot_titles(git_sync_snapshot_file(root())), ElementsAre("first machine", "first machine, later"))
      << "the merge kept this machine's snapshot";

  auto synced = run(remote().string());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_TRUE(std::holds_alternative<GitSyncPushed>(*synced));
  EXPECT_THAT(test::remote_files(remote()), IsSupersetOf({"notes/from-first.md", "notes/from-second.md"}));
  EXPECT_THAT(snapshot_titles(git_sync_snapshot_file(root())), ElementsAre("first machine", "first machine, later"));
}

TEST_F(GitSyncTwoMachines, AnUnfinishedMergeIsNamedAndNothingIsStaged) {
  make_live_database(root(), "first machine");
  ASSERT_TRUE(run(remote().string()));
  set_up_second_machine();
  write_file(second() / "notes" / "day.md", "# Day\n\nWritten on the second machine.\n");
  ASSERT_TRUE(run_second());
  write_file(root() / "notes" / "day.md", "# Day\n\nWritten on the first machine.\n");
  ASSERT_FALSE(run(remote().string()));
  ASSERT_NE(pull_first().exit_code, 0) << "the note conflicts";
  ASSERT_TRUE(fs::exists(root() / ".git" / "MERGE_HEAD"));
  const auto head_before = test::git_text(root(), {"rev-parse", "HEAD"});
  git_.taken();

  auto refused = run(remote().string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_validation());
  EXPECT_EQ(refused.error().message(),
            "git_sync.merge_unfinished: a merge is unfinished in the workspace folder; resolve its conflicts and "
            "commit it with git (or abort it), then sync again");
  EXPECT_EQ(test::git_text(root(), {"rev-parse", "HEAD"}), head_before);
  EXPECT_TRUE(fs::exists(root() / ".git" / "MERGE_HEAD")) << "the user's merge is left as it was";
  for (const auto& call : git_.taken()) EXPECT_NE(call[0], "add") << "conflict markers are never staged";
}

// As a program started from a git hook or an IDE terminal has them.
class ScopedGitVariables {
 public:
  explicit ScopedGitVariables(const fs::path& other) {
    ::setenv("GIT_DIR", (other / ".git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", other.c_str(), 1);
    ::setenv("GIT_INDEX_FILE", (other / ".git" / "index").c_str(), 1);
  }
  ~ScopedGitVariables() {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) ::unsetenv(name);
  }
};

TEST_F(GitSyncRun, CommitsOnlyIntoTheWorkspacesOwnRepositoryWhateverTheEnvironmentSays) {
  const auto other = dir_ / "private";
  write_file(other / "secret.txt", "private history\n");
  test::git_text(other, {"init", "-q"});
  {
    const ScopedGitVariables variables(other);
    auto outcome = run(remote().string());
    ASSERT_TRUE(outcome) << outcome.error().message();
  }
  EXPECT_NE(test::git_in(other, {"rev-parse", "--verify", "HEAD"}).exit_code, 0) << "nothing committed there";
  EXPECT_THAT(test::remote_files(remote()), Contains("notes/day.md"));
  EXPECT_THAT(test::remote_files(remote()), Not(Contains("secret.txt")));
}

TEST_F(GitSyncRun, RefusesARepositoryWhoseWorkingTreeIsNotTheWorkspace) {
  const auto other = dir_ / "elsewhere";
  fs::create_directories(other);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { write_file(root() / ".git", "gitdir: " + (other / ".git").string() + "\n"); },
       "git sync refuses to run: '" + (root() / ".git").string() + "' is not a directory"},
      {[&] {
         test::git_text(root(), {"init", "-q"});
         test::git_text(root(), {"config", "core.worktree", other.string()});
       },
       "git sync refuses to run: the repository's working tree is '" + other.string() + "', not the workspace '" +
           root().string() + "'"},
  };
  for (const auto& [arrange, refusal] : cases) {
    SCOPED_TRACE(refusal);
    fs::remove_all(root() / ".git");
    arrange();
    auto outcome = run(remote().string());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), refusal);
    EXPECT_TRUE(test::remote_log(remote()).empty());
  }
}

TEST_F(GitSyncRun, StagesOnlyPathsThatExist) {
  fs::remove(root() / "SCHEMA.md");
  fs::remove_all(root() / "wiki");
  auto outcome = run(remote().string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(test::remote_files(remote()), Contains("notes/day.md"));
}

TEST_F(GitSyncRun, PushesWithoutTheWorkspaceLockAndAStalledGitIsKilledAtItsDeadline) {
  std::optional<bool> lock_free_at_push;
  auto real = git_.preparer(root());
  GitWorkTree stalled{
      root(), [&](std::vector<std::string> arguments) -> shared::ProcessResult<shared::ChildProcessCommand> {
        if (arguments.at(4) != "push") return real(std::move(arguments));
        lock_free_at_push = shared::with_workspace_mutation_lock([] { return shared::Result<void>{}; }).has_value();
        shared::ChildProcessCommand command;
        command.program = "/bin/sh";
        // A network wait, with a descendant that keeps the pipes.
        command.arguments = {"-c", "sleep 300 & wait"};
        return command;
      }};
  stalled.deadlines.network = std::chrono::seconds(1);
  auto outcome = run_git_sync(stalled, section_, remote().string());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "git_sync.timeout: git push --porcelain -u -- origin main did not finish within 1 s and was stopped");
  EXPECT_EQ(lock_free_at_push, true) << "saves go on while git waits on the network";
}

TEST_F(GitSyncRun, WithoutALiveDatabaseNoSnapshotIsMade) {
  auto outcome = run(remote().string());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(fs::exists(git_sync_snapshot_file(root())));
  EXPECT_THAT(test::remote_files(remote()), Not(Contains(".system/git-sync/quorvellin.db")));
}

// ---- Status file and texts ----

TEST(GitSyncStatusFile, IsReplacedAsAWholeNeverRewrittenInPlace) {
  test::TempDir root;
  GitSyncStatusSnapshot status;
  ASSERT_TRUE(persist_status(workspace::StdAtomicFileWriter(), root.path(), status));
  const auto path = git_sync_status_file(root.path());
  // A reader holding the old file (a hard link here) keeps a whole old status.
  fs::create_hard_link(path, root / "held");
  status.enabled = true;
  ASSERT_TRUE(persist_status(workspace::StdAtomicFileWriter(), root.path(), status));
  EXPECT_EQ(read_git_sync_status(root.path())->enabled, true);
  EXPECT_THAT(read_file(root / "held"), HasSubstr("\"enabled\": false"));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
      << "no temporary left";
}

TEST(GitSyncStatusFile, WritesTheKeysInOrderAndReadsThemBack) {
  test::TempDir root;
  GitSyncStatusSnapshot status;
  status.enabled = true;
  status.remote_url = "git@host:notes.git";
  status.last_attempt_at = "2026-03-01T09:00:00.250Z";
  status.last_trigger = GitSyncTrigger::SaveIdle;
  ASSERT_TRUE(persist_status(workspace::StdAtomicFileWriter(), root.path(), status));
  EXPECT_EQ(read_file(git_sync_status_file(root.path())),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"running\": false,\n"
            "  \"pending\": false,\n"
            "  \"remoteUrl\": \"git@host:notes.git\",\n"
            "  \"branch\": \"main\",\n"
            "  \"lastSuccessAt\": null,\n"
            "  \"lastAttemptAt\": \"2026-03-01T09:00:00.250Z\",\n"
            "  \"lastError\": null,\n"
            "  \"lastTrigger\": \"save-idle\",\n"
            "  \"lastCommitHash\": null\n"
            "}");
  EXPECT_EQ(read_git_sync_status(root.path()).value(), status);
}

TEST(GitSyncStatusFile, RefusesAFileThatDoesNotHoldTheRecord) {
  test::TempDir root;
  const auto path = git_sync_status_file(root.path());
  const std::pair<const char*, const char*> cases[] = {
      {R"({"enabled":true,"running":false,"pending":false})", "missing field `branch`"},
      {R"({"enabled":1,"running":false,"pending":false,"branch":"main"})", "`enabled` must be a boolean"},
      {R"({"enabled":true,"running":false,"pending":false,"branch":"main","lastTrigger":"idle"})",
       "unknown variant `idle`"},
      {R"({"enabled":true,"running":false,"pending":false,"branch":"main","lastError":3})", "`lastError` must be"},
      {"[]", "not a JSON object"},
      {"{", ""},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    write_file(path, text);
    auto status = read_git_sync_status(root.path());
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), HasSubstr("failed to parse git sync status " + path.string() + ": "));
    EXPECT_THAT(status.error().message(), HasSubstr(reason));
  }
  write_file(path, R"({"enabled":false,"running":true,"pending":true,"branch":"x","extra":[1]})");
  EXPECT_TRUE(read_git_sync_status(root.path())) << "unknown keys are skipped and the six others may be missing";
  fs::remove(path);
  EXPECT_THAT(read_git_sync_status(root.path()).error().message(), HasSubstr("failed to read git sync status"));
}

TEST(GitSyncStatusFile, AStatusDirectoryThatIsAFileFailsTheWrite) {
  test::TempDir root;
  write_file(root / ".system", "not a directory");
  auto written = persist_status(workspace::StdAtomicFileWriter(), root.path(), GitSyncStatusSnapshot{});
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("failed to create git sync status directory"));
}

TEST(GitSyncTexts, MasksTheCredentialsOfEveryAddressInAText) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://me:hunter2@host/notes.git", "https://***@host/notes.git"},
      {"https://TOKEN@host/notes.git", "https://***@host/notes.git"},
      {"git@host:notes.git", "git@host:notes.git"},
      {"ssh://git:pw@host/notes.git", "ssh://git:***@host/notes.git"},
      {"fatal: 'https://a:b@x/y' and https://c:d@z failed", "fatal: 'https://***@x/y' and https://***@z failed"},
      {"https://host:8443/path@x", "https://host:8443/path@x"},
      {"no address here", "no address here"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(shared::mask_url_credentials(text), masked) << text;
}

TEST(GitSyncTexts, TriggerTextsReadBackAndNothingElseReads) {
  for (const auto trigger : {GitSyncTrigger::DreamCompleted, GitSyncTrigger::SaveIdle, GitSyncTrigger::Manual}) {
    EXPECT_EQ(parse_git_sync_trigger(git_sync_trigger_text(trigger)), trigger);
  }
  EXPECT_EQ(git_sync_trigger_text(GitSyncTrigger::DreamCompleted), "dream-completed");
  EXPECT_EQ(parse_git_sync_trigger("Manual"), std::nullopt);
}

TEST(GitSyncStatusReply, IsTheStatusFileRecordSentCompact) {
  GitSyncStatusSnapshot status;
  status.running = true;
  status.last_commit_hash = "abc";
  status.last_trigger = GitSyncTrigger::Manual;
  const auto reply = nlohmann::ordered_json(commands::GitSyncStatusDto::from_snapshot(status));
  EXPECT_EQ(reply.dump(),
            R"({"enabled":false,"running":true,"pending":false,"remoteUrl":null,"branch":"main","lastSuccessAt":null,)"
            R"("lastAttemptAt":null,"lastError":null,"lastTrigger":"manual","lastCommitHash":"abc"})");
}

}  // namespace
}  // namespace qv::sync
