/*
 * Drives the workspace commands against a real directory tree and a real YAML registry file, with
 * a fake app handle standing in for path lookup and restart. The tests compare the returned
 * snapshot, the error code and the registry text before and after a call, since a refused command
 * must leave the registry as it was. Command-level tests see only sanitised codes. The restore
 * tests call the application functions directly with collaborators that fail, which shows the raw
 * messages and reaches the paths that put the old registry back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesystem/application/workspace_management.hpp"
#include "filesystem/commands/workspace_commands.hpp"
#include "filesystem/infrastructure/std_atomic_file_writer.hpp"
#include "filesystem/infrastructure/std_directory_tree_remover.hpp"
#include "filesystem/infrastructure/workspace_bootstrapper.hpp"
#include "filesystem/infrastructure/yaml_workspace_registry_repository.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace qv::filesystem {
namespace {

namespace fs = std::filesystem;
using commands::WorkspaceRegistrySnapshotDto;

// A home directory with a documents directory, a fake shell over them, and
// helpers to look at the registry file the commands leave behind.
class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  // The resolver needs the documents directory before a command runs, because the default
  // workspace root is derived from it.
  WorkspaceCommandsTest() {
    fs::create_directories(documents());
    app_.path_resolver.set_home_dir(home());
    app_.path_resolver.set_documents_dir(documents());
  }

  // Canonical, because the temporary directory may sit behind a symbolic link (as /tmp does on
  // macOS) while the tests compare workspace roots as exact strings.
  fs::path base() const { return fs::canonical(dir_.path()); }
  fs::path home() const { return base() / "home"; }
  fs::path documents() const { return home() / "Documents"; }
  fs::path default_root() const { return documents() / "quorvellin"; }
  std::string registry_text() const { return test::read_file(home_layout_.registry_file()); }
  // A directory that is a workspace in every respect, database included.
  fs::path make_workspace(const std::string& name) {
    const fs::path root = base() / name;
    const auto layout = WorkspaceLayout::create(root).value();
    EXPECT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
    // The delete test succeeds with just this text in the file, so a valid database is not needed
    // here.
    test::write_file(layout.database_file(), "SQLite format 3");
    return root;
  }
  // On failure this records the error and returns an empty snapshot, so the calling test goes on
  // without reading a missing value.
  WorkspaceRegistrySnapshotDto open(const fs::path& root, std::optional<std::string> display_name = std::nullopt) {
    auto result = commands::open_workspace(root.string(), std::nullopt, display_name, app_, home_layout_);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(WorkspaceRegistrySnapshotDto{});
  }

  test::TempDir dir_;
  test::FakeAppHandle app_;
  // Must stay below dir_: its initialiser calls home(), which canonicalises the directory that
  // dir_ creates.
  QuorvellinHomeLayout home_layout_ = QuorvellinHomeLayout::create(home()).value();
};

TEST_F(WorkspaceCommandsTest, ListCreatesTheRegistryOnFirstUseAndSerialisesInOrder) {
  const auto snapshot = commands::list_workspaces(app_, home_layout_).value();
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  ASSERT_EQ(snapshot.known_workspaces.size(), 1u);
  EXPECT_TRUE(snapshot.known_workspaces[0].active);
  EXPECT_TRUE(snapshot.known_workspaces[0].missing);  // listing does not bootstrap
  EXPECT_TRUE(fs::exists(home_layout_.registry_file()));

  const nlohmann::ordered_json json = snapshot;
  // The opening brace, key and quotes take 24 characters, and 16 characters of the root bring that
  // to the 40 compared, so the active root has to be the first key.
  EXPECT_EQ(json.dump().substr(0, 40), R"({"activeWorkspaceRoot":")" + default_root().string().substr(0, 16));
  std::vector<std::string> keys;
  // An ordered_json object iterates in insertion order, whereas plain nlohmann::json sorts its
  // keys, so this pins the order in which the fields are written.
  for (const auto& [key, value] : json["knownWorkspaces"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rootPath", "displayName", "active", "missing", "lastOpenedAt"}));
  const nlohmann::ordered_json status = commands::filesystem_foundation_status(WorkspaceLayout::create("/w").value()).value();
  EXPECT_EQ(status.dump(),
            R"({"rootPath":"/w","summary":"Workspace bootstrap is ready for notes=/w/notes, wiki=/w/wiki, system=/w/.system"})");
}

TEST_F(WorkspaceCommandsTest, AnUnresolvableDocumentsDirectoryFailsEveryRegistryCommand) {
  // Without a documents directory there is no default root, and the three commands called here
  // fail before a registry file is written.
  app_.path_resolver.set_documents_dir(std::nullopt);
  EXPECT_EQ(commands::list_workspaces(app_, home_layout_).error(), "filesystem.access_failed");
  EXPECT_EQ(commands::open_workspace(base().string(), {}, {}, app_, home_layout_).error(), "filesystem.access_failed");
  EXPECT_EQ(commands::switch_workspace(base().string(), app_, home_layout_).error(), "filesystem.access_failed");
  EXPECT_FALSE(fs::exists(home_layout_.registry_file()));
}

TEST_F(WorkspaceCommandsTest, OpenRegistersAndBootstrapsWithoutActivating) {
  const fs::path research = base() / "research";
  fs::create_directories(research);
  test::write_file(base() / "plain.txt", "x");
  // A path that does not exist counts as a failed access, while a path that exists but is a
  // regular file counts as a bad request.
  EXPECT_EQ(commands::open_workspace((base() / "absent").string(), {}, {}, app_, home_layout_).error(),
            "filesystem.access_failed");
  EXPECT_EQ(commands::open_workspace((base() / "plain.txt").string(), {}, {}, app_, home_layout_).error(),
            "validation.request.invalid");

  // The default workspace keeps index 0 and the opened one is appended at index 1. With no name
  // given, the last path component serves as display name, and opening alone records no time,
  // because it does not activate.
  auto snapshot = open(research);
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, research.string());
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "research");
  EXPECT_FALSE(snapshot.known_workspaces[1].last_opened_at.has_value());
  EXPECT_TRUE(fs::exists(research / ".gitignore"));
  EXPECT_TRUE(fs::is_directory(research / "wiki" / "archive"));

  // "displayName" wins over "name"; reopening renames in place.
  snapshot = commands::open_workspace(research.string() + "/", "A", "B", app_, home_layout_).value();
  // The call above passed the root with a trailing slash. Still two entries means the path was
  // normalised before the lookup and matched the existing entry.
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "B");
  snapshot = commands::open_workspace(research.string(), "Only name", std::nullopt, app_, home_layout_).value();
  EXPECT_EQ(snapshot.known_workspaces[1].display_name, "Only name");
  // The later listing has to report the same time for the default entry, so neither call may stamp
  // a new one.
  EXPECT_EQ(snapshot.known_workspaces[0].last_opened_at, commands::list_workspaces(app_, home_layout_)
                                                             .value()
                                                             .known_workspaces[0]
                                                             .last_opened_at);

  const std::string before = registry_text();
  // The directory exists, so the refusal comes from its lying inside a registered workspace and
  // not from a missing path.
  fs::create_directories(research / "inner");
  EXPECT_EQ(commands::open_workspace((research / "inner").string(), {}, {}, app_, home_layout_).error(),
            "validation.request.invalid");
  EXPECT_EQ(registry_text(), before);
}

TEST_F(WorkspaceCommandsTest, CreateMakesMissingDirectories) {
  const fs::path root = base() / "new" / "deeper";
  // Both levels of the path are missing. Where open answers an absent directory with an access
  // failure, create makes it and then bootstraps it.
  const auto snapshot = commands::create_workspace(root.string(), {}, {}, app_, home_layout_).value();
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, root.string());
  EXPECT_FALSE(snapshot.known_workspaces[1].missing);
  EXPECT_EQ(snapshot.active_workspace_root, default_root().string());
  EXPECT_EQ(test::read_file(root / ".system" / "config.yaml"), "version: 1\n");
  EXPECT_EQ(commands::create_workspace("relative/path", {}, {}, app_, home_layout_).error(),
            "validation.request.invalid");
}

TEST_F(WorkspaceCommandsTest, DeleteRemovesOnlyAnInactiveRegisteredWorkspace) {
  const fs::path doomed = make_workspace("doomed");
  const fs::path outside = base() / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "keep.md", "keep");
  // One link to a directory and one to a file, both pointing out of the workspace. The delete has
  // to remove the links themselves, and keep.md, read again at the end, shows whether it followed
  // them.
  fs::create_directory_symlink(outside, doomed / "notes" / "linked-dir");
  fs::create_symlink(outside / "keep.md", doomed / "linked-file.md");

  EXPECT_EQ(commands::delete_workspace(doomed.string(), app_, home_layout_).error(), "validation.request.invalid")
      << "the only other workspace is the default, so the registry lists one workspace";
  open(doomed);
  const fs::path plain = base() / "plain";
  fs::create_directories(plain);
  open(plain);
  const std::string before = registry_text();

  struct Refusal {
    fs::path root;
    std::string code;
  };
  // The codes reveal the order of the checks. The default root is registered and active, yet it
  // gets the access code and not the validation code, so existence on disk is tested before the
  // registry is consulted.
  for (const Refusal& refusal : std::vector<Refusal>{
           {default_root(), "filesystem.access_failed"},  // never bootstrapped, so it does not exist
           {base() / "absent", "filesystem.access_failed"},
           {outside, "validation.request.invalid"},  // not registered
           {plain, "validation.request.invalid"},    // registered but holds no workspace database
       }) {
    EXPECT_EQ(commands::delete_workspace(refusal.root.string(), app_, home_layout_).error(), refusal.code)
        << refusal.root;
  }
  // One comparison after the loop covers all four refusals, since none of them may have changed
  // the file.
  EXPECT_EQ(registry_text(), before);
  EXPECT_TRUE(fs::is_directory(plain));

  const auto snapshot = commands::delete_workspace(doomed.string(), app_, home_layout_).value();
  EXPECT_FALSE(fs::exists(doomed));
  EXPECT_EQ(test::read_file(outside / "keep.md"), "keep");
  // The default and plain remain. Plain was registered after doomed, so it moves up from index 2
  // to index 1.
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_EQ(snapshot.known_workspaces[1].root_path, plain.string());
  EXPECT_EQ(registry_text().find("doomed"), std::string::npos);
}

TEST_F(WorkspaceCommandsTest, DeleteRefusesTheHomeDirectoryEvenWhenItIsAWorkspace) {
  const fs::path other = make_workspace("other");
  open(other);
  // The order of these steps matters. The default root lies inside home, and nested roots cannot
  // be opened, so it has to leave the registry before home is opened. An active workspace cannot
  // be removed either, so another one is activated first.
  ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).has_value());
  ASSERT_TRUE(commands::remove_workspace_from_registry(default_root().string(), app_, home_layout_).has_value());
  open(home());
  // With the database in place, home is registered, inactive and complete. None of the other
  // grounds for refusal applies, which leaves what home is or contains.
  test::write_file(home() / ".system" / "quorvellin.db", "SQLite format 3");
  const std::string before = registry_text();
  EXPECT_EQ(commands::delete_workspace(home().string(), app_, home_layout_).error(), "validation.request.invalid");
  // The registry file lives below home, so it would be gone if the delete had started.
  EXPECT_TRUE(fs::exists(home_layout_.registry_file()));
  EXPECT_EQ(registry_text(), before);
}

TEST_F(WorkspaceCommandsTest, ActiveWorkspaceCannotBeDeletedOrForgotten) {
  const fs::path other = make_workspace("other");
  open(other);
  ASSERT_TRUE(commands::switch_workspace(other.string(), app_, home_layout_).value().restart_started);
  // The workspace exists, is registered and has its database, so being active is what both
  // commands object to. Another workspace has to be activated before this one can go.
  EXPECT_EQ(commands::delete_workspace(other.string(), app_, home_layout_).error(), "validation.request.invalid");
  EXPECT_EQ(commands::remove_workspace_from_registry(other.string(), app_, home_layout_).error(),
            "validation.request.invalid");
  EXPECT_TRUE(fs::exists(other / ".system" / "quorvellin.db"));
}

TEST_F(WorkspaceCommandsTest, RemoveFromRegistryKeepsFilesAndAcceptsAVanishedDirectory) {
  const fs::path kept = make_workspace("kept");
  const fs::path vanished = make_workspace("vanished");
  open(kept);
  open(vanished);
  // Removed only after registration, so the entry must be found by its path with nothing left on
  // disk to resolve.
  fs::remove_all(vanished);

  auto snapshot = commands::remove_workspace_from_registry(vanished.string(), app_, home_layout_).value();
  EXPECT_EQ(snapshot.known_workspaces.size(), 2u);
  // The trailing slash has to match the stored entry without one.
  snapshot = commands::remove_workspace_from_registry(kept.string() + "/", app_, home_layout_).value();
  ASSERT_EQ(snapshot.known_workspaces.size(), 1u);
  EXPECT_TRUE(fs::exists(kept / ".system" / "quorvellin.db"));
  // The directory still exists, but the entry went with the previous call, so a second removal is
  // refused and not silently accepted.
  EXPECT_EQ(commands::remove_workspace_from_registry(kept.string(), app_, home_layout_).error(),
            "validation.request.invalid");
  EXPECT_EQ(commands::remove_workspace_from_registry("relative", app_, home_layout_).error(),
            "validation.request.invalid");
}

TEST_F(WorkspaceCommandsTest, SwitchActivatesAndRequestsRestart) {
  const fs::path target = make_workspace("target");
  // Exists on disk but is never opened, so switching to it can fail only on the registry lookup.
  fs::create_directories(base() / "stranger");
  open(target);
  const std::string before = registry_text();
  EXPECT_EQ(commands::switch_workspace((base() / "stranger").string(), app_, home_layout_).error(),
            "validation.request.invalid");
  EXPECT_EQ(registry_text(), before);
  // A refused switch must not ask for a restart; the counter reaches 1 only after the accepted
  // switch below.
  EXPECT_EQ(app_.process_control.restart_requests(), 0);

  const auto started = shared::Timestamp::now();
  const auto result = commands::switch_workspace(target.string(), app_, home_layout_).value();
  EXPECT_EQ(result.active_workspace_root, target.string());
  EXPECT_TRUE(result.restart_started);
  EXPECT_TRUE(result.restart_required);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(app_.process_control.restart_requests(), 1);
  const auto snapshot = commands::list_workspaces(app_, home_layout_).value();
  EXPECT_EQ(snapshot.active_workspace_root, target.string());
  // The start time is cut to whole seconds in case the registry stores no fraction: a start at
  // 10.7 becomes 10, so a stored 10 still passes.
  EXPECT_GE(shared::parse_timestamp(*snapshot.known_workspaces[1].last_opened_at).value(),
            shared::Timestamp::from_unix_seconds(started.unix_seconds()));
  const nlohmann::ordered_json json = result;
  // A missing error is written as null and its key is kept, so readers of the JSON can rely on all
  // four keys.
  EXPECT_EQ(json.dump(), R"({"activeWorkspaceRoot":")" + target.string() +
                             R"(","restartStarted":true,"restartRequired":true,"error":null})");
}

TEST_F(WorkspaceCommandsTest, AFailedRestartPutsThePreviousRegistryBack) {
  const fs::path target = make_workspace("target");
  open(target);
  const std::string before = registry_text();
  app_.process_control.fail_restart_with(shared::DomainError::infrastructure("no event loop"));
  // A failed restart does not fail the command. It comes back inside the result, next to the root
  // that is active again after the rollback.
  const auto result = commands::switch_workspace(target.string(), app_, home_layout_).value();
  EXPECT_EQ(result.active_workspace_root, default_root().string());
  EXPECT_FALSE(result.restart_started);
  EXPECT_TRUE(result.restart_required);
  EXPECT_EQ(result.error, "infrastructure error: no event loop");
  // Equal text means that the opening time stamped by the switch is undone as well, not just the
  // active root.
  EXPECT_EQ(registry_text(), before);
}

// Stand-ins that fail on purpose, to reach the restore paths.
class FailingRemover final : public DirectoryTreeRemover {
 public:
  shared::Result<void> remove_tree(const fs::path&) const override {
    // Has the same shape as the errors of the real remover, system text followed by the error
    // number, so the combined messages can be compared in full.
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
  shared::Result<void> bootstrap(const WorkspaceLayout&) const override {
    return std::unexpected(shared::DomainError::infrastructure("disk full"));
  }
};

// The real repository, whose saves fail from the given one on.
class FlakyRepository final : public WorkspaceRegistryRepository {
 public:
  // Counting starts at one: with 2, the first save goes through and the second and later ones
  // fail.
  FlakyRepository(const WorkspaceRegistryRepository& inner, int first_failing_save)
      : inner_(inner), first_failing_save_(first_failing_save) {}
  shared::Result<std::optional<WorkspaceRegistry>> load() const override { return inner_.load(); }
  shared::Result<void> save(const WorkspaceRegistry& registry) const override {
    // The counter rises before the comparison, so a refused save counts too and the repository
    // never recovers. With 2, the values compared are 1 (passes) and 2 (fails).
    if (++saves_ >= first_failing_save_) {
      return std::unexpected(shared::DomainError::infrastructure("registry volume is read-only"));
    }
    return inner_.save(registry);
  }

 private:
  // Held by reference, so the wrapped repository must outlive this object.
  const WorkspaceRegistryRepository& inner_;
  int first_failing_save_;
  // Mutable because save is const in the interface, yet each call has to be counted.
  mutable int saves_ = 0;
};

// Starts each test with target registered but inactive, and with before_ holding the registry text
// that a rollback has to reproduce. The base constructor has already prepared the fake shell, so
// the commands can be used in this constructor.
class WorkspaceRestoreTest : public WorkspaceCommandsTest {
 protected:
  WorkspaceRestoreTest() {
    target_ = make_workspace("target");
    open(target_);
    before_ = registry_text();
  }

  StdAtomicFileWriter writer_;
  // Works on the same registry file as the commands. It stays below writer_, which has to be
  // constructed before it is passed in here.
  YamlWorkspaceRegistryRepository repository_{home_layout_, writer_};
  fs::path target_;
  std::string before_;
};

TEST_F(WorkspaceRestoreTest, AFailedDeleteListsTheWorkspaceAgain) {
  // The delete first saves a registry without the target, then removes the tree, and saves the old
  // registry again if the removal fails. The remover does nothing here, so only the registry can
  // differ afterwards.
  const auto result = delete_workspace_directory(repository_, FailingRemover(), default_root(), target_, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "failed to delete workspace " + target_.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(registry_text(), before_);

  // The first save (the removal) succeeds, the restore fails: both errors are reported.
  const FlakyRepository flaky(repository_, 2);
  const auto doubly = delete_workspace_directory(flaky, FailingRemover(), default_root(), target_, {});
  ASSERT_FALSE(doubly.has_value());
  EXPECT_EQ(doubly.error().message(), "failed to delete workspace " + target_.string() +
                                          ": Permission denied (os error 13); failed to restore workspace "
                                          "registry: infrastructure error: registry volume is read-only");
  // The restore failed, so the entry stays gone although the directory is still there. That is why
  // the message has to carry both errors.
  EXPECT_EQ(registry_text().find(target_.string()), std::string::npos);
}

TEST_F(WorkspaceRestoreTest, ARealDeleteFailureRestoresTheRegistry) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  // Without write permission on wiki, its archive folder cannot be unlinked, so the real remover
  // fails partway.
  ASSERT_EQ(::chmod((target_ / "wiki").c_str(), 0500), 0);
  // The mode is put back straight after this call and before the checks, so that a failing check
  // cannot leave a directory that resists cleanup.
  const auto result = commands::delete_workspace(target_.string(), app_, home_layout_);
  ::chmod((target_ / "wiki").c_str(), 0700);
  EXPECT_EQ(result.error(), "infrastructure.unexpected");
  EXPECT_EQ(registry_text(), before_);
}

TEST_F(WorkspaceRestoreTest, DeleteNeverRemovesADirectoryThatHoldsAProtectedOne) {
  // The protected directory lies below the workspace, so this tests containment and not equality.
  // The real remover is used, which means that a missed check would really delete notes.
  const ProtectedDirectories protect{{target_ / "notes"}};
  const auto result = delete_workspace_directory(repository_, StdDirectoryTreeRemover(), default_root(), target_, protect);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shared::sanitize_domain_error(result.error()), "validation.request.invalid");
  EXPECT_TRUE(fs::exists(target_ / "notes"));
  EXPECT_EQ(registry_text(), before_);
}

TEST_F(WorkspaceRestoreTest, DeleteRefusesARootNestedWithAnotherRegisteredOrActiveOne) {
  // Nested roots can only come from a hand-edited registry.
  const fs::path inner = target_ / "notes" / "inner";
  const auto layout = WorkspaceLayout::create(inner).value();
  // The inner root gets its folders and a database file, so a refusal to delete it cannot be
  // blamed on an incomplete workspace.
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  test::write_file(layout.database_file(), "SQLite format 3");
  const fs::path other = make_workspace("other");
  const auto entry = [](const fs::path& root) { return KnownWorkspace::create(root, "w", std::nullopt).value(); };
  struct Case {
    fs::path active;
    fs::path deleted;
    std::string message;
  };
  // The first two cases delete the outer root, once with an unrelated workspace active and once
  // with the inner one active, and expect the same message. The third deletes the inner root and
  // expects the opposite relation to be named.
  const Case cases[] = {
      {other, target_, "refusing to delete " + target_.string() + ": it contains workspace " + inner.string()},
      {inner, target_, "refusing to delete " + target_.string() + ": it contains workspace " + inner.string()},
      {other, inner, "refusing to delete " + inner.string() + ": it lies inside workspace " + target_.string()},
  };
  for (const auto& c : cases) {
    // The registry type and the repository accept nested roots, which open refuses, so the state
    // is saved directly and not built through commands.
    const auto nested = WorkspaceRegistry::try_new(c.active, {entry(other), entry(target_), entry(inner)}).value();
    ASSERT_TRUE(repository_.save(nested).has_value());
    // Read inside the loop because each case saves a registry of its own.
    const std::string saved = registry_text();
    const auto result =
        delete_workspace_directory(repository_, StdDirectoryTreeRemover(), default_root(), c.deleted, {});
    ASSERT_FALSE(result.has_value()) << c.message;
    // Comparing whole errors checks the kind as well as the text.
    EXPECT_EQ(result.error(), shared::DomainError::validation(c.message));
    EXPECT_TRUE(fs::exists(layout.database_file())) << c.message;
    EXPECT_EQ(registry_text(), saved) << c.message;
  }
}

TEST_F(WorkspaceRestoreTest, SwitchRestoreFailureIsTheCommandsError) {
  // When the rollback works, the refused restart is data in the outcome and the call itself
  // succeeds.
  const auto outcome = switch_active_workspace(repository_, RefusingRestarter(), default_root(), target_).value();
  EXPECT_FALSE(outcome.restart_started);
  EXPECT_EQ(outcome.restart_error->display(), "validation error: restart refused");
  EXPECT_EQ(registry_text(), before_);

  const FlakyRepository flaky(repository_, 2);
  const auto failed = switch_active_workspace(flaky, RefusingRestarter(), default_root(), target_);
  // The first save activates the target and the second, the rollback, fails. The call then fails
  // with the save error, and the refused restart no longer shows in the message.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "registry volume is read-only");
}

TEST_F(WorkspaceRestoreTest, AFailedBootstrapLeavesTheRegistryUnchanged) {
  // MayBeCreated lets the absent directory pass the existence check, so that the call gets as far
  // as the bootstrapper.
  const auto result = register_workspace_directory(repository_, FailingBootstrapper(), default_root(),
                                                   base() / "fresh", std::nullopt,
                                                   WorkspaceRootRequirement::MayBeCreated);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "disk full");
  EXPECT_EQ(registry_text(), before_);
}

TEST(StdDirectoryTreeRemoverTest, RemovesLinksAsLinksAndReportsTheSystemError) {
  test::TempDir dir;
  const fs::path tree = dir / "tree";
  test::write_file(tree / "a" / "b" / "c.md", "c");
  test::write_file(dir / "outside" / "keep.md", "keep");
  fs::create_directory_symlink(dir / "outside", tree / "a" / "to-outside");
  fs::create_symlink(dir / "outside" / "keep.md", tree / "keep-link.md");
  ASSERT_TRUE(StdDirectoryTreeRemover().remove_tree(tree).has_value());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(test::read_file(dir / "outside" / "keep.md"), "keep");

  // A link given as the root itself is refused and not followed. The expected messages join the
  // system text to its number: 20 is ENOTDIR and 2 is ENOENT.
  fs::create_directory_symlink(dir / "outside", dir / "root-link");
  EXPECT_EQ(StdDirectoryTreeRemover().remove_tree(dir / "root-link").error().message(),
            "Not a directory (os error 20)");
  EXPECT_EQ(StdDirectoryTreeRemover().remove_tree(dir / "missing").error().message(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::filesystem
