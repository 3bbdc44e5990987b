#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "support/temp_dir.hpp"

namespace qv::workspace {
namespace {

TEST(WorkspaceLayoutTest, DerivesPathsWithoutTouchingDisk) {
  auto layout = WorkspaceLayout::from_documents_dir("/Users/a/Documents").value();
  EXPECT_EQ(layout.root(), "/Users/a/Documents/quorvellin");
  EXPECT_EQ(layout.database_file(), "/Users/a/Documents/quorvellin/.system/quorvellin.db");
  EXPECT_EQ(WorkspaceLayout::create("/w/")->notes_dir(), "/w/notes");
  EXPECT_EQ(WorkspaceLayout::create("rel")->wiki_archive_dir(), "rel/wiki/archive");
  EXPECT_EQ(layout.legacy_local_whisper_models_dir(), "/Users/a/Documents/quorvellin/.system/models/whisper");
  EXPECT_EQ(WorkspaceLayout::create("").error().message(), "workspace root path must not be empty");

  auto home = QuorvellinHomeLayout::create("/home/a").value();
  EXPECT_EQ(home.registry_file(), "/home/a/.quorvellin/config.yaml");
  EXPECT_EQ(home.shared_local_whisper_models_dir(), "/home/a/.quorvellin/models/whisper");
  EXPECT_EQ(QuorvellinHomeLayout::create("").error().message(), "home directory path must not be empty");
}

TEST(StdAtomicFileWriterTest, WritesReplacesAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  StdAtomicFileWriter writer;
  const auto target = dir / "a/b/note.md";
  ASSERT_TRUE(writer.write_bytes(target, "long original content").has_value());
  EXPECT_EQ(test::read_file(target), "long original content");
  ASSERT_TRUE(writer.write_bytes(target, "short").has_value());
  EXPECT_EQ(test::read_file(target), "short");
  ASSERT_TRUE(writer.write_bytes(target, "").has_value());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
}

TEST(StdAtomicFileWriterTest, TemporaryNameFormat) {
  const auto temp = StdAtomicFileWriter::temporary_path_for("/d/note.md");
  EXPECT_EQ(temp.parent_path(), "/d");
  const std::regex pattern("\\.note\\.md\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp");
  EXPECT_TRUE(std::regex_match(temp.filename().string(), pattern)) << temp;
}

TEST(StdAtomicFileWriterTest, FailuresLeaveTargetAndDirectoryClean) {
  test::TempDir dir;
  StdAtomicFileWriter writer;
  std::filesystem::create_directories(dir / "target-dir");
  auto result = writer.write_bytes(dir / "target-dir", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to rename temp file ")) << result.error().message();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A target name of 250 bytes is valid, but its temporary name is longer than
  // a name may be, so creating the temporary file fails for every user.
  const auto long_target = dir / (std::string(250, 'n') + ".md");
  test::write_file(long_target, "old");
  auto refused = writer.write_bytes(long_target, "new");
  ASSERT_FALSE(refused.has_value());
  const auto& message = refused.error().message();
  EXPECT_TRUE(message.starts_with("failed to create temp file " + (dir / ("." + long_target.filename().string())).string() +
                                  "."))
      << message;
  EXPECT_TRUE(message.ends_with(".tmp: File name too long (os error 36)")) << message;
  EXPECT_EQ(test::read_file(long_target), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace qv::workspace
