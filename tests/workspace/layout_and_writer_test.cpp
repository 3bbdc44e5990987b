/*
 * Checks how workspace and home paths are derived, and how StdAtomicFileWriter puts content on
 * disk. The layouts are pure path arithmetic, while the writer tests use a temporary directory and
 * count its entries after each step. The writer fills a temporary file beside the target and
 * renames it over the target, so a failure at any step must leave the old state and no extra
 * entry. Leftovers of a killed write are recognised by name alone, which is why the exact form of
 * that name is tested too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "shared/infrastructure/file_access.hpp"
#include "support/temp_dir.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {
namespace {

TEST(WorkspaceLayoutTest, DerivesPathsWithoutTouchingDisk) {
  auto layout = WorkspaceLayout::from_documents_dir("/Users/a/Documents").value();
  EXPECT_EQ(layout.root(), "/Users/a/Documents/quorvellin");
  EXPECT_EQ(layout.database_file(), "/Users/a/Documents/quorvellin/.system/quorvellin.db");
  // A trailing separator on the root does not double up in derived paths, and the next line shows
  // that a relative root stays relative.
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
  // Neither a nor b exists yet; the writer creates the missing parents itself.
  const auto target = dir / "a/b/note.md";
  ASSERT_TRUE(writer.write_bytes(target, "long original content").has_value());
  EXPECT_EQ(test::read_file(target), "long original content");
  // The second text is shorter than the first, so an overwrite in place without truncation would
  // show the old tail.
  ASSERT_TRUE(writer.write_bytes(target, "short").has_value());
  EXPECT_EQ(test::read_file(target), "short");
  ASSERT_TRUE(writer.write_bytes(target, "").has_value());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
}

TEST(StdAtomicFileWriterTest, TemporaryNameFormat) {
  const auto temp = StdAtomicFileWriter::temporary_path_for("/d/note.md");
  // The temporary file shares the target's directory because a rename replaces a file atomically
  // only within one filesystem.
  EXPECT_EQ(temp.parent_path(), "/d");
  // Short and of one length whatever the target is called.
  EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex("\\.quorvellin-[0-9a-f]{16}\\.tmp"))) << temp;
  EXPECT_TRUE(workspace::is_writer_temporary_name(temp));
  // The target name here is 253 bytes, yet the temporary one stays at 12 + 16 + 4 = 32.
  EXPECT_EQ(StdAtomicFileWriter::temporary_path_for("/d/" + std::string(250, 'n') + ".md").filename().string().size(),
            temp.filename().string().size());
  // The first has too few hex digits, and the second has sixteen characters but ends in g, which
  // is not a hex digit.
  for (const char* other : {".quorvellin-abc.tmp", ".quorvellin-aa7d55772595a69g.tmp", "note.md", ".note.md.1.2.tmp"}) {
    EXPECT_FALSE(workspace::is_writer_temporary_name(other)) << other;
  }
}

TEST(StdAtomicFileWriterTest, FailuresLeaveTargetAndDirectoryClean) {
  test::TempDir dir;
  StdAtomicFileWriter writer;
  std::filesystem::create_directories(dir / "target-dir");
  // A file cannot be renamed over a directory, so this fails at the last step, after the content
  // has gone to the temporary file. The single entry counted below is target-dir, so that file was
  // removed.
  auto result = writer.write_bytes(dir / "target-dir", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to rename temp file ")) << result.error().message();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // Content past what its reader takes in is refused before anything is written: 10 MiB, or the limit named.
  const std::string large(shared::kFileReadLimit + 1, 'x');
  const auto refused = writer.write_bytes(dir / "large.json", large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "refusing to write large.json: 10485761 bytes is more than the 10 MiB a file may hold");
  EXPECT_FALSE(writer.write_bytes_up_to(dir / "small.json", "four", 3).has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // The limit is inclusive: content of exactly the named size is accepted, even above the default
  // of 10485760 bytes.
  ASSERT_TRUE(writer.write_bytes_up_to(dir / "large.json", large, shared::kFileReadLimit + 1).has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "large.json"), large.size());
}

// A name of up to 255 bytes is valid (76 CJK characters and ".md" make 231),
// so the temporary name must not grow with it.
TEST(StdAtomicFileWriterTest, LongNamesSaveAndAReplacedFileKeepsItsMode) {
  test::TempDir dir;
  StdAtomicFileWriter writer;
  std::string cjk;
  for (int i = 0; i < 76; ++i) cjk += "\xe6\xbc\xa2";
  // Both names fit in 255 bytes (254 and 231), but adding the 32 bytes of a temporary name to
  // either would not: 231 + 32 = 263.
  for (const std::string& name : {std::string(251, 'n') + ".md", cjk + ".md"}) {
    const auto target = dir / name;
    test::write_file(target, "old");
    ASSERT_TRUE(writer.write_bytes(target, "new").has_value()) << name.size();
    EXPECT_EQ(test::read_file(target), "new");
  }
  const auto private_note = dir / "private.md";
  test::write_file(private_note, "old");
  // The rename puts a new file in place of the old one, so the writer has to carry the mode over
  // or a private note would become readable to others.
  std::filesystem::permissions(private_note, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(writer.write_bytes(private_note, "new").has_value());
  EXPECT_EQ(std::filesystem::status(private_note).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);

  // What a killed write left behind goes at start-up; nothing else does.
  test::write_file(StdAtomicFileWriter::temporary_path_for(private_note), "half");
  // Prefix and suffix match the writer's own, but "notes" is not sixteen hex digits, so clean-up
  // must keep it. It is the fourth entry beside the two long names and private.md.
  test::write_file(dir / ".quorvellin-notes.tmp", "mine");
  writer.remove_leftover_temporaries(dir.path());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
  EXPECT_TRUE(std::filesystem::exists(dir / ".quorvellin-notes.tmp"));
}

}  // namespace
}  // namespace qv::workspace
