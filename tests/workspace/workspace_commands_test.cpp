/*
 * Runs the workspace commands against real directories in a temporary tree, with a fake
 * application handle supplying the home and documents paths and recording restart requests. A
 * typical test makes a workspace on disk, registers it with open, keeps the registry file's text,
 * runs one command and then compares the returned snapshot or error code, the file text and the
 * disk. The registry file is the state the steps share, so their order matters: a workspace must
 * be registered before it can be switched to, deleted or forgotten. A second fixture calls the
 * functions beneath the commands with failing collaborators to reach the undo paths.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "workspace/application/workspace_management.hpp"
#include "workspace/commands/workspace_commands.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/std_directory_tree_remover.hpp"
#include "workspace/infrastructure/workspace_bootstrapper.hpp"
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;
using commands::WorkspaceRegistrySnapshotDto;

// Refuses a legacy settings file that says "version: 3" and accepts every other.
class MarkerLegacySettings final : public LegacySettingsCheck {
 public:
  // Searches for the marker anywhere in the text and parses nothing. The message matters: it
  // reappears inside the notice that open returns for a foreign settings file.
  shared::Result<void> check(std::string_view text, const WorkspaceLayout&) const override {
    if (text.find("version: 3") != std::string_view::npos) {
      return std::unexpected(shared::DomainError::validation("unsupported settings config version `3`"));
    }
    return {};
  }
};

// A home directory with a documents directory, a fake shell over them, and
// helpers to look at the registry file the commands leave behind.
class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  // Creates the documents directory but not the default workspace below it, so the default root
  // starts out absent from disk. Tests rely on that when they expect it to be listed as missing or
  // refused for deletion.
  WorkspaceCommandsTest() {
    fs::create_directories(documents());
    app_.path_resolver.set_home_dir(home());
    app_.path_resolver.set_documents_dir(documents());
  }

  // Canonical, because the commands report resolved paths. If the temporary directory were reached
  // through a link, string comparisons against the returned roots would fail. The directory must
  // already exist, or canonical throws.
  fs::path base() const { return fs::canonical(dir_.path()); }
  fs::path home() const { return base() / "home"; }
  fs::path documents() const { return home() / "Documents"; }
  // Only builds the path. Nothing in the fixture creates this directory.
  fs::path default_root() const { return documents() / "quorvellin"; }
  // Tests compare this text before and after a refused command, so even a rewrite that only
  // changed a timestamp or the order of entries would be noticed.
  std::string registry_text() const { return test::read_file(home_layout_.registry_file()); }
  // A directory that is a workspace in every respect, database included.
  fs::path make_workspace(const std::string& name) {
    // The directory is made on disk only and is not registered, so callers follow up with open.
    // The database file is written by hand because the bootstrap does not make one, and delete
    // tells a real workspace from an ordinary folder by it.
    const fs::path root = base() / name;
    const auto layout = WorkspaceLayout::create(root).value();
    EXPECT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
    test::write_file(layout.database_file(), "SQLite format 3");
    return root;
  }
  // Registers an existing directory and returns the resulting snapshot. A failure is recorded
  // without ending the test, and the caller then gets an empty snapshot, so tests that index into
  // the list should assert its size first.
  WorkspaceRegistrySnapshotDto open(const fs::path& root, std::optional<std::string> display_name = std::nullopt) {
    auto result =
        commands::open_workspace(root.string(), std::nullopt, display_name, app_, home_layout_, legacy_settings_);
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(WorkspaceRegistrySnapshotDto{});
  }

  // Must stay the first member: the initialisers of the two layouts below call base(), which needs
  // the temporary directory to exist already.
  test::TempDir dir_;
  test::FakeAppHandle app_;
  QuorvellinHomeLayout home_layout_ = QuorvellinHomeLayout::create(home()).value();
  // The process these commands run in works on a workspace none of them touch.
  WorkspaceLayout running_ = WorkspaceLayout::create(base() / "running").value();
  // Passed to open and create, the two commands that may meet a settings file in the directory
  // they take on.
  MarkerLegacySettings legacy_settings_;
};

TEST_F(WorkspaceCommandsTest, ListCreatesTheRegistryOnFirstUseAndSerialisesInOrder) {
  const auto snapshot = commands::list_workspaces(app_, home_layout_).value();
  // With no registry file yet, the default root becomes both the active workspace and the single
  // known entry.
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  ASSERT_EQ(snapshot.known_workspaces.size(), 1u);
  EXPECT_TRUE(snapshot.known_workspaces[0].active);
  EXPECT_TRUE(snapshot.known_workspaces[0].missing);  // listing does not bootstrap
  EXPECT_TRUE(fs::exists(home_layout_.registry_file()));

  const nlohmann::ordered_json json = snapshot;
  // The prefix up to the opening quote of the path is 24 characters, and 16 characters of the path
  // make 40. This pins activeWorkspaceRoot as the first key without spelling out the timestamps
  // further on.
  EXPECT_EQ(json.dump().substr(0, 40), R"({"activeWorkspaceRoot":")" + default_root().string().substr(0, 16));
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so collecting the keys checks the order in which the
  // fields are serialised as well as their names.
  for (const auto& [key, value] : json["knownWorkspaces"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rootPath", "displayName", "active", "missing", "lastOpenedAt"}));
  // The paths in the summary derive from the layout's root: /w gives /w/notes, /w/wiki and
  // /w/.system.
  const nlohmann::ordered_json status =
      commands::filesystem_foundation_status(WorkspaceLayout::create("/w").value()).value();
  EXPECT_EQ(
      status.dump(),
      R"({"rootPath":"/w","summary":"Workspace bootstrap is ready for notes=/w/notes, wiki=/w/wiki, system=/w/.system"})");
}

TEST_F(WorkspaceCommandsTest, AnUnresolvableDocumentsDirectoryFailsEveryRegistryCommand) {
  // The default root is derived from the documents directory, so without it the commands cannot
  // settle which registry they work on.
  app_.path_resolver.set_documents_dir(std::nullopt);
  EXPECT_EQ(commands::list_workspaces(app_, home_layout_).error(), "filesystem.access_failed");
  // base() exists, so this access error cannot come from the path argument; it has to come from
  // the documents directory.
  EXPECT_EQ(commands::open_workspace(base().string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
            "filesystem.access_failed");
  EXPECT_EQ(commands::switch_workspace(base().string(), app_, home_layout_).error(), "filesystem.access_failed");
  // The failure must come before the first write, or a registry without a usable default root
  // would be left behind.
  EXPECT_FALSE(fs::exists(home_layout_.registry_file()));
}

TEST_F(WorkspaceCommandsTest, OpenRegistersAndBootstrapsWithoutActivating) {
  const fs::path research = base() / "research";
  fs::create_directories(research);
  test::write_file(base() / "plain.txt", "x");
  // The two refusals carry different codes: a path that does not exist is an access failure, while
  // one that exists but is a regular file is an invalid request.
  EXPECT_EQ(
      commands::open_workspace((base() / "absent").string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
      "filesystem.access_failed");
  EXPECT_EQ(
      commands::open_workspace((base() / "plain.txt").string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
      "validation.request.invalid");

  auto snapshot = open(research);
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  // Opening leaves the default active. Only a switch changes the active root.
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, research.string());
  // With neither name given, the display name falls back to the last component of the path.
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "research");
  // Registering does not count as opening for the timestamp; switching to the workspace sets it.
  EXPECT_FALSE(snapshot.known_workspaces[1].last_opened_at.has_value());
  // These two entries show that the bootstrap ran on a directory that was empty before.
  EXPECT_TRUE(fs::exists(research / ".gitignore"));
  EXPECT_TRUE(fs::is_directory(research / "wiki" / "archive"));

  // "displayName" wins over "name"; reopening renames in place.
  snapshot = commands::open_workspace(research.string() + "/", "A", "B", app_, home_layout_, legacy_settings_).value();
  // The root was given with a trailing slash and still matched the existing entry, so the count
  // stays at two.
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "B");
  snapshot =
      commands::open_workspace(research.string(), "Only name", std::nullopt, app_, home_layout_, legacy_settings_)
          .value();
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "Only name");
  // The snapshot returned by open must agree with a fresh read of the registry, and renaming one
  // entry must not disturb the timestamp of another.
  EXPECT_EQ(snapshot.known_workspaces[0].last_opened_at,
            commands::list_workspaces(app_, home_layout_).value().known_workspaces[0].last_opened_at);

  const std::string before = registry_text();
  // The directory is created first, so the refusal comes from its position inside a registered
  // workspace and not from a missing path.
  fs::create_directories(research / "inner");
  EXPECT_EQ(
      commands::open_workspace((research / "inner").string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
      "validation.request.invalid");
  EXPECT_EQ(registry_text(), before);
}

TEST_F(WorkspaceCommandsTest, CreateMakesMissingDirectories) {
  // Two levels are missing here, so create has to make the parent as well as the root.
  const fs::path root = base() / "new" / "deeper";
  const auto snapshot = commands::create_workspace(root.string(), {}, {}, app_, home_layout_, legacy_settings_).value();
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, root.string());
  EXPECT_FALSE(snapshot.known_workspaces[1].missing);
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  // With no settings file to take over, the bootstrap writes this default.
  EXPECT_EQ(test::read_file(root / ".system" / "config.yaml"), "version: 1\n");
  // A relative path is refused, so the result cannot depend on the process's working directory.
  EXPECT_EQ(commands::create_workspace("relative/path", {}, {}, app_, home_layout_, legacy_settings_).error(),
            "validation.request.invalid");
}

TEST_F(WorkspaceCommandsTest, DeleteRemovesOnlyAnInactiveRegisteredWorkspace) {
  // The workspace to be deleted holds one link to a directory and one to a file, both pointing
  // outside it. If the removal followed either of them, keep.md would be lost.
  const fs::path doomed = make_workspace("doomed");
  const fs::path outside = base() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "keep.md", "keep");
  fs::create_directory_symlink(outside, doomed / "notes" / "linked-dir");
  fs::create_symlink(outside / "keep.md", doomed / "linked-file.md");

  // At this point doomed exists on disk with a database but is not registered, and that alone is
  // enough to refuse it.
  EXPECT_EQ(commands::delete_workspace(doomed.string(), app_, home_layout_, running_).error(),
            "validation.request.invalid")
      << "the only other workspace is the default, so the registry lists one workspace";
  // Registers doomed, which the successful delete at the end of the test needs.
  open(doomed);
  const fs::path plain = base() / "plain";
  fs::create_directories(plain);
  open(plain);
  // Beside what the bootstrap made, a file of the user's: a folder, not a workspace to delete.
  test::write_file(plain / "notes" / "mine.md", "mine");
  const std::string before = registry_text();

  // Pairs a root with the error code its deletion must give. The refusals run one after another
  // against the same registry, which works because none of them may change it.
  struct Refusal {
    fs::path root;
    std::string code;
  };
  for (const Refusal& refusal : std::vector<Refusal>{
           {default_root(), "filesystem.access_failed"},  // never bootstrapped, so it does not exist
           {base() / "absent", "filesystem.access_failed"},
           {outside, "validation.request.invalid"},  // not registered
           {plain, "validation.request.invalid"},    // registered, no workspace database, more than the bootstrap made
       }) {
    EXPECT_EQ(commands::delete_workspace(refusal.root.string(), app_, home_layout_, running_).error(), refusal.code)
        << refusal.root;
  }
  // One comparison after the loop covers all four refusals: the text would differ if any of them
  // had written an entry away.
  EXPECT_EQ(registry_text(), before);
  EXPECT_EQ(test::read_file(plain / "notes" / "mine.md"), "mine");

  const auto snapshot = commands::delete_workspace(doomed.string(), app_, home_layout_, running_).value();
  // The directory and its links are gone, while the next check shows that the target of both links
  // still has its content.
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_EQ(test::read_file(outside / "keep.md"), "keep");
  // Three entries were registered (default, doomed, plain), so two remain, and plain moves up to
  // index 1.
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, plain.string());
  EXPECT_EQ(registry_text().find("doomed"), std::string::npos);
}

TEST_F(WorkspaceCommandsTest, DeleteRefusesTheHomeDirectoryEvenWhenItIsAWorkspace) {
  const fs::path other = make_workspace("other");
  open(other);
  // The switch has to come first, because the active workspace cannot be removed from the registry
  // and the default is active until then.
  ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).has_value());
  // The default root lies below the home directory. Forgetting it takes away one other reason for
  // refusal, that the home contains a registered workspace.
  ASSERT_TRUE(
      commands::remove_workspace_from_registry(default_root().string(), app_, home_layout_, running_).has_value());
  // The home cannot be registered any more; an older version could do it.
  EXPECT_EQ(commands::open_workspace(home().string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
            "validation.request.invalid");
  // Appending one list item relies on known_workspaces being the last key in the file, with its
  // items starting at the left margin.
  test::write_file(home_layout_.registry_file(),
                   registry_text() + "- root_path: " + home().string() + "\n  display_name: home\n");
  // Bootstrapped and given a database file, the home looks like a complete workspace, so the
  // refusal below cannot rest on its contents.
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(WorkspaceLayout::create(home()).value()).has_value());
  test::write_file(home() / ".system" / "quorvellin.db", "SQLite format 3");
  const std::string before = registry_text();
  EXPECT_EQ(commands::delete_workspace(home().string(), app_, home_layout_, running_).error(),
            "validation.request.invalid");
  // The registry itself lies below the home directory, so a deletion that went through would have
  // taken it along.
  EXPECT_TRUE(fs::exists(home_layout_.registry_file()));
  EXPECT_EQ(registry_text(), before);
}

TEST_F(WorkspaceCommandsTest, ActiveWorkspaceCannotBeDeletedOrForgotten) {
  const fs::path other = make_workspace("other");
  open(other);
  // A switch whose restart was accepted leaves the new root active in the registry, which is the
  // state both refusals below depend on.
  ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).value().restart_started);
  EXPECT_EQ(commands::delete_workspace(other.string(), app_, home_layout_, running_).error(),
            "validation.request.invalid");
  EXPECT_EQ(commands::remove_workspace_from_registry(other.string(), app_, home_layout_, running_).error(),
            "validation.request.invalid");
  // The refused delete must stop before it touches the disk, and the database file stands for the
  // whole tree.
  EXPECT_TRUE(fs::exists(other / ".system" / "quorvellin.db"));
}

TEST_F(WorkspaceCommandsTest, RemoveFromRegistryKeepsFilesAndAcceptsAVanishedDirectory) {
  const fs::path kept = make_workspace("kept");
  const fs::path vanished = make_workspace("vanished");
  open(kept);
  open(vanished);
  // Removed behind the registry's back: the entry stays, but its path can no longer be resolved on
  // disk. Forgetting it must still work, or a vanished workspace could never be cleared from the
  // list.
  fs::remove_all(vanished);

  auto snapshot = commands::remove_workspace_from_registry(vanished.string(), app_, home_layout_, running_).value();
  // Three entries become two here and one after the next removal, which leaves only the default.
  EXPECT_EQ(snapshot.known_workspaces.size(), 2u);
  snapshot = commands::remove_workspace_from_registry(kept.string() + "/", app_, home_layout_, running_).value();
  ASSERT_EQ(snapshot.known_workspaces.size(), 1u);
  EXPECT_TRUE(fs::exists(kept / ".system" / "quorvellin.db"));
  // Forgetting the same root twice is an error, not a silent success.
  EXPECT_EQ(commands::remove_workspace_from_registry(kept.string(), app_, home_layout_, running_).error(),
            "validation.request.invalid");
  EXPECT_EQ(commands::remove_workspace_from_registry("relative", app_, home_layout_, running_).error(),
            "validation.request.invalid");
}

TEST_F(WorkspaceCommandsTest, SwitchActivatesAndRequestsRestart) {
  const fs::path target = make_workspace("target");
  // The directory exists but is not registered, so the refusal below is about registration.
  fs::create_directories(base() / "stranger");
  open(target);
  const std::string before = registry_text();
  EXPECT_EQ(commands::switch_workspace((base() / "stranger").string(), app_, home_layout_).error(),
            "validation.request.invalid");
  EXPECT_EQ(registry_text(), before);
  // A refused switch must not ask for a restart, since the process would come back up on the same
  // workspace.
  EXPECT_EQ(app_.process_control.restart_requests(), 0);

  // Taken before the switch to give a lower bound for the timestamp it stores.
  const auto started = shared::Timestamp::now();
  const auto result = commands::switch_workspace(target.string(), app_, home_layout_).value();
  EXPECT_EQ(result.active_workspace_root, target.string());
  EXPECT_TRUE(result.restart_started);
  EXPECT_TRUE(result.restart_required);
  EXPECT_FALSE(result.error.has_value());
  // Exactly one request: neither the refused switch before nor the listing after adds to the
  // count.
  EXPECT_EQ(app_.process_control.restart_requests(), 1);
  const auto snapshot = commands::list_workspaces(app_, home_layout_).value();
  EXPECT_EQ(snapshot.active_workspace_root, target.string());
  // The start time is cut to whole seconds, so a stored time without a fraction still passes: a
  // start at 10.7 becomes 10, and a stored 10 is not earlier. Index 1 still holds the target
  // because switching does not reorder the list.
  EXPECT_GE(shared::parse_timestamp(*snapshot.known_workspaces[1].last_opened_at).value(),
            shared::Timestamp::from_unix_seconds(started.unix_seconds()));
  const nlohmann::ordered_json json = result;
  // The error key is written as null instead of being left out, so a reader of this JSON finds the
  // same four keys on success as on failure.
  EXPECT_EQ(json.dump(), R"({"activeWorkspaceRoot":")" + target.string() +
                             R"(","restartStarted":true,"restartRequired":true,"error":null})");
}

TEST_F(WorkspaceCommandsTest, AFailedRestartPutsThePreviousRegistryBack) {
  const fs::path target = make_workspace("target");
  open(target);
  const std::string before = registry_text();
  // The failure is set after open, so it strikes only the restart request that the switch makes
  // once the registry has been saved.
  app_.process_control.fail_restart_with(shared::DomainError::infrastructure("no event loop"));
  const auto result = commands::switch_workspace(target.string(), app_, home_layout_).value();
  // The command still returns a value when the restart fails. The reported root is the one that is
  // active again after the undo, and the failure is carried in the error field with its kind in
  // front of the message.
  EXPECT_EQ(result.active_workspace_root, default_root().string());
  EXPECT_FALSE(result.restart_started);
  EXPECT_TRUE(result.restart_required);
  EXPECT_EQ(result.error, "infrastructure error: no event loop");
  // Equal text means the timestamp written for the switch was undone too, not just the active
  // root.
  EXPECT_EQ(registry_text(), before);
}

// Stand-ins that fail on purpose, to reach the restore paths.
class FailingRemover final : public DirectoryTreeRemover {
 public:
  // Removes nothing and reports a failure, so the directory stays intact while the caller has
  // already taken its entry out of the registry.
  shared::Result<void> remove_tree(const fs::path&) const override {
    return std::unexpected(shared::DomainError::infrastructure("Permission denied (os error 13)"));
  }
};

class RefusingRestarter final : public WorkspaceActivationRestarter {
 public:
  shared::Result<void> request_restart() const override {
    return std::unexpected(shared::DomainError::validation("restart refused"));
  }
};

class FailingBootstrapper final : public WorkspaceBootstrapper {
 public:
  // Fails before creating anything, which lets a test tell whether registration waits for the
  // bootstrap.
  shared::Result<BootstrapReport> bootstrap(const WorkspaceLayout&) const override {
    return std::unexpected(shared::DomainError::infrastructure("disk full"));
  }
};

// The real repository, whose saves fail from the given one on.
class FlakyRepository final : public WorkspaceRegistryRepository {
 public:
  // Keeps a reference to the inner repository, which therefore has to outlive this object.
  FlakyRepository(const WorkspaceRegistryRepository& inner, int first_failing_save)
      : inner_(inner), first_failing_save_(first_failing_save) {}
  shared::Result<std::optional<WorkspaceRegistry>> load() const override { return inner_.load(); }
  shared::Result<void> save(const WorkspaceRegistry& registry) const override {
    // The count goes up before the comparison. With a first failing save of 2, the first save
    // gives 1 and passes through; the second gives 2 and fails, as do all later ones. Loads are
    // not counted.
    if (++saves_ >= first_failing_save_) {
      return std::unexpected(shared::DomainError::infrastructure("registry volume is read-only"));
    }
    return inner_.save(registry);
  }

 private:
  const WorkspaceRegistryRepository& inner_;
  int first_failing_save_;
  // Mutable because save is const in the interface, yet the calls have to be counted.
  mutable int saves_ = 0;
};

// Starts each test with one registered, inactive workspace and the registry text to return to. The
// setup goes through the commands, while the tests mostly call the lower functions with their own
// repository over the same file.
class WorkspaceRestoreTest : public WorkspaceCommandsTest {
 protected:
  WorkspaceRestoreTest() {
    target_ = make_workspace("target");
    open(target_);
    before_ = registry_text();
  }

  StdAtomicFileWriter writer_;
  // Built from the writer declared just above it and the base fixture's layout, so both exist by
  // the time it is initialised.
  YamlWorkspaceRegistryRepository repository_{home_layout_, writer_};
  fs::path target_;
  std::string before_;
};

TEST_F(WorkspaceRestoreTest, AFailedDeleteListsTheWorkspaceAgain) {
  const auto result = delete_workspace_directory(repository_, FailingRemover(), default_root(), target_, {}, {});
  ASSERT_FALSE(result.has_value());
  // The message joins the root with the remover's own text, so the cause is kept.
  EXPECT_EQ(result.error().message(),
            "failed to delete workspace " + target_.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(registry_text(), before_);

  // The first save (the removal) succeeds, the restore fails: both errors are reported.
  const FlakyRepository flaky(repository_, 2);
  const auto doubly = delete_workspace_directory(flaky, FailingRemover(), default_root(), target_, {}, {});
  ASSERT_FALSE(doubly.has_value());
  EXPECT_EQ(doubly.error().message(), "failed to delete workspace " + target_.string() +
                                          ": Permission denied (os error 13); failed to restore workspace "
                                          "registry: infrastructure error: registry volume is read-only");
  // When the restore fails as well, the registry stays without the entry although the directory is
  // still on disk. That is why the message has to name both errors.
  EXPECT_EQ(registry_text().find(target_.string()), std::string::npos);
}

TEST_F(WorkspaceRestoreTest, ARealDeleteFailureRestoresTheRegistry) {
  // A tree deeper than the file descriptors the process has left: the real
  // remover holds one per level and runs out part-way (EMFILE), whoever runs
  // the test, while the registry's own reads and writes still have enough.
  fs::path deep = target_ / "wiki";
  // 64 nested levels are far more than the eight descriptors that will be left, so the descent has
  // to fail before it reaches the leaf.
  for (int level = 0; level < 64; ++level) deep /= "d";
  fs::create_directories(deep);
  test::write_file(deep / "leaf.md", "x");
  // New descriptors take the lowest free numbers, so a limit of the open count
  // plus eight leaves eight, wherever the open ones are.
  const auto open_descriptors = std::distance(fs::directory_iterator("/proc/self/fd"), {});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without extra rights.
  tight.rlim_cur = static_cast<rlim_t>(open_descriptors + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto result = commands::delete_workspace(target_.string(), app_, home_layout_, running_);
  // The limit is restored before the result is checked. A failing ASSERT leaves the test at once
  // and would otherwise keep the tight limit for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(result.has_value());
  // The command returns only a coarse code. The detailed message is visible when the lower
  // function is called directly, as in the test above.
  EXPECT_EQ(result.error(), "infrastructure.unexpected");
  EXPECT_EQ(registry_text(), before_);
  EXPECT_TRUE(fs::exists(deep / "leaf.md"));
}

TEST_F(WorkspaceRestoreTest, DeleteNeverRemovesADirectoryThatHoldsAProtectedOne) {
  // The protected directory lies inside the workspace to be deleted, so removing the root would
  // remove it as well. The real remover is used, so a skipped check would show up as lost files.
  const ProtectedDirectories protect{{target_ / "notes"}, {}};
  const auto result =
      delete_workspace_directory(repository_, StdDirectoryTreeRemover(), default_root(), target_, {}, protect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shared::sanitize_domain_error(result.error()), "validation.request.invalid");
  EXPECT_TRUE(fs::exists(target_ / "notes"));
  EXPECT_EQ(registry_text(), before_);
}

TEST_F(WorkspaceRestoreTest, DeleteRefusesARootNestedWithAnotherRegisteredOrActiveOne) {
  // Nested roots can only come from a hand-edited registry.
  const fs::path inner = target_ / "notes" / "inner";
  const auto layout = WorkspaceLayout::create(inner).value();
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  test::write_file(layout.database_file(), "SQLite format 3");
  const fs::path other = make_workspace("other");
  // The entries share one display name. They are told apart by root path alone.
  const auto entry = [](const fs::path& root) { return KnownWorkspace::create(root, "w", std::nullopt).value(); };
  struct Case {
    fs::path active;
    fs::path deleted;
    std::string message;
  };
  // The first two cases delete the outer root, once with an unrelated workspace active and once
  // with the inner one active. The third deletes the inner root and meets the rule from the other
  // side, so its message says "lies inside" instead of "contains".
  const Case cases[] = {
      {other, target_, "refusing to delete " + target_.string() + ": it contains workspace " + inner.string()},
      {inner, target_, "refusing to delete " + target_.string() + ": it contains workspace " + inner.string()},
      {other, inner, "refusing to delete " + inner.string() + ": it lies inside workspace " + target_.string()},
  };
  for (const auto& c : cases) {
    const auto nested = WorkspaceRegistry::try_new(c.active, {entry(other), entry(target_), entry(inner)}).value();
    // Each case saves its own registry first, so no case depends on what the previous one left.
    ASSERT_TRUE(repository_.save(nested).has_value());
    const std::string saved = registry_text();
    const auto result =
        delete_workspace_directory(repository_, StdDirectoryTreeRemover(), default_root(), c.deleted, {}, {});
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), shared::DomainError::validation(c.message));
    // This file lies inside both target and inner, so it would vanish whichever of the two was
    // removed.
    EXPECT_TRUE(fs::exists(layout.database_file())) << c.message;
    EXPECT_EQ(registry_text(), saved) << c.message;
  }
}

TEST_F(WorkspaceRestoreTest, SwitchRestoreFailureIsTheCommandsError) {
  // With a working repository the refused restart is undone, and the call succeeds with the
  // refusal carried in the outcome.
  const auto outcome = switch_active_workspace(repository_, RefusingRestarter(), default_root(), target_).value();
  EXPECT_FALSE(outcome.restart_started);
  EXPECT_EQ(outcome.restart_error->display(), "validation error: restart refused");
  EXPECT_EQ(registry_text(), before_);

  const FlakyRepository flaky(repository_, 2);
  // The first save activates the target, the restart is refused, and the second save, meant to
  // restore the old registry, fails. The call as a whole is then an error.
  const auto failed = switch_active_workspace(flaky, RefusingRestarter(), default_root(), target_);
  ASSERT_FALSE(failed.has_value());
  // The message is the repository's alone, unlike a failed delete, which reports the removal error
  // and the restore error together.
  EXPECT_EQ(failed.error().message(), "registry volume is read-only");
}

TEST_F(WorkspaceRestoreTest, AFailedBootstrapLeavesTheRegistryUnchanged) {
  // The path does not exist yet, so MayBeCreated is needed to get past the existence check and
  // reach the failing bootstrapper.
  const auto result =
      register_workspace_directory(repository_, FailingBootstrapper(), default_root(), base() / "fresh", std::nullopt,
                                   WorkspaceRootRequirement::MayBeCreated, home_layout_.app_dir());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "disk full");
  EXPECT_EQ(registry_text(), before_);
}

TEST_F(WorkspaceCommandsTest, FolderNamesThatWouldNotLoadAgainAreRefusedOnEveryWritePath) {
  // Creates the registry file, so there is a text to compare with once the refusals are done.
  ASSERT_TRUE(commands::list_workspaces(app_, home_layout_).has_value());
  const std::string before = registry_text();
  // A tab, a line feed and U+0085, which takes two bytes in UTF-8. The last one lies outside
  // ASCII, so a check for ASCII control characters alone would let it through.
  for (const std::string folder : {"tab\there", "line\nbreak", "nel\u0085here"}) {
    SCOPED_TRACE(folder);
    // The file system accepts these names, so the directory exists and the refusal has to come
    // from the check on the name.
    fs::create_directories(base() / folder);
    EXPECT_EQ(
        commands::open_workspace((base() / folder).string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
        "validation.request.invalid");
    EXPECT_EQ(
        commands::create_workspace((base() / ("new-" + folder)).string(), {}, {}, app_, home_layout_, legacy_settings_)
            .error(),
        "validation.request.invalid");
    // Create has to check the name before it makes the directory, or a refused call would leave an
    // unusable folder behind.
    EXPECT_FALSE(fs::exists(base() / ("new-" + folder)));
    // Here the path is fine and only the display name is bad, so the two checks are covered
    // separately.
    EXPECT_EQ(commands::create_workspace(base().string() + "/x", {}, "bad\tname", app_, home_layout_, legacy_settings_)
                  .error(),
              "validation.request.invalid");
  }
  // A NUL is refused before anything is made: the file system would stop at it.
  const std::string with_nul = (base() / "a").string() + std::string("\0b", 2);
  // The path was built with an explicit length of two for its tail, since constructing that string
  // from the literal alone would stop at the NUL and drop it along with the b.
  EXPECT_EQ(commands::create_workspace(with_nul, {}, {}, app_, home_layout_, legacy_settings_).error(),
            "validation.request.invalid");
  // This is the directory a system call would have made after cutting the path off at the NUL.
  EXPECT_FALSE(fs::exists(base() / "a"));
  EXPECT_EQ(registry_text(), before);

  // A root path with a control character is refused like any other path argument.
  EXPECT_EQ(
      commands::open_workspace((base() / "tab\there").string(), {}, "Tabbed", app_, home_layout_, legacy_settings_)
          .error(),
      "validation.request.invalid");
  EXPECT_EQ(registry_text(), before);
  fs::create_directories(base() / "plain");
  // The same display name is accepted with a plain path, which shows that the refusal just above
  // was caused by the path.
  ASSERT_TRUE(
      commands::open_workspace((base() / "plain").string(), {}, "Tabbed", app_, home_layout_, legacy_settings_));
  // Reads the registry back from the file, so this also checks that what was accepted can be
  // loaded again.
  const auto listed = commands::list_workspaces(app_, home_layout_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->known_workspaces.back().display_name, "Tabbed");
}

TEST_F(WorkspaceCommandsTest, ASymlinkedDocumentsDirectoryNamesOneDefaultWorkspace) {
  // ~/Documents is a link to a directory elsewhere.
  const fs::path real_documents = base() / "data" / "Documents";
  fs::create_directories(real_documents);
  // The fixture made a real directory at this path, and it has to go before a link can take its
  // place.
  fs::remove_all(documents());
  fs::create_directory_symlink(real_documents, documents());
  const fs::path real_default = real_documents / "quorvellin";
  const fs::path other = make_workspace("other");

  // Both passes must end the same way, whether the registry is created by the listing or already
  // holds the default root as a path through the link.
  for (const bool older_registry : {false, true}) {
    SCOPED_TRACE(older_registry ? "a registry that stored the typed path" : "a new registry");
    // Drops the registry of the previous pass so that each pass starts from its own.
    fs::remove_all(home_layout_.app_dir());
    if (older_registry) {
      test::write_file(home_layout_.registry_file(), "version: 1\nactive_workspace_root: " + default_root().string() +
                                                         "\nknown_workspaces:\n- root_path: " +
                                                         default_root().string() + "\n  display_name: quorvellin\n");
    }
    auto listed = commands::list_workspaces(app_, home_layout_).value();
    // On the first pass the default directory does not exist yet, so the link has to be resolved
    // through its parent. The listing reports the resolved path even where the file holds the
    // typed one.
    EXPECT_EQ(listed.active_workspace_root, real_default.string());
    fs::create_directories(real_default);
    open(other);
    // Moves the active root away from the default, so that the switches in the loop below really
    // change it.
    ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).has_value());
    // Back to the default as listed, and as typed: both are the one entry.
    for (const fs::path& given : {fs::path(listed.known_workspaces[0].root_path), default_root()}) {
      const auto switched = commands::switch_workspace(given.string(), app_, home_layout_);
      ASSERT_TRUE(switched.has_value()) << switched.error();
      EXPECT_EQ(switched->active_workspace_root, real_default.string());
    }
    const auto reopened = open(default_root());
    EXPECT_EQ(reopened.known_workspaces.size(), 2u) << "no second entry for the same directory";
    // Forgetting by the typed path finds the one entry too.
    ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).has_value());
    // The default was active until the switch just before this, and an active workspace cannot be
    // forgotten.
    const auto forgotten =
        commands::remove_workspace_from_registry(default_root().string(), app_, home_layout_, running_);
    ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
    EXPECT_EQ(forgotten->known_workspaces.size(), 1u);
  }
}

TEST_F(WorkspaceCommandsTest, ALegacySettingsFileIsTakenOverOnlyWhenItIsOurs) {
  const fs::path foreign = base() / "foreign";
  const fs::path ours = base() / "ours";
  // The settings files sit directly in the workspace root. The first holds the marker the
  // fixture's check refuses, and the second does not.
  test::write_file(foreign / "config.yaml", "version: 3\n");
  test::write_file(ours / "config.yaml", "version: 1\nlocale: ja\n");

  const auto opened = commands::open_workspace(foreign.string(), {}, {}, app_, home_layout_, legacy_settings_);
  // A settings file that is refused does not stop the open. It turns into a notice, and the
  // workspace gets default settings.
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_EQ(opened->notices.size(), 1u);
  EXPECT_EQ(opened->notices[0], (foreign / "config.yaml").string() +
                                    " was left in place and not used: it does not hold settings of this program "
                                    "(validation error: unsupported settings config version `3`)");
  EXPECT_EQ(nlohmann::ordered_json(*opened)["notices"][0], opened->notices[0]);
  // The foreign file keeps its content, and the next check shows that none of it reached the
  // workspace's own settings.
  EXPECT_EQ(test::read_file(foreign / "config.yaml"), "version: 3\n");
  EXPECT_EQ(test::read_file(foreign / ".system" / "config.yaml"), "version: 1\n");

  const auto created = commands::create_workspace(ours.string(), {}, {}, app_, home_layout_, legacy_settings_);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->notices.empty());
  // The key is left out entirely when there are no notices, rather than written as an empty list.
  EXPECT_FALSE(nlohmann::ordered_json(*created).contains("notices"));
  // The accepted file's text arrives unchanged, locale line included, instead of the default.
  EXPECT_EQ(test::read_file(ours / ".system" / "config.yaml"), "version: 1\nlocale: ja\n");
}

TEST_F(WorkspaceCommandsTest, TheApplicationDirectoryIsNeverAWorkspace) {
  const fs::path app_dir = home() / ".quorvellin";
  fs::create_directories(app_dir / "models" / "whisper");
  ASSERT_TRUE(commands::list_workspaces(app_, home_layout_).has_value());
  const std::string before = registry_text();
  // Covers the application directory itself, the home that contains it, an existing directory
  // inside it and one that does not exist yet.
  for (const fs::path& root : {app_dir, home(), app_dir / "models", app_dir / "new"}) {
    SCOPED_TRACE(root.string());
    // Only the failure is checked for open, since the last root does not exist and may be refused
    // for that reason. Create can make missing directories, so it has to give the same validation
    // code for all four.
    EXPECT_FALSE(commands::open_workspace(root.string(), {}, {}, app_, home_layout_, legacy_settings_).has_value());
    EXPECT_EQ(commands::create_workspace(root.string(), {}, {}, app_, home_layout_, legacy_settings_).error(),
              "validation.request.invalid");
  }
  EXPECT_EQ(registry_text(), before);
  // Neither the bootstrap nor the creation of a directory may have started before the refusal.
  EXPECT_FALSE(fs::exists(app_dir / ".system"));
  EXPECT_FALSE(fs::exists(app_dir / "new"));

  // Registered by an older version and made to look like a workspace: still not deleted.
  const std::string text = "version: 1\nactive_workspace_root: " + default_root().string() +
                           "\nknown_workspaces:\n- root_path: " + default_root().string() +
                           "\n  display_name: d\n- root_path: " + app_dir.string() + "\n  display_name: app\n";
  test::write_file(home_layout_.registry_file(), text);
  const auto layout = WorkspaceLayout::create(app_dir).value();
  // With the bootstrap and a database file in place, the directory passes for a workspace by its
  // contents, and the text above has it registered and inactive. What remains to refuse it is its
  // role as application directory.
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  test::write_file(layout.database_file(), "SQLite format 3");
  EXPECT_EQ(commands::delete_workspace(app_dir.string(), app_, home_layout_, running_).error(),
            "validation.request.invalid");
  EXPECT_TRUE(fs::exists(home_layout_.registry_file()));
  EXPECT_TRUE(fs::is_directory(app_dir / "models" / "whisper"));
  EXPECT_EQ(registry_text(), text);
}

TEST_F(WorkspaceCommandsTest, DeleteRefusesARegisteredRootReplacedByALink) {
  const fs::path doomed = make_workspace("doomed");
  const fs::path other = make_workspace("other");
  open(doomed);
  open(other);
  const std::string before = registry_text();
  // The entry for doomed stays in the registry, but its path now leads to another registered
  // workspace.
  fs::remove_all(doomed);
  fs::create_directory_symlink(other, doomed);
  // The trailing slash matters because it makes the system resolve the link to the directory
  // behind it, so a check for a link on the path as given could miss it.
  for (const std::string& given : {doomed.string(), doomed.string() + "/"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(commands::delete_workspace(given, app_, home_layout_, running_).error(), "validation.request.invalid");
  }
  // A deletion that followed the link would have emptied this workspace under the other one's
  // name.
  EXPECT_TRUE(fs::exists(other / ".system" / "quorvellin.db"));
  EXPECT_EQ(registry_text(), before);
  // The other workspace itself, at its real path, can still be deleted.
  ASSERT_TRUE(commands::delete_workspace(other.string(), app_, home_layout_, running_).has_value());
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(WorkspaceCommandsTest, ProcessesSharingOneHomeNeverLoseEachOthersRegistryUpdates) {
  // Creates the registry before forking, so the children start from one that holds just the
  // default entry.
  ASSERT_TRUE(commands::list_workspaces(app_, home_layout_).has_value());
  constexpr int kProcesses = 4;
  constexpr int kCreatesEach = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, not through test assertions, and ends with _exit.
    // That skips destructors and exit handlers, so the copied fixture is not torn down while the
    // parent still uses the directories.
    if (pid == 0) {
      // Each process has its own workspace mutation lock; only the file lock
      // orders them.
      const StdAtomicFileWriter writer;
      // Built in the child over the same registry file, so the processes meet only there.
      const YamlWorkspaceRegistryRepository repository(home_layout_, writer);
      const StdWorkspaceBootstrapper bootstrapper;
      int failures = 0;
      for (int i = 0; i < kCreatesEach; ++i) {
        // Process and loop number make each root unique, such as p2-7, so no registration can
        // merge with another and the final count is exact.
        const fs::path root = base() / "many" / fmt::format("p{}-{}", p, i);
        if (!register_workspace_directory(repository, bootstrapper, default_root(), root, std::nullopt,
                                          WorkspaceRootRequirement::MayBeCreated, home_layout_.app_dir())) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children have to finish before the registry is read, or the count could be taken too
  // early.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails the first half of the condition, one with a failed
    // registration the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto listed = commands::list_workspaces(app_, home_layout_).value();
  // 1 default plus 4 times 12 gives 49. If one process overwrote another's update the count would
  // be lower, even though every child had reported success.
  EXPECT_EQ(listed.known_workspaces.size(), static_cast<size_t>(1 + kProcesses * kCreatesEach));
}

TEST(StdDirectoryTreeRemoverTest, RemovesLinksAsLinksAndReportsTheSystemError) {
  test::TempDir dir;
  // The tree holds a nested file and two links, so the removal has to descend into real
  // directories but unlink the links without following them.
  const fs::path tree = dir / "tree";
  test::write_file(tree / "a" / "b" / "c.md", "c");
  test::write_file(dir / "outside" / "keep.md", "keep");
  fs::create_directory_symlink(dir / "outside", tree / "a" / "to-outside");
  fs::create_symlink(dir / "outside" / "keep.md", tree / "keep-link.md");
  ASSERT_TRUE(StdDirectoryTreeRemover().remove_tree(tree).has_value());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(test::read_file(dir / "outside" / "keep.md"), "keep");

  // A link given as the root itself is refused, even though it points to a directory. The messages
  // carry the system's text and error number, which callers pass on inside their own.
  fs::create_directory_symlink(dir / "outside", dir / "root-link");
  EXPECT_EQ(StdDirectoryTreeRemover().remove_tree(dir / "root-link").error().message(),
            "Not a directory (os error 20)");
  EXPECT_EQ(StdDirectoryTreeRemover().remove_tree(dir / "missing").error().message(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::workspace
