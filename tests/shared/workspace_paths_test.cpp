/*
 * Checks how relative workspace paths become canonical absolute ones, and which are refused with
 * which message. The tests on notes and wiki paths share a fixture that builds a small workspace
 * on disk, because the resolvers look at real folders and symbolic links. A path is first judged
 * as text, by its characters, segments, top folder and ending, and then against the file system,
 * where links and places outside the root are refused. The remaining tests cover new names,
 * sibling paths, stripping the workspace root and listing files, and need no fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "shared/infrastructure/contained_paths.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

namespace fs = std::filesystem;

// The workspace lies one level below the temporary directory, so a test can put files, folders and
// links beside it that are really outside the root.
class WorkspacePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "notes");
    fs::create_directories(root() / "wiki");
  }
  fs::path root() const { return dir_.path() / "ws"; }
  fs::path notes() const { return root() / "notes"; }
  // The resolvers return canonical paths, and the temporary directory may itself be reached
  // through a link, so expected values start from here. fs::canonical throws when the folder is
  // missing; SetUp creates it first.
  fs::path canonical_notes() const { return fs::canonical(notes()); }

  // Hands the text over unchanged, so blanks, double slashes and NUL characters reach the resolver
  // as a test wrote them. The .md ending is demanded unless the test says otherwise.
  shared::Result<fs::path> note(std::string_view path,
                                MarkdownFileRequirement requirement = MarkdownFileRequirement::Required) {
    return resolve_notes_path(root(), notes(), path, requirement);
  }

  test::TempDir dir_;
};

TEST_F(WorkspacePathsTest, ResolvesNotesIncludingMissingFolders) {
  // Neither the folder nor the file exists; the missing part is appended to the canonical path of
  // the part that does. The next two lines show that '.' and empty segments drop out.
  EXPECT_EQ(note("notes/a/b.md").value(), canonical_notes() / "a" / "b.md");
  EXPECT_EQ(note("notes/./a.md").value(), canonical_notes() / "a.md");
  EXPECT_EQ(note("notes//a.md").value(), canonical_notes() / "a.md");
  EXPECT_EQ(note("notes", MarkdownFileRequirement::NotRequired).value(), canonical_notes());
  EXPECT_EQ(note("notes/projects", MarkdownFileRequirement::NotRequired).value(), canonical_notes() / "projects");
  // A backslash is an ordinary character in a POSIX file name, so it neither splits the path nor
  // gets refused here. Leading dots and inner spaces are allowed as well.
  EXPECT_EQ(note("notes/.hidden file\\x.md").value(), canonical_notes() / ".hidden file\\x.md");
}

TEST_F(WorkspacePathsTest, RefusesPathsOutsideNotesWithTheirMessages) {
  // The top folder is compared as a whole segment and with its case, so 'notes.md' and
  // 'Notes/a.md' both fail. Blank text counts as empty, but a leading space is not trimmed away. A
  // '..' is refused as a segment, with its own message, before anyone works out where it leads.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "relative workspace path must not be empty"},
      {"   ", "relative workspace path must not be empty"},
      {"notes/../SCHEMA.md", "relative workspace path 'notes/../SCHEMA.md' contains an invalid path segment"},
      {"notes/a/../../x.md", "relative workspace path 'notes/a/../../x.md' contains an invalid path segment"},
      {"notes/./../x.md", "relative workspace path 'notes/./../x.md' contains an invalid path segment"},
      {"notes.md", "relative workspace path 'notes.md' must stay under notes/"},
      {"Notes/a.md", "relative workspace path 'Notes/a.md' must stay under notes/"},
      {" notes/a.md", "relative workspace path ' notes/a.md' must stay under notes/"},
      {"/notes/a.md", "relative workspace path '/notes/a.md' must stay under notes/"},
      {"wiki/a.md", "relative workspace path 'wiki/a.md' must stay under notes/"},
      {"notes/a.MD", "note file_path 'notes/a.MD' must end with .md"},
      {"notes/a", "note file_path 'notes/a' must end with .md"},
  };
  for (const auto& [path, message] : cases) {
    auto resolved = note(path);
    ASSERT_FALSE(resolved.has_value()) << path;
    EXPECT_TRUE(resolved.error().is_validation()) << path;
    EXPECT_EQ(resolved.error().message(), message) << path;
  }
  // The same text was refused above only for its ending.
  EXPECT_TRUE(note("notes/a", MarkdownFileRequirement::NotRequired).has_value());
}

// A link is never followed, wherever it points: into the workspace or out of it.
TEST_F(WorkspacePathsTest, NoPathMayPassThroughASymbolicLink) {
  fs::create_directories(dir_.path() / "outside");
  fs::create_symlink(dir_.path() / "outside", notes() / "ext");
  fs::create_symlink(notes(), root() / "wiki" / "to-notes");
  auto escaped = note("notes/ext/a.md");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(escaped.error().is_validation());
  EXPECT_EQ(escaped.error().message(),
            "path 'notes/ext/a.md' is or passes through a symbolic link; symbolic links are left alone");

  // A sibling whose name extends the root's name is not inside it.
  fs::create_directories(root() / "notes2");
  // As plain text '.../ws/notes2/a.md' starts with '.../ws/notes', so a string prefix test would
  // accept it; the comparison has to go by path components.
  EXPECT_FALSE(ensure_within(notes(), root() / "notes2" / "a.md").has_value());
  fs::create_directories(notes() / "real");
  // The link and its target are both inside notes, and going through it is still refused, while
  // the direct path to the same folder works.
  fs::create_symlink(notes() / "real", notes() / "alias");
  EXPECT_FALSE(note("notes/alias/a.md").has_value());
  EXPECT_EQ(note("notes/real/a.md").value(), canonical_notes() / "real" / "a.md");
  // Control characters never reach the system call, where a NUL would cut the path short.
  for (const std::string& path : {std::string("notes/real\0/a.md", 16), std::string("notes/a\tb.md")}) {
    // The length 16 given above counts 10 characters for 'notes/real', one NUL and 5 for '/a.md'.
    // Without it the string would end at the NUL and the test would try plain 'notes/real'.
    EXPECT_EQ(note(path).error(),
              shared::DomainError::validation("relative workspace path must not contain control characters"));
  }
}

TEST_F(WorkspacePathsTest, ResolvesOnlyMissingSegmentsThatCanBeNamed) {
  EXPECT_EQ(resolve_path_with_missing_segments(notes() / "x" / "y").value(), canonical_notes() / "x" / "y");
  // 'missing' does not exist, so the file system cannot resolve the '..' after it, and '..' is not
  // a name that could be appended as a missing segment. The failure counts as infrastructure,
  // unlike the validation errors for bad text.
  auto dotdot = resolve_path_with_missing_segments(notes() / "missing" / ".." / "x");
  ASSERT_FALSE(dotdot.has_value());
  EXPECT_TRUE(dotdot.error().is_infrastructure());
  EXPECT_TRUE(dotdot.error().message().starts_with("failed to canonicalize ")) << dotdot.error().message();
  // Going up from a relative path whose first segment is missing never reaches an existing folder
  // to start from.
  EXPECT_FALSE(resolve_path_with_missing_segments("relative-path-that-does-not-exist/x").has_value());
}

// The entry path is the resolved parent joined with the last name, which is
// never followed; resolve_notes_entry answers both paths in one pass and must
// agree with resolving each on its own, also where the workspace itself is
// reached through a link and where the last name is a link.
TEST_F(WorkspacePathsTest, EntryPathsAgreeWithResolvingEachPath) {
  fs::create_directories(notes() / "real");
  test::write_file(notes() / "real" / "there.md", "");
  test::write_file(dir_.path() / "outside.md", "");
  fs::create_symlink(dir_.path() / "outside.md", notes() / "real" / "link.md");
  fs::create_symlink(root(), dir_.path() / "ws-link");
  const fs::path canonical = canonical_notes();
  // The cases vary what exists: only the notes folder, the parent folder, or the file itself. The
  // last two enter through a link to the whole workspace, which is allowed because the link lies
  // in the given root and not in the relative path.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {root(), "notes/a.md"},
      {root(), "notes/new/deeper/a.md"},
      {root(), "notes/real/a.md"},
      {root(), "notes/real/there.md"},
      {dir_.path() / "ws-link", "notes/new/a.md"},
      {dir_.path() / "ws-link", "notes/real/there.md"},
  };
  for (const auto& [workspace, path] : cases) {
    const fs::path candidate = workspace / fs::path(path);
    auto both = resolve_notes_entry(workspace, workspace / "notes", path, MarkdownFileRequirement::Required);
    ASSERT_TRUE(both.has_value()) << path;
    EXPECT_EQ(both->resolved,
              resolve_notes_path(workspace, workspace / "notes", path, MarkdownFileRequirement::Required).value())
        << path;
    EXPECT_EQ(both->entry, entry_path_within(workspace / "notes", candidate).value()) << path;
    // The two functions could agree and both be wrong, so this ties the entry to an independent
    // value: 'notes/real/a.md' relative to 'notes' is 'real/a.md', joined to the canonical notes
    // folder. The result is the same through the workspace link.
    EXPECT_EQ(both->entry, canonical / fs::path(path).lexically_relative("notes")) << path;
  }
  // A link as the last name: the entry is the link itself, inside the root,
  // while what it points to is outside, so the note path is refused.
  EXPECT_EQ(entry_path_within(dir_.path(), notes() / "real" / "link.md").value(), canonical / "real" / "link.md");
  // The target of the link, outside.md, lies in the temporary directory but not in notes. The same
  // link is thus accepted with the wider root above and refused with this one.
  EXPECT_FALSE(entry_path_within(notes(), notes() / "real" / "link.md").has_value());
  EXPECT_FALSE(resolve_notes_entry(root(), notes(), "notes/real/link.md", MarkdownFileRequirement::Required));
  // The text is checked here too, with the same message that resolve_notes_path gives.
  EXPECT_EQ(resolve_notes_entry(root(), notes(), "notes/../x.md", MarkdownFileRequirement::Required).error().message(),
            "relative workspace path 'notes/../x.md' contains an invalid path segment");
}

TEST_F(WorkspacePathsTest, WikiPathsMustBeFlatMarkdownFiles) {
  const fs::path wiki = root() / "wiki";
  EXPECT_EQ(resolve_flat_wiki_markdown_path(root(), wiki, "wiki/c.md").value(), fs::canonical(wiki) / "c.md");
  // Flat means exactly one name after wiki/. A backslash is refused here although notes allow it,
  // and '.md' alone fails because nothing stands before the ending. Where the ending is wrong, as
  // for 'wiki' itself, that message is given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wiki/sub/c.md", "concept wiki file_path 'wiki/sub/c.md' must be flat under wiki/"},
      {"wiki/archive/c.md", "concept wiki file_path 'wiki/archive/c.md' must be flat under wiki/"},
      {"wiki/a\\b.md", "concept wiki file_path 'wiki/a\\b.md' must be flat under wiki/"},
      {"wiki/.md", "concept wiki file_path 'wiki/.md' must be flat under wiki/"},
      {"wiki/c.txt", "concept wiki file_path 'wiki/c.txt' must end with .md"},
      {"wiki", "concept wiki file_path 'wiki' must end with .md"},
      {"notes/c.md", "relative workspace path 'notes/c.md' must stay under wiki/"},
      {"wiki/../c.md", "relative workspace path 'wiki/../c.md' contains an invalid path segment"},
  };
  for (const auto& [path, message] : cases) {
    auto resolved = resolve_flat_wiki_markdown_path(root(), wiki, path);
    ASSERT_FALSE(resolved.has_value()) << path;
    EXPECT_EQ(resolved.error().message(), message) << path;
  }
  test::write_file(dir_.path() / "elsewhere.md", "");
  fs::create_symlink(dir_.path() / "elsewhere.md", wiki / "leak.md");
  // The text of this path is in order; only the look at the disk finds the link.
  EXPECT_TRUE(resolve_flat_wiki_markdown_path(root(), wiki, "wiki/leak.md")
                  .error()
                  .message()
                  .ends_with("symbolic links are left alone"));
}

TEST(NoteNamesTest, NewNamesAndSiblings) {
  EXPECT_EQ(validate_note_new_name(" ", MarkdownFileRequirement::Required).error().message(),
            "new name must not be empty");
  EXPECT_EQ(validate_note_new_name("a/b", MarkdownFileRequirement::NotRequired).error().message(),
            "new name 'a/b' must be a single path segment");
  EXPECT_EQ(validate_note_new_name("a/b.md", MarkdownFileRequirement::Required).error().message(),
            "new name 'a/b.md' must be a single path segment");
  // './a' would normalize to the single name 'a', but the name is judged as written.
  EXPECT_EQ(validate_note_new_name("./a", MarkdownFileRequirement::NotRequired).error().message(),
            "new name './a' must be a single path segment");
  EXPECT_EQ(validate_note_new_name("folder", MarkdownFileRequirement::Required).error().message(),
            "note name 'folder' must end with .md");
  EXPECT_TRUE(validate_note_new_name("a.md", MarkdownFileRequirement::Required).has_value());
  EXPECT_TRUE(validate_note_new_name("folder", MarkdownFileRequirement::NotRequired).has_value());
  // A trailing slash adds no second segment, so a folder name may carry one.
  EXPECT_TRUE(validate_note_new_name("a/", MarkdownFileRequirement::NotRequired).has_value());

  // Only the last segment is replaced and the rest stays as written. A bare 'x.md' gains no slash,
  // '/x.md' keeps its own, and a backslash does not count as a separator. Empty text has no last
  // segment to replace and is an error.
  EXPECT_EQ(rebuild_sibling_relative_path("notes/a/old.md", "new.md").value(), "notes/a/new.md");
  EXPECT_EQ(rebuild_sibling_relative_path("notes/x.md", "y.md").value(), "notes/y.md");
  EXPECT_EQ(rebuild_sibling_relative_path("x.md", "y.md").value(), "y.md");
  EXPECT_EQ(rebuild_sibling_relative_path("notes/a\\b/x.md", "y.md").value(), "notes/a\\b/y.md");
  EXPECT_EQ(rebuild_sibling_relative_path("/x.md", "y.md").value(), "/y.md");
  EXPECT_EQ(rebuild_sibling_relative_path("/notes/x.md", "y.md").value(), "/notes/y.md");
  EXPECT_EQ(rebuild_sibling_relative_path("", "y.md").error().message(), "failed to resolve parent folder for ''");
}

TEST(RelativeWorkspacePathTest, StripsTheCanonicalRoot) {
  test::TempDir dir;
  fs::create_directories(dir / "notes/a");
  EXPECT_EQ(relative_workspace_path(dir.path(), dir / "notes/a").value(), "notes/a");
  // The root itself gives an empty string, not '.'.
  EXPECT_EQ(relative_workspace_path(dir.path(), dir.path()).value(), "");
  auto outside = relative_workspace_path(dir / "notes", dir.path());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "failed to convert " + dir.path().string() + " into workspace-relative path: prefix not found");
  // Both paths are canonicalized, so both must exist. The two messages differ, which tells a
  // missing path from a missing root.
  EXPECT_TRUE(relative_workspace_path(dir.path(), dir / "missing")
                  .error()
                  .message()
                  .starts_with("failed to canonicalize " + (dir / "missing").string() + ": "));
  EXPECT_TRUE(relative_workspace_path(dir / "gone", dir.path())
                  .error()
                  .message()
                  .starts_with("failed to canonicalize workspace root "));
}

TEST(CollectFilesRecursiveTest, SortsByComponentAndSurvivesLinkCycles) {
  test::TempDir dir;
  test::write_file(dir / "b.md", "");
  test::write_file(dir / "a/z.md", "");
  test::write_file(dir / "a/b/c.md", "");
  test::write_file(dir / "a/.DS_Store", "");
  // This link leads back to the top, so a walk that followed it would go round again and again.
  fs::create_symlink(dir.path(), dir / "a/b/loop");
  fs::create_symlink(dir / "missing", dir / "dangling.md");
  fs::create_symlink(dir / "b.md", dir / "a/link.md");
  auto files = collect_files_recursive(dir.path()).value();
  // The file link, the dangling link and the loop are all left out, while the hidden file is
  // listed. Within 'a', '.DS_Store' sorts before 'b' and 'b' before 'z.md'.
  const std::vector<fs::path> expected = {dir / "a/.DS_Store", dir / "a/b/c.md", dir / "a/z.md", dir / "b.md"};
  EXPECT_EQ(files, expected);
  // A missing directory is an error, so a caller can tell it from an empty one.
  EXPECT_TRUE(collect_files_recursive(dir / "none").error().message().starts_with("failed to read directory "));
}

}  // namespace
}  // namespace qv::shared
