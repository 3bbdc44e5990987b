#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {
namespace {

// Which call the fake durability calls fail: the writer hands them plain
// function pointers, so the choice lives here.
enum class Failing { FileSync, FileClose, DirectorySync, DirectoryClose };
Failing failing = Failing::FileSync;

bool is_directory(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

int failing_fsync(int fd) {
  const bool fail = failing == (is_directory(fd) ? Failing::DirectorySync : Failing::FileSync);
  if (!fail) return ::fsync(fd);
  errno = EIO;
  return -1;
}

int failing_close(int fd) {
  const bool fail = failing == (is_directory(fd) ? Failing::DirectoryClose : Failing::FileClose);
  // The descriptor is released either way, as close does even when it reports an error.
  ::close(fd);
  if (!fail) return 0;
  errno = EIO;
  return -1;
}

TEST(StdAtomicFileWriterDurabilityTest, EverySyncAndCloseFailureIsReported) {
  struct Case {
    Failing call;
    const char* message_start;
    // Whether the new content is in place when the failure is reported.
    bool replaced;
  };
  const Case cases[] = {
      {Failing::FileSync, "failed to sync temp file ", false},
      {Failing::FileClose, "failed to close temp file ", false},
      {Failing::DirectorySync, "failed to sync directory ", true},
      {Failing::DirectoryClose, "failed to close directory ", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto target = dir / "note.md";
    test::write_file(target, "old");
    failing = c.call;
    const StdAtomicFileWriter writer({failing_fsync, failing_close});
    const auto written = writer.write_bytes(target, "new");
    ASSERT_FALSE(written.has_value()) << c.message_start;
    EXPECT_TRUE(written.error().is_infrastructure()) << c.message_start;
    EXPECT_TRUE(written.error().message().starts_with(c.message_start)) << written.error().message();
    EXPECT_NE(written.error().message().find("Input/output error"), std::string::npos) << written.error().message();
    EXPECT_EQ(test::read_file(target), c.replaced ? "new" : "old") << c.message_start;
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.message_start;
  }
}

}  // namespace
}  // namespace qv::workspace
