#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

bool readable_soon(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 2000) == 1 && (entry.revents & POLLIN) != 0;
}

bool readable_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(SingleInstanceTest, ALaterLaunchWakesTheFirstAndEachHomeHasItsOwn) {
  test::TempDir dir;
  const auto app_dir = dir / "home" / ".quorvellin";
  auto first = SingleInstance::claim(app_dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::First);
  EXPECT_FALSE(readable_now((*first)->wake_fd()));

  // The lock belongs to one open file, so a second claim in this process is
  // refused as another process's would be.
  auto later = SingleInstance::claim(app_dir);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  ASSERT_EQ((*later)->role(), SingleInstance::Role::Later);
  ASSERT_TRUE((*later)->wake_first().has_value());
  ASSERT_TRUE((*later)->wake_first().has_value());
  EXPECT_TRUE(readable_soon((*first)->wake_fd()));
  (*first)->drain_wake_requests();
  EXPECT_FALSE(readable_now((*first)->wake_fd()));

  // Another home directory runs side by side.
  auto elsewhere = SingleInstance::claim(dir / "other-home" / ".quorvellin");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ((*elsewhere)->role(), SingleInstance::Role::First);

  // When the first ends, the next launch is the first again.
  first->reset();
  later->reset();
  auto next = SingleInstance::claim(app_dir);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->role(), SingleInstance::Role::First);
}

TEST(SingleInstanceTest, AStrayFileInPlaceOfThePipeIsReplacedAndAnUnusableLockFails) {
  test::TempDir dir;
  const auto app_dir = dir / ".quorvellin";
  test::write_file(app_dir / "instance.fifo", "not a pipe");
  auto first = SingleInstance::claim(app_dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  struct stat info{};
  ASSERT_EQ(::lstat((app_dir / "instance.fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // A directory where the lock file belongs makes the claim fail, not hang.
  test::TempDir other;
  std::filesystem::create_directories(other / ".quorvellin" / "instance.lock");
  EXPECT_FALSE(SingleInstance::claim(other / ".quorvellin").has_value());
}

}  // namespace
}  // namespace qv::platform
