#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "maintenance/infrastructure/file_maintenance_records.hpp"
#include "support/power_loss.hpp"
#include "support/temp_dir.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "sync/infrastructure/startup_snapshot_file.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A workspace on a disk that loses power right after each write was
// acknowledged: whatever the program said was saved must still be there when
// the workspace is read again. The simulation drops what was not synced, so a
// writer that skips a sync loses its write here as it would on the machine.
class PowerLossAfterAnAcknowledgedWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(root() / "notes" / "day.md", "# Day\n\nThe old text.\n");
    fs::create_directories(root() / "wiki");
    fs::create_directories(root() / ".system");
  }
  fs::path root() const { return dir_ / "workspace"; }

  TempDir dir_;
  const workspace::StdAtomicFileWriter writer_{{&PowerLoss::fsync, &PowerLoss::close}};
};

TEST_F(PowerLossAfterAnAcknowledgedWrite, EveryNoteTheWriterSavedIsThereAfterThePowerCameBack) {
  const struct {
    const char* what;
    fs::path relative;
  } cases[] = {
      {"a note replaced", "notes/day.md"},
      {"a new note in an existing folder", "notes/new.md"},
      {"a new note in folders made for it", "notes/garden/deep/new.md"},
      {"a wiki page", "wiki/spaced-practice.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PowerLoss disk(root());
    const std::string text = std::string("# Saved\n\n") + c.what + "\n";
    ASSERT_TRUE(writer_.write_bytes(root() / c.relative, text));
    disk.lose_power();
    ASSERT_TRUE(fs::exists(root() / c.relative));
    EXPECT_EQ(read_file(root() / c.relative), text);
  }
}

// The simulation itself: without the writer's syncs the write does not last,
// so the test above would see a writer that skipped one.
TEST_F(PowerLossAfterAnAcknowledgedWrite, AWriterThatSkipsItsSyncLosesTheWrite) {
  const workspace::StdAtomicFileWriter careless{{&PowerLoss::skipped_fsync, &PowerLoss::close}};
  PowerLoss disk(root());
  ASSERT_TRUE(careless.write_bytes(root() / "notes" / "day.md", "# Day\n\nThe new text.\n"));
  ASSERT_TRUE(careless.write_bytes(root() / "notes" / "other.md", "# Other\n"));
  disk.lose_power();
  EXPECT_EQ(read_file(root() / "notes" / "day.md"), "# Day\n\nThe old text.\n");
  EXPECT_FALSE(fs::exists(root() / "notes" / "other.md"));
}

TEST_F(PowerLossAfterAnAcknowledgedWrite, TheRecordsOfAMergeAndAThemeAreThereForTheNextStart) {
  const maintenance::FileMaintenanceRecords records(root() / ".system", writer_);
  const maintenance::InterruptedMerge merge{shared::ConceptId::try_new("spaced-practice").value(),
                                            shared::ConceptId::try_new("spacing").value(), "# Spaced practice\n",
                                            "0123abcd", "4567cdef"};
  const maintenance::InterruptedThemeSynthesis theme{shared::ConceptId::try_new("memory").value(), "89abcdef"};
  {
    PowerLoss disk(root());
    ASSERT_TRUE(records.record_merge(merge));
    ASSERT_TRUE(records.record_theme_synthesis(theme));
    disk.lose_power();
  }
  const auto merge_after = records.interrupted_merge();
  ASSERT_TRUE(merge_after) << merge_after.error().message();
  EXPECT_EQ(*merge_after, merge);
  const auto theme_after = records.interrupted_theme_synthesis();
  ASSERT_TRUE(theme_after) << theme_after.error().message();
  EXPECT_EQ(*theme_after, theme);
}

TEST_F(PowerLossAfterAnAcknowledgedWrite, TheStartUpStateFileIsTheOneLastWritten) {
  const auto layout = workspace::WorkspaceLayout::create(root()).value();
  sync::StartupNoteSnapshotSection notes;
  notes.invalid_paths = {"notes/first.md"};
  sync::write_startup_reconciliation_snapshot(layout, writer_, notes, {});
  {
    PowerLoss disk(root());
    notes.invalid_paths = {"notes/second.md"};
    sync::write_startup_reconciliation_snapshot(layout, writer_, notes, {});
    disk.lose_power();
  }
  EXPECT_THAT(sync::read_startup_reconciliation_snapshot(layout).invalid_note_paths, ElementsAre("notes/second.md"));
}

}  // namespace
}  // namespace qv::test
