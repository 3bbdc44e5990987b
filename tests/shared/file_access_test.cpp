#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/file_access.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

namespace fs = std::filesystem;

// Each of these would hang the reader (a FIFO without a writer), read until
// memory runs out (/dev/zero) or take in a directory: all are refused at once.
TEST(FileReadTest, OnlyRegularFilesWithinTheLimitAreRead) {
  test::TempDir dir;
  test::write_file(dir / "note.md", "text");
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.md");
  fs::create_symlink(dir / "note.md", dir / "link.md");
  fs::create_directory(dir / "folder.md");
  {
    test::write_file(dir / "big.md", "");
    fs::resize_file(dir / "big.md", kFileReadLimit + 1);
    test::write_file(dir / "limit.md", "");
    fs::resize_file(dir / "limit.md", kFileReadLimit);
  }
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket.md").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    SymlinkPolicy links;
    std::error_code expected;  // none: read
  };
  const Case cases[] = {
      {"note.md", SymlinkPolicy::Refuse, {}},
      {"limit.md", SymlinkPolicy::Refuse, {}},
      {"link.md", SymlinkPolicy::Follow, {}},
      {"link.md", SymlinkPolicy::Refuse, FileReadError::SymbolicLink},
      {"fifo.md", SymlinkPolicy::Follow, FileReadError::NotRegularFile},
      {"socket.md", SymlinkPolicy::Follow, std::error_code(ENXIO, std::system_category())},
      {"zero.md", SymlinkPolicy::Follow, FileReadError::NotRegularFile},
      {"zero.md", SymlinkPolicy::Refuse, FileReadError::SymbolicLink},
      {"folder.md", SymlinkPolicy::Follow, FileReadError::NotRegularFile},
      {"big.md", SymlinkPolicy::Follow, FileReadError::TooLarge},
      {"missing.md", SymlinkPolicy::Follow, std::error_code(ENOENT, std::system_category())},
  };
  for (const Case& c : cases) {
    const auto read = read_file_bytes(dir / c.name, c.links);
    if (!c.expected) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().message());
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), c.expected) << c.name << ": " << read.error().message();
    }
  }
  ::close(socket_fd);
  EXPECT_EQ(read_file_bytes(dir / "note.md").value(), "text");
  // A reader that names its own limit takes in up to that, and no more.
  EXPECT_EQ(read_file_bytes(dir / "big.md", SymlinkPolicy::Refuse, kFileReadLimit + 1).value().size(),
            kFileReadLimit + 1);
  EXPECT_EQ(read_file_bytes(dir / "note.md", SymlinkPolicy::Refuse, 3).error(), FileReadError::TooLarge);
}

// The reader sizes its buffer by the size at open and stops once that much has
// been read; a file that holds more than it said (procfs says 0) is read on to
// its end, and a name in an open directory reads like its whole path.
TEST(FileReadTest, FilesAreReadToTheirEndWhateverSizeTheyReport) {
  const auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nPid:"), std::string::npos) << *status;
  EXPECT_TRUE(status->ends_with('\n'));

  test::TempDir dir;
  const std::string text(100'000, 'x');
  test::write_file(dir / "note.md", text);
  test::write_file(dir / "empty.md", "");
  fs::create_symlink(dir / "note.md", dir / "link.md");
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(read_file_bytes_at(directory, "note.md").value(), text);
  EXPECT_EQ(read_file_bytes_at(directory, "empty.md").value(), "");
  EXPECT_EQ(read_file_bytes_at(directory, "link.md", SymlinkPolicy::Refuse).error(), FileReadError::SymbolicLink);
  EXPECT_EQ(read_file_bytes_at(directory, "missing.md").error(), std::errc::no_such_file_or_directory);
  ::close(directory);
}

TEST(FileReadTest, RefusalsReadAsSentencesWithoutAnOsErrorNumber) {
  EXPECT_EQ(system_error_text(make_error_code(FileReadError::TooLarge)), "file is larger than 10 MiB");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ControlCharacterTest, CZeroDeleteAndCOneAreControls) {
  for (const char* text : {"a\tb", "a\nb", "\x7f", "\xc2\x80", "\xc2\x9f", "\x1b[0m"}) {
    EXPECT_TRUE(contains_control_character(text)) << text;
  }
  EXPECT_TRUE(contains_control_character(std::string_view("a\0b", 3)));
  for (const char* text : {"", "plain name.md", "a\\b", "\xc2\xa0", "日本語", "\xff"}) {
    EXPECT_FALSE(contains_control_character(text)) << text;
  }
}

}  // namespace
}  // namespace qv::shared
