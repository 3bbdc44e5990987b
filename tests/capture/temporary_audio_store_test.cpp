#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "capture/voice_test_environment.hpp"
#include "capture/infrastructure/private_audio_files.hpp"
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"
#include "support/temp_dir.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using shared::DomainError;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

RecordingSessionId id(const char* text = kId) { return *RecordingSessionId::try_from_string(text); }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class TemporaryAudioStore : public ::testing::Test {
 protected:
  qv::test::TempDir dir_;
  fs::path root_ = dir_ / "private" / "audio";
  StdTemporaryAudioFileManager store_{root_};
};

TEST_F(TemporaryAudioStore, PersistLoadDeleteAndRetentionOfOneSession) {
  EXPECT_EQ(store_.load(id()).value(), std::nullopt);
  const auto first = store_.persist(id(), "first bytes");
  ASSERT_TRUE(first) << first.error().display();
  // Made on first use, private: the directory 0700, the file 0600.
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(root_.parent_path()), 0700u);
  EXPECT_EQ(first->path, (root_ / (std::string(kId) + ".wav")).string());
  EXPECT_EQ(mode_of(first->path), 0600u);
  // A second persist overwrites.
  const auto second = store_.persist(id(), "2nd");
  ASSERT_TRUE(second);
  EXPECT_EQ(qv::test::read_file(second->path), "2nd");
  const auto loaded = store_.load(id()).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->byte_len, 3);
  EXPECT_EQ(loaded->session_id, id());

  EXPECT_TRUE(store_.mark_retryable(*loaded));
  EXPECT_TRUE(store_.delete_file(*loaded));
  EXPECT_FALSE(fs::exists(loaded->path));
  // Removed by hand: a delete still succeeds, a retention check does not.
  EXPECT_TRUE(store_.delete_file(*loaded));
  EXPECT_EQ(store_.mark_retryable(*loaded).error(),
            DomainError::infrastructure("temporary audio file '" + loaded->path +
                                        "' is missing before retry retention"));
  // An empty recording is a record of length 0.
  ASSERT_TRUE(store_.persist(id(), ""));
  EXPECT_EQ(store_.load(id()).value()->byte_len, 0);
}

TEST_F(TemporaryAudioStore, ListingReadsSessionIdsFromNamesAndCleanupRemovesFilesOnly) {
  EXPECT_EQ(store_.list_retryable().value().size(), 0u);
  EXPECT_EQ(store_.cleanup().value(), 0u);
  ASSERT_TRUE(store_.persist(id("1f8fad5b-d9cb-469f-a165-70867728950e"), "b"));
  qv::test::write_file(root_ / "0F8FAD5B-D9CB-469F-A165-70867728950E.wav", "a");
  qv::test::write_file(root_ / "notes.txt", "ignored by the listing");
  fs::create_directory(root_ / "subdir");
  const auto listed = store_.list_retryable();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // Upper-case names give lower-case ids and keep the path as found.
  EXPECT_EQ((*listed)[0].session_id.as_str(), kId);
  EXPECT_EQ((*listed)[0].path, (root_ / "0F8FAD5B-D9CB-469F-A165-70867728950E.wav").string());

  qv::test::write_file(root_ / "notes.wav", "not a session");
  EXPECT_EQ(store_.list_retryable().error(), DomainError::validation("recording session id must be a UUID"));

  // A link is removed itself; what it points at stays.
  qv::test::write_file(dir_ / "outside.txt", "keep me");
  fs::create_symlink(dir_ / "outside.txt", root_ / "link.wav");
  EXPECT_EQ(store_.cleanup().value(), 5u);
  EXPECT_TRUE(fs::is_directory(root_ / "subdir"));
  EXPECT_EQ(qv::test::read_file(dir_ / "outside.txt"), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(TemporaryAudioStore, RefusesARootThatIsALinkOrNotOurs) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(root_.parent_path());
  fs::create_directory_symlink(dir_ / "elsewhere", root_);
  const auto refused = store_.persist(id(), "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to create temporary audio directory: ")) << refused.error().message();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Cleanup does not follow it either.
  qv::test::write_file(dir_ / "elsewhere" / "victim.wav", "x");
  EXPECT_FALSE(store_.cleanup());
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "victim.wav"));

  // A directory of ours that others could read is tightened.
  fs::remove(root_);
  fs::create_directory(root_);
  fs::permissions(root_, fs::perms::all);
  ASSERT_TRUE(store_.persist(id(), "x"));
  EXPECT_EQ(mode_of(root_), 0700u);
  // A file planted as a link at the session's name is not written through.
  fs::remove(root_ / (std::string(kId) + ".wav"));
  fs::create_symlink(dir_ / "elsewhere" / "victim.wav", root_ / (std::string(kId) + ".wav"));
  const auto through_link = store_.persist(id(), "overwritten");
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().message().starts_with("failed to write temporary audio file: "));
  EXPECT_EQ(qv::test::read_file(dir_ / "elsewhere" / "victim.wav"), "x");
}

TEST(PrivateAudioDirectories, LiveUnderTheRuntimeDirectoryElseTheCache) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(StdTemporaryAudioFileManager::default_root_dir(), fs::path("/run/user/4242/quorvellin/audio"));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  ::setenv("XDG_CACHE_HOME", "/home/a/.cache", 1);
  EXPECT_EQ(private_audio_base_dir(), fs::path("/home/a/.cache/quorvellin"));
  if (runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qv::capture
