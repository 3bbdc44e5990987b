/*
 * Checks that the two layout classes turn a base directory into fixed paths, and that the atomic
 * writer replaces a file's whole content by way of a temporary sibling and a rename. The writer
 * tests run in a fresh temporary directory and count its entries afterwards, which is how a
 * leftover temporary file would show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "filesystem/domain/quorvellin_home_layout.hpp"
#include "filesystem/domain/workspace_layout.hpp"
#include "filesystem/infrastructure/std_atomic_file_writer.hpp"
#include "support/temp_dir.hpp"

namespace qv::filesystem {
namespace {

TEST(WorkspaceLayoutTest, DerivesPathsWithoutTouchingDisk) {
  auto layout = WorkspaceLayout::from_documents_dir("/Users/a/Documents").value();
  EXPECT_EQ(layout.root(), "/Users/a/Documents/quorvellin");
  EXPECT_EQ(layout.database_file(), "/Users/a/Documents/quorvellin/.system/quorvellin.db");
  // A trailing slash is dropped before the parts are joined, and a relative root is accepted and
  // stays relative.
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
  // Shorter text after longer shows that no tail of the old content survives.
  ASSERT_TRUE(writer.write_bytes(target, "short").has_value());
  EXPECT_EQ(test::read_file(target), "short");
  ASSERT_TRUE(writer.write_bytes(target, "").has_value());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // A single entry means only note.md remains after three writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
}

TEST(StdAtomicFileWriterTest, TemporaryNameFormat) {
  const auto temp = StdAtomicFileWriter::temporary_path_for("/d/note.md");
  EXPECT_EQ(temp.parent_path(), "/d");
  // The process id and a decimal counter follow the target name, and the parent stays the target's
  // own, so the final rename never leaves the directory.
  const std::regex pattern("\\.note\\.md\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.tmp");
  EXPECT_TRUE(std::regex_match(temp.filename().string(), pattern)) << temp;
}

TEST(StdAtomicFileWriterTest, FailuresLeaveTargetAndDirectoryClean) {
  test::TempDir dir;
  StdAtomicFileWriter writer;
  // A directory in the target's place lets the temporary file be written and makes only the rename
  // fail.
  std::filesystem::create_directories(dir / "target-dir");
  auto result = writer.write_bytes(dir / "target-dir", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to rename temp file ")) << result.error().message();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Root ignores mode bits, so the 0500 directory would not stop the temporary file from being
  // created.
  if (::geteuid() != 0) {
    test::write_file(dir / "ro/file.md", "old");
    ::chmod((dir / "ro").c_str(), 0500);
    auto denied = writer.write_bytes(dir / "ro/file.md", "new");
    ASSERT_FALSE(denied.has_value());
    EXPECT_TRUE(denied.error().message().starts_with("failed to create temp file "));
    EXPECT_EQ(test::read_file(dir / "ro/file.md"), "old");
  }
}

}  // namespace
}  // namespace qv::filesystem
