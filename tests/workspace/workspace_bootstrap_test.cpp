/*
 * Checks how a workspace folder is set up and how one is chosen at startup. The bootstrap tests
 * lay a layout over a temporary directory, run the bootstrapper and inspect the directories and
 * starter files; a failed run has to undo what it made. The activation tests work a level higher,
 * where activate_startup_workspace consults the stored registry, settles on a root and bootstraps
 * it. Tests that compare the schema file pin the locale first, because the schema template is
 * selected by locale.
 */
#include <gtest/gtest.h>

#include "support/scoped_locale.hpp"
#include "support/temp_dir.hpp"
#include "workspace/application/bootstrap_workspace.hpp"
#include "workspace/domain/workspace_schema_template.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/workspace_bootstrapper.hpp"
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;

// Spelled out in full and not taken from kWorkspaceGitignore, so a change to the shipped text has
// to be repeated here on purpose.
constexpr std::string_view kExpectedGitignore =
    "# OS / editor noise\n.DS_Store\n*.swp\n*.swo\n*~\n.tmp/\n*.tmp\n\n"
    "# Runtime logs / volatile app state\n.system/logs/\n.system/git-sync-status.json\n"
    ".system/startup-reconciliation-state.json\n\n"
    "# Large local model binaries\n.system/models/\n\n"
    "# Live SQLite database files\n.system/quorvellin.db\n.system/quorvellin.db-wal\n"
    ".system/quorvellin.db-shm\n.system/quorvellin.db-journal\n";

using test::ScopedLocale;

// Takes over every legacy settings file.
class AcceptingLegacySettings final : public LegacySettingsCheck {
 public:
  // Both arguments are ignored and an empty Result means success, so the takeover goes ahead
  // whatever the legacy file contains.
  shared::Result<void> check(std::string_view, const WorkspaceLayout&) const override { return {}; }
};

// Starts from a root that does not exist yet: the bootstrapper has to create ws itself before the
// folders and files inside it.
TEST(WorkspaceBootstrapTest, EmptyDirectoryGetsSkeletonAndStarterFiles) {
  ScopedLocale locale("en_US.UTF-8");
  test::TempDir dir;
  const auto layout = WorkspaceLayout::create(dir / "ws").value();
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  for (const auto& directory :
       {layout.notes_dir(), layout.wiki_dir(), layout.wiki_archive_dir(), layout.system_dir(), layout.logs_dir()}) {
    EXPECT_TRUE(fs::is_directory(directory)) << directory;
  }
  EXPECT_EQ(test::read_file(layout.settings_file()), "version: 1\n");
  EXPECT_EQ(kWorkspaceGitignore, kExpectedGitignore);
  // Pins the length too, so an edit made alike in both texts still fails here if it changes the
  // size.
  EXPECT_EQ(kWorkspaceGitignore.size(), 359u);
  EXPECT_EQ(test::read_file(layout.gitignore_file()), kExpectedGitignore);
  EXPECT_EQ(test::read_file(layout.schema_file()), select_schema_template_for_locale("en_US.UTF-8"));
  EXPECT_TRUE(test::read_file(layout.schema_file()).starts_with("# SCHEMA.md\n"));
}

// Legacy settings and schema are copied word for word to their new places and the originals stay.
// Files already at the new place, such as the .gitignore here, are kept.
TEST(WorkspaceBootstrapTest, TakesOverLegacyFilesAndNeverOverwrites) {
  ScopedLocale locale("ja_JP.UTF-8");
  test::TempDir dir;
  const auto layout = WorkspaceLayout::create(dir.path()).value();
  test::write_file(layout.legacy_settings_file(), "version: 1\nprovider: claude\n");
  test::write_file(layout.legacy_schema_file(), "## Workspace Description\n\nold\n");
  test::write_file(layout.gitignore_file(), "mine\n");
  const AcceptingLegacySettings accepting;
  const auto report = StdWorkspaceBootstrapper(accepting).bootstrap(layout);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->notices.empty());
  EXPECT_EQ(test::read_file(layout.settings_file()), "version: 1\nprovider: claude\n");
  EXPECT_EQ(test::read_file(layout.schema_file()), "## Workspace Description\n\nold\n");
  EXPECT_TRUE(fs::exists(layout.legacy_settings_file()));
  EXPECT_TRUE(fs::exists(layout.legacy_schema_file()));
  EXPECT_EQ(test::read_file(layout.gitignore_file()), "mine\n");

  // A second bootstrap changes nothing; a deleted starter file comes back from the template.
  test::write_file(layout.settings_file(), "edited\n");
  // The legacy schema has to go as well; otherwise the second bootstrap would take it over again
  // and the template would not be used.
  fs::remove(layout.legacy_schema_file());
  fs::remove(layout.schema_file());
  ASSERT_TRUE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  EXPECT_EQ(test::read_file(layout.settings_file()), "edited\n");
  EXPECT_EQ(test::read_file(layout.schema_file()), select_schema_template_for_locale("ja_JP.UTF-8"));
}

// Provokes failures at different steps and checks both the message and the rollback: directories
// made earlier in the run are gone again, while what was there before stays.
TEST(WorkspaceBootstrapTest, FailuresNameTheirStep) {
  test::TempDir dir;
  const auto layout = WorkspaceLayout::create(dir.path()).value();
  // A plain file in the place of wiki/ makes creating that directory fail.
  test::write_file(dir / "wiki", "a file where the wiki directory belongs");
  auto result = StdWorkspaceBootstrapper().bootstrap(layout);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().message().starts_with("failed to create workspace directory " + layout.wiki_dir().string() + ": "))
      << result.error().message();
  // A failed bootstrap leaves the folder as it found it.
  EXPECT_FALSE(fs::exists(layout.notes_dir()));
  EXPECT_EQ(test::read_file(dir / "wiki"), "a file where the wiki directory belongs");

  // Clears the first obstacle so that the next run gets past wiki/ and fails on the legacy
  // settings instead.
  fs::remove(dir / "wiki");
  fs::create_directories(layout.legacy_settings_file());  // a legacy file that cannot be read
  result = StdWorkspaceBootstrapper().bootstrap(layout);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to read legacy settings config " +
                                                   layout.legacy_settings_file().string() + ": not a regular file"))
      << result.error().message();
  // No default settings file may appear after a failed takeover, since a later start keeps an
  // existing file and would then pass over the legacy one.
  EXPECT_FALSE(fs::exists(layout.settings_file()));
  for (const fs::path& made : {layout.notes_dir(), layout.wiki_dir(), layout.system_dir()}) {
    EXPECT_FALSE(fs::exists(made)) << made;
  }
  fs::remove(layout.legacy_settings_file());

  // A ".system" that is a file fails the start after notes/ and wiki/ were made: both go again.
  test::write_file(dir / ".system", "not a folder");
  ASSERT_FALSE(StdWorkspaceBootstrapper().bootstrap(layout).has_value());
  // The one entry left is the .system file that caused the failure. The default-constructed
  // iterator marks the end of the listing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Builds the summary from the layout's paths alone; nothing is bootstrapped here.
TEST(WorkspaceBootstrapTest, DescribesTheFoundation) {
  const auto status = describe_filesystem_foundation(WorkspaceLayout::create("/w").value());
  EXPECT_EQ(status.root_path, "/w");
  EXPECT_EQ(status.summary, "Workspace bootstrap is ready for notes=/w/notes, wiki=/w/wiki, system=/w/.system");
}

// Gives each test its own home below a temporary directory, so the registry and the default
// workspace stay away from the real user's files. Neither home nor Documents is created in
// advance.
class StartupActivationTest : public ::testing::Test {
 protected:
  fs::path documents() const { return dir_.path() / "home" / "Documents"; }
  fs::path default_root() const { return documents() / "quorvellin"; }

  // Declaration order matters: home_ is built from dir_, and repository_ from home_ and writer_,
  // so each must come after what it uses.
  test::TempDir dir_;
  QuorvellinHomeLayout home_ = QuorvellinHomeLayout::create(dir_.path() / "home").value();
  StdAtomicFileWriter writer_;
  YamlWorkspaceRegistryRepository repository_{home_, writer_};
  StdWorkspaceBootstrapper bootstrapper_;
};

// With no registry and no folders, activation creates the default workspace below Documents and
// records it as both active and known.
TEST_F(StartupActivationTest, FirstRunRegistersAndBootstrapsTheDefaultWorkspace) {
  ScopedLocale locale(nullptr);
  const auto layout = activate_startup_workspace(documents(), repository_, bootstrapper_).value();
  EXPECT_EQ(layout.root(), default_root());
  EXPECT_EQ(test::read_file(layout.settings_file()), "version: 1\n");
  EXPECT_EQ(test::read_file(layout.gitignore_file()), kExpectedGitignore);
  EXPECT_EQ(test::read_file(layout.schema_file()), select_schema_template_for_locale(""));
  const std::string registry = test::read_file(home_.registry_file());
  // Compares just the beginning, up to last_opened_at, because the time that follows changes with
  // each run.
  EXPECT_TRUE(registry.starts_with("version: 1\nactive_workspace_root: " + default_root().string() +
                                   "\nknown_workspaces:\n- root_path: " + default_root().string() +
                                   "\n  display_name: quorvellin\n  last_opened_at: "))
      << registry;

  // The next start opens the same workspace and leaves the registry as it is.
  const auto again = activate_startup_workspace(documents(), repository_, bootstrapper_).value();
  EXPECT_EQ(again.root(), default_root());
  EXPECT_EQ(test::read_file(home_.registry_file()), registry);
}

// The registry lists gone first and other second, but only other exists on disk. Activation has to
// skip the missing root, open other and save the switch.
TEST_F(StartupActivationTest, FallsBackToTheFirstKnownRootThatStillExists) {
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  const fs::path gone = dir_.path() / "gone";
  auto registry = WorkspaceRegistry::for_compatibility_workspace(gone, shared::Timestamp::from_unix_seconds(0)).value();
  ASSERT_TRUE(registry.register_workspace(other, "Other").has_value());
  ASSERT_TRUE(repository_.save(registry).has_value());

  // Taken before activation as a lower bound, since the exact opening time cannot be known.
  const auto before = shared::Timestamp::now();
  const auto layout = activate_startup_workspace(documents(), repository_, bootstrapper_).value();
  EXPECT_EQ(layout.root(), other);
  EXPECT_TRUE(fs::exists(layout.gitignore_file()));
  const auto stored = repository_.load().value().value();
  EXPECT_EQ(stored.active_workspace_root(), other);
  // Index 1 is other, the second one registered. Falling back to it counts as opening it, so its
  // time must be no earlier than the call.
  EXPECT_GE(*stored.known_workspaces()[1].last_opened_at(), before);

  // Now no known root is left. Activation then fails and does not quietly create the default
  // workspace, as it would on a first run.
  fs::remove_all(other);
  const auto failed = activate_startup_workspace(documents(), repository_, bootstrapper_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "active workspace root must be an existing directory");
}

}  // namespace
}  // namespace qv::workspace
