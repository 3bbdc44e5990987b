/*
 * Runs the markdown repositories for imported files, journal entries and web snapshots against a
 * real temporary directory. Small builders make valid stored values, a repository writes them
 * below notes/, and the tests compare the raw file text, the value read back and the exact error
 * messages. The three repositories share one root, so a test can put one kind of note in the way
 * of another. They differ in what a save may overwrite: imported files replace what is there,
 * journal entries replace their own id, and web snapshots need a free path unless replaced in
 * place.
 */
#include <gtest/gtest.h>

#include "shared/domain/content_hash.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::workspace {
namespace {

// Drops the value and keeps success or a copy of the error, so that results with different value
// types can sit in one list of Result<void>.
template <class T>
shared::Result<void> discard(const shared::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

namespace fs = std::filesystem;
using ingest::PipelinePolicy;
using ingest::PipelinePolicyState;
using ingest::StoredImportedFile;
using ingest::StoredJournalEntry;
using ingest::StoredWebSnapshot;

// Unwraps at once, so the text has to be valid RFC 3339; a typo here fails in the helper and not
// in the repository under test.
shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
shared::SourceId sid(const char* text) {
  return shared::SourceId::from_string(text);
}

// Body and updated_at can be varied because the metadata tests need to change one while the other
// stays fixed. The policy is always MemoOnly and created_at always 08:00, an hour before the
// default updated_at.
StoredImportedFile imported(const char* id, std::string body = "Imported text.\n",
                            shared::Timestamp updated_at = at("2025-03-01T09:00:00Z")) {
  return StoredImportedFile::try_new(sid(id), "report.pdf", body, PipelinePolicy::MemoOnly, "/home/a/report.pdf",
                                     at("2025-03-01T08:00:00Z"), updated_at)
      .value();
}

// State and policy are separate arguments: Inherit is what the note says, Normal the policy that
// goes with it. A caller who changes one has to pass a matching value for the other.
StoredJournalEntry journal(const char* id, PipelinePolicyState state = PipelinePolicyState::Inherit,
                           PipelinePolicy policy = PipelinePolicy::Normal) {
  return StoredJournalEntry::try_new_with_policy_state(sid(id), "Today", "Wrote things.\n", state, policy,
                                                       at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
      .value();
}

// The three timestamps are fetched, created and updated, in that order. Each has its own hour (07,
// 08, 09), so a mix-up between them would show in the written file.
StoredWebSnapshot snapshot(const char* id, const char* title = "A page") {
  return StoredWebSnapshot::try_new(sid(id), title, "Summary.\n", PipelinePolicy::Normal, "https://example.org/a?b=c",
                                    at("2025-03-01T07:00:00Z"), at("2025-03-01T08:00:00Z"), at("2025-03-01T09:00:00Z"))
      .value();
}

class NoteRepositoriesTest : public ::testing::Test {
 protected:
  // Creates just notes/ itself; deeper folders are left to the test or to the repository's save.
  void SetUp() override { fs::create_directories(dir_.path() / "notes"); }
  fs::path notes() const { return dir_.path() / "notes"; }
  // Counts direct children without descending, and a link or a folder counts as one entry. The
  // default-constructed iterator is the end marker.
  size_t entries_in(const fs::path& directory) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(directory), {}));
  }

  // Has to stay ahead of the repositories: members are initialised in declaration order, and each
  // repository is built from dir_.path(). Destruction runs in reverse, so the directory also
  // outlives them.
  test::TempDir dir_;
  MarkdownImportedFileRepository imported_{dir_.path()};
  MarkdownJournalEntryRepository journal_{dir_.path()};
  MarkdownWebSnapshotRepository snapshots_{dir_.path()};
};

// Pins the file format byte for byte for each kind, then reads the file back and expects an equal
// value. Keys come out in alphabetical order, and a time given with Z is written with +00:00.
TEST_F(NoteRepositoriesTest, EachKindReadsBackEqualWithItsKeysInOrder) {
  const StoredImportedFile file = imported("s1");
  // The folder notes/in does not exist yet, so save_at has to create missing parents.
  const auto file_metadata = imported_.save_at(file, "notes/in/report.md").value();
  EXPECT_EQ(test::read_file(notes() / "in/report.md"),
            "---\ncreated_at: '2025-03-01T08:00:00+00:00'\nid: 's1'\noriginal_path: '/home/a/report.pdf'\n"
            "pipeline_policy: 'memo_only'\ntitle: 'report.pdf'\ntype: 'imported_file'\n"
            "updated_at: '2025-03-01T09:00:00+00:00'\n---\n\nImported text.\n");
  // Hash and count are taken from the body without the frontmatter: "Imported text." is 14
  // characters and the line break makes 15.
  EXPECT_EQ(file_metadata,
            (ingest::NoteFileMetadata{"notes/in/report.md", shared::sha256_hex("Imported text.\n").value(), 15}));
  EXPECT_EQ(imported_.find_by_file_path("notes/in/report.md").value(), file);

  const StoredJournalEntry entry = journal("s2");
  // Without an explicit path, save derives the file name from the id: s2 becomes notes/s2.md. The
  // journal repository returns the bare path, while the other two return metadata with a
  // file_path.
  EXPECT_EQ(journal_.save(entry).value(), "notes/s2.md");
  EXPECT_EQ(test::read_file(notes() / "s2.md"),
            "---\ncreated_at: '2025-03-01T08:00:00+00:00'\nid: 's2'\npipeline_policy: 'inherit'\ntitle: 'Today'\n"
            "type: 'journal_entry'\nupdated_at: '2025-03-01T09:00:00+00:00'\n---\n\nWrote things.\n");
  EXPECT_EQ(journal_.find_by_file_path("notes/s2.md").value(), entry);

  // A colon, quotes and a line break would each upset a plain YAML value. The title is written in
  // double quotes with the break escaped as \n, so it stays on one line and reads back unchanged.
  const StoredWebSnapshot page = snapshot("s3", "Title: with \"quotes\"\nand a break");
  EXPECT_EQ(snapshots_.save(page).value().file_path, "notes/s3.md");
  EXPECT_EQ(test::read_file(notes() / "s3.md"),
            "---\ncreated_at: '2025-03-01T08:00:00+00:00'\nfetched_at: '2025-03-01T07:00:00+00:00'\nid: 's3'\n"
            "pipeline_policy: 'normal'\ntitle: \"Title: with \\\"quotes\\\"\\nand a break\"\ntype: 'web_snapshot'\n"
            "updated_at: '2025-03-01T09:00:00+00:00'\nurl: 'https://example.org/a?b=c'\n---\n\nSummary.\n");
  EXPECT_EQ(snapshots_.find_by_file_path("notes/s3.md").value(), page);
}

// Two saves that differ only in updated_at must give equal metadata, although the frontmatter on
// disk changes from 2025 to 2026. Metadata that took in the frontmatter would make an untouched
// body look edited.
TEST_F(NoteRepositoriesTest, MetadataCoversTheBodyOnly) {
  const auto first = imported_.save(imported("s1")).value();
  const auto touched = imported_.save(imported("s1", "Imported text.\n", at("2026-01-01T00:00:00Z"))).value();
  EXPECT_EQ(first, touched);
  const auto accented = imported_.save(imported("s1", "é")).value();
  EXPECT_EQ(accented.char_count, 2);
}

// First checks that both policy states survive a round trip, then which hand-written spellings a
// reader accepts and how they are normalised on the next save.
TEST_F(NoteRepositoriesTest, JournalPolicyStatesAndHandWrittenSpellings) {
  journal_.save(journal("m", PipelinePolicyState::MemoOnly, PipelinePolicy::MemoOnly)).value();
  const auto memo = journal_.find_by_file_path("notes/m.md").value().value();
  EXPECT_EQ(memo.pipeline_policy_state(), PipelinePolicyState::MemoOnly);
  EXPECT_EQ(memo.pipeline_policy(), PipelinePolicy::MemoOnly);
  // Feeds the path returned by save straight into the lookup. Inherit is stored as its own word,
  // and reading it back gives Normal as the policy.
  const auto inherit = journal_.find_by_file_path(journal_.save(journal("i")).value()).value().value();
  EXPECT_EQ(inherit.pipeline_policy_state(), PipelinePolicyState::Inherit);
  EXPECT_EQ(inherit.pipeline_policy(), PipelinePolicy::Normal);

  // Head and tail leave a gap for the pipeline_policy line, so each case differs in that line
  // alone. The values are unquoted, as a person would type them.
  const std::string head = "---\ntype: imported_file\nid: x\ntitle: T\noriginal_path: /o\n";
  const std::string tail = "created_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T08:00:00Z\n---\nB\n";
  const struct {
    const char* spelling;
    const char* written;
  } spellings[] = {
      {"Normal", "pipeline_policy: 'normal'\n"},
      {"MemoOnly", "pipeline_policy: 'memo_only'\n"},
      {"memo-only", "pipeline_policy: 'memo_only'\n"},
  };
  // Reads a spelling and saves the note over itself; the file must then hold the canonical form.
  // For example, memo-only goes in and 'memo_only' comes out.
  for (const auto& [spelling, expected] : spellings) {
    test::write_file(notes() / "hand.md", head + "pipeline_policy: " + spelling + "\n" + tail);
    const auto read = imported_.find_by_file_path("notes/hand.md").value().value();
    imported_.save_at(read, "notes/hand.md").value();
    const std::string written = test::read_file(notes() / "hand.md");
    EXPECT_NE(written.find(expected), std::string::npos) << spelling << ":\n" << written;
  }
  // Accepted spellings form a fixed set and are not matched regardless of case: MemoOnly passes,
  // Memo_Only is refused and quoted in the error.
  test::write_file(notes() / "hand.md", head + "pipeline_policy: Memo_Only\n" + tail);
  auto refused = imported_.find_by_file_path("notes/hand.md");
  EXPECT_TRUE(refused.error().is_infrastructure());
  EXPECT_EQ(refused.error().message(), "unknown frontmatter pipeline policy 'Memo_Only'");
  // The quotes keep the leading space as part of the YAML value, which shows that the reader does
  // not trim before matching.
  test::write_file(notes() / "j.md", "---\ntype: journal_entry\nid: j\ntitle: T\npipeline_policy: ' normal'\n" + tail);
  EXPECT_EQ(journal_.find_by_file_path("notes/j.md").error().message(),
            "unknown frontmatter pipeline policy state ' normal'");
}

// Covers what a reader does with a note of another kind, an absent file, broken frontmatter and
// undecodable bytes, each with its own outcome.
TEST_F(NoteRepositoriesTest, ReadersCheckTheKindAndTheKeys) {
  snapshots_.save(snapshot("w")).value();
  EXPECT_EQ(journal_.find_by_file_path("notes/w.md").error().message(),
            "expected frontmatter type 'journal_entry', got 'web_snapshot'");
  // An absent file is a successful result holding an empty optional, so callers must check both
  // levels before using the note.
  EXPECT_FALSE(journal_.find_by_file_path("notes/none.md").value().has_value());
  // An unquoted 5 is a YAML number. It is refused and not converted to the text "5".
  test::write_file(notes() / "bad.md", "---\ntype: web_snapshot\nid: 5\n---\n");
  EXPECT_EQ(snapshots_.find_by_file_path("notes/bad.md").error().message(), "frontmatter key 'id' must be a string");
  // Several required keys are absent here, yet the error names title alone: reading stops at the
  // first problem.
  test::write_file(notes() / "bad.md", "---\ntype: web_snapshot\nid: b\n---\n");
  EXPECT_EQ(snapshots_.find_by_file_path("notes/bad.md").error().message(), "frontmatter key 'title' is required");
  // Text without a frontmatter block counts as a note with no keys, so it fails on the missing
  // type.
  test::write_file(notes() / "plain.md", "Just text\n");
  EXPECT_EQ(imported_.find_by_file_path("notes/plain.md").error().message(), "frontmatter key 'type' is required");
  // The byte 0xff cannot occur in UTF-8 text. The error carries the resolved path, hence
  // fs::canonical in the expected text, which matters where the temporary directory lies behind a
  // link.
  test::write_file(notes() / "binary.md", "\xff\xfe");
  EXPECT_TRUE(imported_.find_by_file_path("notes/binary.md")
                  .error()
                  .message()
                  .starts_with("failed to read imported file " + fs::canonical(notes()).string() + "/binary.md: "));
  // A note's file name need not match its id.
  imported_.save_at(imported("some-id"), "notes/elsewhere.md").value();
  EXPECT_EQ(imported_.find_by_file_path("notes/elsewhere.md").value()->id().as_str(), "some-id");
}

// A journal save looks at the note already on the path: the same id may be written again, while
// another id or another kind of note is an error that leaves the file as it was.
TEST_F(NoteRepositoriesTest, JournalWritesNeverReplaceAnotherEntry) {
  journal_.save_at(journal("a"), "notes/day.md").value();
  EXPECT_TRUE(journal_.save_at(journal("a"), "notes/day.md").has_value());
  const std::string before = test::read_file(notes() / "day.md");
  EXPECT_EQ(journal_.save_at(journal("b"), "notes/day.md").error().message(),
            "journal entry path 'notes/day.md' is already used by 'a'");
  snapshots_.save_at(snapshot("w"), "notes/web.md").value();
  EXPECT_EQ(journal_.save_at(journal("a"), "notes/web.md").error().message(),
            "expected frontmatter type 'journal_entry', got 'web_snapshot'");
  EXPECT_EQ(test::read_file(notes() / "day.md"), before);
  // Imported files replace whatever is there.
  EXPECT_TRUE(imported_.save_at(imported("x"), "notes/web.md").has_value());
  // The entries are day.md and web.md. The count would also reveal a leftover temporary file or a
  // refused entry written under another name.
  EXPECT_EQ(entries_in(notes()), 2u);
}

// save refuses an occupied path even when the id is the same. replace_at takes the target path
// first and the note's current path second; when they are equal the write is in place and the id
// on disk must match.
TEST_F(NoteRepositoriesTest, WebSnapshotsNeedAFreePathUnlessReplacedInPlace) {
  snapshots_.save(snapshot("w")).value();
  EXPECT_EQ(snapshots_.save(snapshot("w")).error().message(), "web snapshot file already exists: notes/w.md");
  EXPECT_TRUE(snapshots_.replace_at(snapshot("w", "New title"), "notes/w.md", "notes/w.md").has_value());
  EXPECT_EQ(snapshots_.find_by_file_path("notes/w.md").value()->title(), "New title");
  EXPECT_EQ(snapshots_.replace_at(snapshot("v"), "notes/w.md", "notes/w.md").error().message(),
            "web snapshot path 'notes/w.md' is already used by 'w'");
  // Target and current path differ, so this counts as a move and the target must be free. That
  // w.md holds the same id does not help.
  EXPECT_EQ(snapshots_.replace_at(snapshot("w"), "notes/w.md", "notes/old.md").error().message(),
            "web snapshot file already exists: notes/w.md");
  // A directory occupies the path just as a file does, even with a name ending in .md.
  fs::create_directories(notes() / "folder.md");
  EXPECT_EQ(snapshots_.save_at(snapshot("f"), "notes/folder.md").error().message(),
            "web snapshot file already exists: notes/folder.md");
  EXPECT_TRUE(snapshots_.replace_at(snapshot("w"), "notes/moved.md", "notes/w.md").has_value());
  // In-place replacement also works when nothing is there yet, so the current file need not exist.
  EXPECT_TRUE(snapshots_.replace_at(snapshot("n"), "notes/new-in-place.md", "notes/new-in-place.md").has_value());
}

// Tries the wanted path, then the alternative, and fails if both are taken. Neither existing file
// may be overwritten, which the last lookup confirms for r.md.
TEST_F(NoteRepositoriesTest, CollisionResolvingWriteUsesTheAlternativeOnlyWhenFree) {
  EXPECT_EQ(imported_.save_at_resolving_physical_collision(imported("a"), "notes/r.md", "notes/r-2.md")->file_path,
            "notes/r.md");
  EXPECT_EQ(imported_.save_at_resolving_physical_collision(imported("b"), "notes/r.md", "notes/r-2.md")->file_path,
            "notes/r-2.md");
  EXPECT_EQ(imported_.find_by_file_path("notes/r-2.md").value()->id().as_str(), "b");
  EXPECT_EQ(
      imported_.save_at_resolving_physical_collision(imported("c"), "notes/r.md", "notes/r-2.md").error().message(),
      "import target path 'notes/r-2.md' already exists");
  // With the same path given twice there is no second choice, so the call fails on the occupied
  // path.
  EXPECT_EQ(imported_.save_at_resolving_physical_collision(imported("c"), "notes/r.md", "notes/r.md").error().message(),
            "import target path 'notes/r.md' already exists");
  EXPECT_EQ(imported_.find_by_file_path("notes/r.md").value()->id().as_str(), "a");
}

// Deleting is idempotent: removing a note twice, or one that was never written, succeeds.
TEST_F(NoteRepositoriesTest, DeletesAndExistenceChecks) {
  imported_.save(imported("a")).value();
  EXPECT_TRUE(imported_.file_exists("notes/a.md").value());
  EXPECT_TRUE(imported_.delete_at("notes/a.md").has_value());
  EXPECT_FALSE(imported_.file_exists("notes/a.md").value());
  EXPECT_TRUE(imported_.delete_at("notes/a.md").has_value());
  EXPECT_TRUE(snapshots_.delete_at("notes/never.md").has_value());
  // The path itself is checked first, so a missing .md suffix is an error and not a plain "does
  // not exist".
  EXPECT_EQ(journal_.file_exists("notes/a").error().message(), "note file_path 'notes/a' must end with .md");
  // A directory is not a note file, so file_exists answers false, while delete_at reports an error
  // instead of treating the path as already gone.
  fs::create_directories(notes() / "dir.md");
  EXPECT_FALSE(journal_.file_exists("notes/dir.md").value());
  EXPECT_TRUE(snapshots_.delete_at("notes/dir.md").error().message().starts_with("failed to delete web snapshot "));
}

// Saving, replacing, reading and deleting at a linked path are all refused with one validation
// error, and both the link and its target stay as they were.
TEST_F(NoteRepositoriesTest, ANoteFileThatIsALinkIsReplacedOrRemovedAsALink) {
  // Links arrive through sync and outside edits; their targets are other notes.
  imported_.save_at(imported("target"), "notes/target.md").value();
  journal_.save_at(journal("day"), "notes/day-target.md").value();
  snapshots_.save_at(snapshot("web"), "notes/web-target.md").value();
  const std::string imported_before = test::read_file(notes() / "target.md");
  const std::string journal_before = test::read_file(notes() / "day-target.md");
  const std::string snapshot_before = test::read_file(notes() / "web-target.md");
  fs::create_directories(notes() / "sub");
  // A relative link target is resolved from the link's own folder, so from sub/ it takes ../ to
  // reach notes/target.md.
  fs::create_symlink("../target.md", notes() / "sub" / "imported.md");
  fs::create_symlink("day-target.md", notes() / "day.md");
  fs::create_symlink("web-target.md", notes() / "web.md");

  // A link is never a note: it is neither written through nor replaced, read or removed.
  const std::vector<std::pair<std::string, shared::Result<void>>> refused = {
      {"sub/imported.md", discard(imported_.save_at(imported("other", "Other text.\n"), "notes/sub/imported.md"))},
      {"day.md", discard(journal_.save_at(journal("day"), "notes/day.md"))},
      {"web.md", discard(snapshots_.replace_at(snapshot("web", "Renamed"), "notes/web.md", "notes/web.md"))},
      {"sub/imported.md", discard(imported_.find_by_file_path("notes/sub/imported.md"))},
      {"sub/imported.md", imported_.delete_at("notes/sub/imported.md")},
      {"web.md", snapshots_.delete_at("notes/web.md")},
  };
  // The operations already ran, in listed order, while the list was built; this loop just inspects
  // the outcomes. The day and web notes use the same id as their link targets, so the refusal
  // cannot come from the check for another owner.
  for (const auto& [name, outcome] : refused) {
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error(),
              shared::DomainError::validation("path 'notes/" + name +
                                              "' is or passes through a symbolic link; symbolic links are left alone"));
    EXPECT_TRUE(fs::is_symlink(notes() / name)) << name;
  }
  EXPECT_EQ(test::read_file(notes() / "target.md"), imported_before);
  EXPECT_EQ(test::read_file(notes() / "day-target.md"), journal_before);
  EXPECT_EQ(test::read_file(notes() / "web-target.md"), snapshot_before);
}

// Tries three ways out of notes/: through a linked folder, with a .. segment and with an absolute
// path.
TEST_F(NoteRepositoriesTest, PathsOutsideNotesAreRefusedBeforeAnyFileIsTouched) {
  fs::create_directories(dir_.path() / "outside");
  fs::create_symlink(dir_.path() / "outside", notes() / "ext");
  EXPECT_NE(imported_.save_at(imported("a"), "notes/ext/a.md").error().message().find("symbolic link"),
            std::string::npos);
  EXPECT_EQ(journal_.save_at(journal("a"), "notes/../SCHEMA.md").error().message(),
            "relative workspace path 'notes/../SCHEMA.md' contains an invalid path segment");
  EXPECT_EQ(snapshots_.save_at(snapshot("a"), "/etc/passwd.md").error().message(),
            "relative workspace path '/etc/passwd.md' must stay under notes/");
  // Checks for side effects as well as errors: nothing arrived behind the link, and notes/ still
  // holds just the link ext.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
  EXPECT_EQ(entries_in(notes()), 1u);
}

}  // namespace
}  // namespace qv::workspace
