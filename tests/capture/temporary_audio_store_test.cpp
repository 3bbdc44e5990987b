#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>

#include "capture/infrastructure/private_audio_files.hpp"
#include "capture/infrastructure/std_temporary_audio_file_manager.hpp"
#include "capture/voice_test_environment.hpp"
#include "support/temp_dir.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using shared::DomainError;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

RecordingSessionId id(const char* text = kId) {
  return *RecordingSessionId::try_from_string(text);
}

unsigned mode_of(const fs::path& path) {
  struct stat info{};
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
  EXPECT_EQ(
      store_.mark_retryable(*loaded).error(),
      DomainError::infrastructure("temporary audio file '" + loaded->path + "' is missing before retry retention"));
  // An empty recording is a record of length 0.
  ASSERT_TRUE(store_.persist(id(), ""));
  EXPECT_EQ(store_.load(id()).value()->byte_len, 0);
}

// A file size limit stands in for a full disk: the write fails part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

// A copy cut short never stands as the recording: nothing is left of it, and
// an earlier complete copy of the session stays as it was.
TEST_F(TemporaryAudioStore, ACopyCutShortLeavesNothingAndKeepsTheEarlierFile) {
  const std::string recording(64 * 1024, 'a');
  {
    const FileSizeLimit disk_full(16 * 1024);
    const auto failed = store_.persist(id(), recording);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("failed to write temporary audio file: "))
        << failed.error().display();
  }
  EXPECT_EQ(store_.load(id()).value(), std::nullopt);
  EXPECT_EQ(test::files_in(root_), 0u);

  ASSERT_TRUE(store_.persist(id(), "complete"));
  {
    const FileSizeLimit disk_full(16 * 1024);
    ASSERT_FALSE(store_.persist(id(), recording));
  }
  EXPECT_EQ(qv::test::read_file(root_ / (std::string(kId) + ".wav")), "complete");
  EXPECT_EQ(test::files_in(root_), 1u);
}

// Transcription runs a crash interrupted leave their scratch directories (with
// a copy of the upload): the next start removes them, and nothing else.
TEST_F(TemporaryAudioStore, StaleTranscriptionRunsAreRemovedAndNothingElse) {
  const auto parent = dir_ / "transcription";
  fs::create_directories(parent / "run-a1b2c3");
  qv::test::write_file(parent / "run-a1b2c3" / "upload.wav", "RIFF");
  fs::create_directories(parent / "run-d4e5f6" / "nested");
  fs::create_directories(parent / "kept");
  qv::test::write_file(parent / "run-file", "not a run");
  fs::create_directories(dir_ / "elsewhere");
  qv::test::write_file(dir_ / "elsewhere" / "precious", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", parent / "run-link");

  EXPECT_EQ(remove_stale_scratch_directories(parent), 2u);
  EXPECT_FALSE(fs::exists(parent / "run-a1b2c3"));
  EXPECT_FALSE(fs::exists(parent / "run-d4e5f6"));
  EXPECT_TRUE(fs::is_directory(parent / "kept"));
  EXPECT_TRUE(fs::exists(parent / "run-file"));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "precious"));
  EXPECT_EQ(remove_stale_scratch_directories(dir_ / "missing"), 0u);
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
  EXPECT_TRUE(refused.error().message().starts_with("failed to create temporary audio directory: "))
      << refused.error().message();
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
  // A file planted as a link at the session's name is not written through:
  // the link itself gives way to the recording.
  const auto session_file = root_ / (std::string(kId) + ".wav");
  fs::remove(session_file);
  fs::create_symlink(dir_ / "elsewhere" / "victim.wav", session_file);
  ASSERT_TRUE(store_.persist(id(), "overwritten"));
  EXPECT_EQ(qv::test::read_file(dir_ / "elsewhere" / "victim.wav"), "x");
  EXPECT_FALSE(fs::is_symlink(session_file));
  EXPECT_EQ(qv::test::read_file(session_file), "overwritten");
}

TEST(PrivateAudioDirectories, LiveUnderTheRuntimeDirectoryElseTheCache) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime ? runtime : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(StdTemporaryAudioFileManager::default_root_dir(), fs::path("/run/user/4242/quorvellin/audio"));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  ::setenv("XDG_CACHE_HOME", "/home/a/.cache", 1);
  EXPECT_EQ(private_audio_base_dir(), fs::path("/home/a/.cache/quorvellin"));
  if (runtime)
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qv::capture
