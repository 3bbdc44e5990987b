/*
 * Imports files and directories from a scratch folder into the notes of a workspace, then compares
 * the notes on disk with the stored records. An import checks the source path, reads the text,
 * looks for a record of the same source, picks a note path that nothing else occupies, writes the
 * note and saves the record. Importing the same path again keeps the source id, and the later
 * tests use that id to follow a source through moves, deletions, revivals and failed saves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ingest/application/import_directory.hpp"
#include "ingest/application/import_file.hpp"
#include "ingest/commands/import_errors.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "ingest_test_support.hpp"
#include "shared/domain/write_limits.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"

namespace qv::ingest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ImportTest : public test_support::ImportFixture {
 protected:
  // Content is a string view, so tests can pass bytes that are not valid UTF-8.
  fs::path outside(std::string_view relative, std::string_view content) const {
    const fs::path path = dir_ / "outside" / relative;
    test::write_file(path, content);
    return fs::canonical(path);
  }
  bool note_exists(std::string_view relative) const { return fs::exists(workspace() / relative); }

  // Without a folder, a new source lands directly in notes/ under its id, while a known source
  // stays in the folder of its last note.
  shared::Result<shared::SourceId> import(const fs::path& path, std::optional<std::string> folder = std::nullopt) {
    return import_file_to_folder_with_pipeline_policy(path.string(), folder, *files_, *data_sources_,
                                                      PipelinePolicy::Normal);
  }
};

TEST(ImportPathRulesTest, TargetFoldersNamesAndExtensions) {
  // Outer spaces, doubled or trailing slashes and single dots after the first segment disappear: "
  // notes/A//  " ends up as "notes/A".
  const std::vector<std::pair<std::string, std::string>> good = {
      {"  notes/A//  ", "notes/A"}, {"notes", "notes"}, {"notes/./b", "notes/b"}};
  for (const auto& [input, expected] : good) {
    EXPECT_EQ(normalize_import_target_folder_path(input).value(), expected) << input;
  }
  // The first segment must be exactly "notes", in lower case. A backslash is no separator, so the
  // third input is one segment with another name. A single dot is dropped after "notes" but
  // refused in front of it, and messages quote the input untrimmed.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Notes/A", "import target folder path must stay inside notes/: 'Notes/A'"},
      {"   ", "import target folder path must stay inside notes/: '   '"},
      {"notes\\a", "import target folder path must stay inside notes/: 'notes\\a'"},
      {"/notes/A", "import target folder path '/notes/A' contains an invalid path segment"},
      {"notes/../x", "import target folder path 'notes/../x' contains an invalid path segment"},
      {"./notes", "import target folder path './notes' contains an invalid path segment"},
  };
  for (const auto& [input, message] : bad) {
    auto result = normalize_import_target_folder_path(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(sanitize_import_domain_error(result.error()), "validation.request.invalid");
  }
  // Only a lower-case .md ending counts as already being a note name, so "Report.MD" gets a second
  // extension.
  EXPECT_EQ(markdown_note_name("report.txt"), "report.txt.md");
  EXPECT_EQ(markdown_note_name("Report.MD"), "Report.MD.md");
  EXPECT_EQ(markdown_note_name("x.md"), "x.md");
  // The id goes between stem and extension, which is why a target without .md is an error here.
  EXPECT_EQ(target_file_path_with_source_id_suffix("notes/a/x.md", shared::SourceId::from_string("u")).value(),
            "notes/a/x-u.md");
  EXPECT_EQ(
      target_file_path_with_source_id_suffix("notes/a/x.txt", shared::SourceId::from_string("u")).error().message(),
      "import target path 'notes/a/x.txt' must end with '.md'");
  // The extension is compared without regard to case and needs a name in front of it, so ".md"
  // alone is refused.
  for (const char* name : {"a.md", "notes.TXT", "x.JsonL"})
    EXPECT_TRUE(is_supported_import_file_extension(name)) << name;
  for (const char* name : {".md", "md", "a.pdf", "a."}) EXPECT_FALSE(is_supported_import_file_extension(name)) << name;
}

TEST(ImportPathRulesTest, HomeExpansionOnlyForTildeSlash) {
  const char* saved = std::getenv("HOME");
  // Copied now, because changing the environment may invalidate the pointer from getenv. Later the
  // pointer itself is only tested for null.
  const std::string saved_home = saved ? saved : "";
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home_path("~/a.md").error().message(), "import path uses '~' but HOME is not set");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(expand_home_path("~/a.md").value(), fs::path("/home/someone/a.md"));
  // A relative path would be taken from the working directory, which the user never chose.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"~a.md", "import path '~a.md' must be an absolute path"},
      {"outside/a.md", "import path 'outside/a.md' must be an absolute path"},
      {std::string("/tmp/a\0b.md", 11), "import path must not contain control characters"},
      {"/tmp/a\nb.md", "import path must not contain control characters"},
  };
  // The NUL case was built with an explicit length of 11 (6 + 1 + 4 characters), since a plain C
  // string would end at the NUL and the check would never see it.
  for (const auto& [path, message] : refused) {
    auto expanded = expand_home_path(path);
    ASSERT_FALSE(expanded.has_value()) << path;
    EXPECT_EQ(expanded.error(), shared::DomainError::validation(message));
  }
  ::setenv("HOME", "relative-home", 1);
  // Expanding the tilde with a relative HOME gives a relative path, which is refused like any
  // other.
  EXPECT_FALSE(expand_home_path("~/a.md").has_value());
  // HOME that was not set at the start is unset again and not left as an empty string, because the
  // two are different states for later tests in the process.
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(ImportTest, PathChecksGiveTheirCodes) {
  const fs::path missing = dir_ / "missing.md";
  // The link is named .md but points to a PDF. The expected refusal shows that the extension of
  // the link's target decides.
  const fs::path link = dir_ / "outside" / "x.md";
  outside("y.pdf", "pdf");
  fs::create_symlink(dir_ / "outside" / "y.pdf", link);
  // The byte 0xFF cannot occur in UTF-8, so this file fails as text although its extension is
  // supported.
  outside("bad.txt", "\xff\xfe");
  outside("blank.txt", " \r\n ");
  const std::vector<std::tuple<fs::path, std::string, std::string>> cases = {
      {missing, "import file '" + missing.string() + "' does not exist", "validation.import.path_not_found"},
      {dir_ / "outside", "is a directory; choose a supported file (.md, .txt, .jsonl)",
       "validation.import.unsupported_target"},
      {link, "must use one of the supported extensions: .md, .txt, .jsonl", "validation.import.unsupported_target"},
      {dir_ / "outside" / "bad.txt", "could not be read as UTF-8 text", "validation.import.not_text"},
      {dir_ / "outside" / "blank.txt", "imported file body must not be empty", "validation.request.invalid"},
  };
  for (const auto& [path, message, code] : cases) {
    auto result = import(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_THAT(result.error().message(), HasSubstr(message));
    EXPECT_EQ(sanitize_import_domain_error(result.error()), code) << result.error().message();
  }
  // These errors are of the same kind and begin with the same words, so the code depends on the
  // system text at the end. Rewording such a message can therefore change the code that callers
  // receive.
  EXPECT_EQ(sanitize_import_domain_error(shared::DomainError::validation(
                "import path '/x' could not be inspected: No such file or directory (os error 2)")),
            "validation.import.path_not_found");
  EXPECT_EQ(sanitize_import_domain_error(shared::DomainError::validation(
                "import path '/x' could not be inspected: Permission denied (os error 13)")),
            "validation.import.access_failed");
  // A directory that cannot be read gets an import code, while a single file that cannot be read
  // gets the general filesystem code.
  EXPECT_EQ(sanitize_import_domain_error(
                shared::DomainError::infrastructure("failed to read import directory '/x': Permission denied")),
            "validation.import.access_failed");
  EXPECT_EQ(sanitize_import_domain_error(
                shared::DomainError::infrastructure("failed to read imported file /x: Permission denied")),
            "filesystem.access_failed");
  // Nothing was written by any failing import.
  EXPECT_TRUE(fs::is_empty(workspace() / "notes"));
}

TEST_F(ImportTest, NewFilesGetTheirNamesAndNeverOverwriteAnotherNote) {
  const auto loose = import(outside("loose.md", "loose")).value();
  EXPECT_TRUE(note_exists("notes/" + loose.as_str() + ".md"));

  // Two different sources share a file name. The first takes a.txt.md, and the second gets its id
  // inserted before .md.
  const auto first = import(outside("one/a.txt", "one"), "notes/F").value();
  const auto second = import(outside("two/a.txt", "two"), "notes/F").value();
  EXPECT_EQ(record(first).file_path, "notes/F/a.txt.md");
  EXPECT_EQ(record(second).file_path, "notes/F/a.txt-" + second.as_str() + ".md");

  // A plain note of the user's at the target path stays untouched.
  test::write_file(workspace() / "notes/G/u.md", "mine");
  // No record knows u.md, so looking through the records is not enough: the import also has to see
  // the file on disk.
  const auto third = import(outside("u.md", "theirs"), "notes/G").value();
  EXPECT_EQ(test::read_file(workspace() / "notes/G/u.md"), "mine");
  EXPECT_EQ(record(third).file_path, "notes/G/u-" + third.as_str() + ".md");
}

TEST_F(ImportTest, ReimportKeepsTheSourceAndIsPendingOnlyWhenTheTextChanged) {
  const fs::path file = outside("a.md", "first");
  const auto id = import(file, "notes/In").value();
  const auto before = record(id);
  // Records the current hash as processed. From here on, the source is pending only if its hash
  // differs from this one.
  ASSERT_TRUE(sqlite_->mark_processed(id, before.content_hash, test_support::at(1)).has_value());

  // Importing unchanged text gives the same hash, so the record stays processed and the note keeps
  // its path without an id suffix.
  EXPECT_EQ(import(file, "notes/In").value(), id);
  auto again = record(id);
  EXPECT_EQ(again.created_at, before.created_at);
  EXPECT_EQ(again.file_path, "notes/In/a.md");
  EXPECT_FALSE(again.is_pending());

  test::write_file(file, "second");
  EXPECT_EQ(import(file, "notes/In").value(), id);
  EXPECT_TRUE(record(id).is_pending());

  // Into another folder: the note moves and the old one is removed.
  EXPECT_EQ(import(file, "notes/Other").value(), id);
  EXPECT_EQ(record(id).file_path, "notes/Other/a.md");
  EXPECT_FALSE(note_exists("notes/In/a.md"));
}

TEST_F(ImportTest, ADeletedSourceRevivesWithoutTakingAnotherSourcesNote) {
  const fs::path file = outside("a.md", "text");
  const auto id = import(file, "notes/F").value();
  ASSERT_TRUE(sqlite_->mark_deleted_by_id(id, test_support::at(5)).has_value());
  // Another source now owns the old note path.
  auto other = test_support::record_of("other", DataSourceType::JournalEntry);
  other.file_path = "notes/F/a.md";
  // No file is written for the other source, so its row alone must keep the revived note away from
  // the old path.
  ASSERT_TRUE(sqlite_->save(other).has_value());

  // No folder is passed, and the revived note still goes back to notes/F, under a suffixed name.
  EXPECT_EQ(import(file).value(), id);
  const auto revived = record(id);
  EXPECT_TRUE(revived.is_live());
  EXPECT_EQ(revived.file_path, "notes/F/a-" + id.as_str() + ".md");
}

// After a delete the old path may hold a file that no row knows (a note the
// user wrote there, or a copy of another source's note): a revive never writes
// over it, with or without a target folder.
TEST_F(ImportTest, ADeletedSourceRevivesBesideWhateverNowSitsAtItsOldPath) {
  const fs::path file = outside("a.md", "text");
  const auto id = import(file, "notes/F").value();
  const std::string own_note = test::read_file(workspace() / "notes/F/a.md");
  std::string other_source = own_note;
  // Produces a note that matches the source's own except for the first mention of the id. The id
  // must occur in the text, since replace throws when find returns npos.
  other_source.replace(other_source.find(id.as_str()), id.as_str().size(), "other-id");
  // The occupants are a note without any header, a note of another type and id, and a near copy of
  // the source's own note. The optional folder covers revivals with and without a target.
  const std::vector<std::pair<std::string, std::optional<std::string>>> occupants = {
      {"my own plain note\n", std::nullopt},
      {"---\ntype: journal_entry\nid: someone-else\n---\nbody\n", std::string("notes/F")},
      {other_source, std::nullopt},
  };
  for (const auto& [occupant, folder] : occupants) {
    // The previous pass revived the source, so each pass has to delete it again.
    ASSERT_TRUE(sqlite_->mark_deleted_by_id(id, test_support::at(5)).has_value());
    // Clears the suffixed note of the previous pass as well, so that the file found at the end was
    // written in this one.
    fs::remove_all(workspace() / "notes/F");
    test::write_file(workspace() / "notes/F/a.md", occupant);

    EXPECT_EQ(import(file, folder).value(), id);
    EXPECT_EQ(test::read_file(workspace() / "notes/F/a.md"), occupant);
    EXPECT_EQ(record(id).file_path, "notes/F/a-" + id.as_str() + ".md");
    EXPECT_TRUE(note_exists("notes/F/a-" + id.as_str() + ".md"));
  }
  // Its own note at the old path is rewritten in place, as before.
  ASSERT_TRUE(sqlite_->mark_deleted_by_id(id, test_support::at(5)).has_value());
  fs::remove_all(workspace() / "notes/F");
  test::write_file(workspace() / "notes/F/a.md", own_note);
  // The loop left the record on the suffixed path. It is pointed back at a.md by hand, so that the
  // note restored there counts as the one at the source's old path.
  ASSERT_TRUE(sqlite_
                  ->save([&] {
                    auto row = record(id);
                    row.file_path = "notes/F/a.md";
                    return row;
                  }())
                  .has_value());
  // Deleted once more after the save, so that the import below is a revival.
  ASSERT_TRUE(sqlite_->mark_deleted_by_id(id, test_support::at(6)).has_value());
  EXPECT_EQ(import(file).value(), id);
  EXPECT_EQ(record(id).file_path, "notes/F/a.md");
}

TEST_F(ImportTest, ASuffixedNoteMovesBackOnceThePlainNameIsFree) {
  test::write_file(workspace() / "notes/F/a.md", "user note");
  const fs::path file = outside("a.md", "text");
  const auto id = import(file, "notes/F").value();
  const std::string suffixed = "notes/F/a-" + id.as_str() + ".md";
  EXPECT_EQ(record(id).file_path, suffixed);
  // While the user's note is still in the way, a repeated import stays on the suffixed path and
  // does not add a second suffix.
  EXPECT_EQ(import(file, "notes/F").value(), id);
  EXPECT_EQ(record(id).file_path, suffixed);
  fs::remove(workspace() / "notes/F/a.md");
  // The plain name is free now, so the note moves there and the suffixed file is removed, with the
  // same id throughout.
  EXPECT_EQ(import(file, "notes/F").value(), id);
  EXPECT_EQ(record(id).file_path, "notes/F/a.md");
  EXPECT_FALSE(note_exists(suffixed));
}

TEST_F(ImportTest, AFailedRecordSaveLeavesNoSecondNote) {
  const fs::path file = outside("a.md", "first");
  data_sources_->fail_saves = true;
  // For a new source the failure must take back the note file as well, because no record would
  // know about it.
  EXPECT_FALSE(import(file, "notes/F").has_value());
  EXPECT_FALSE(note_exists("notes/F/a.md"));

  data_sources_->fail_saves = false;
  const auto id = import(file, "notes/F").value();
  const std::string before = test::read_file(workspace() / "notes/F/a.md");
  test::write_file(file, "second");
  data_sources_->fail_saves = true;
  EXPECT_FALSE(import(file, "notes/F").has_value());
  // When a note is rewritten in place, the rollback has to bring back its earlier text, not remove
  // it.
  EXPECT_EQ(test::read_file(workspace() / "notes/F/a.md"), before);
  // A failed move leaves no copy in the new folder, and the record still points to the old one.
  EXPECT_FALSE(import(file, "notes/G").has_value());
  EXPECT_FALSE(note_exists("notes/G/a.md"));
  EXPECT_EQ(record(id).file_path, "notes/F/a.md");
}

TEST_F(ImportTest, DirectoryImportMirrorsFoldersInPathOrderAndSkipsWhatItCannotImport) {
  outside("Docs/x/y.md", "y");
  outside("Docs/x.md", "x");
  outside("Docs/a.txt", "a");
  outside("Docs/skip.pdf", "pdf");
  outside("Docs/binary.md", "\xff");
  outside("elsewhere.md", "linked");
  fs::create_symlink(dir_ / "outside" / "elsewhere.md", dir_ / "outside" / "Docs" / "link.md");
  const auto ids = import_directory_to_folder_with_pipeline_policy((dir_ / "outside" / "Docs").string(), "notes/In",
                                                                   *files_, *data_sources_, PipelinePolicy::MemoOnly)
                       .value()
                       .imported_source_ids;
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    const auto r = record(id);
    EXPECT_EQ(r.pipeline_policy, PipelinePolicy::MemoOnly);
    paths.push_back(*r.file_path);
  }
  // Paths are ordered component by component: "x" sorts before "x.md", so x/y.md comes first.
  // Comparing whole strings would reverse the two, because "." sorts before "/".
  EXPECT_THAT(paths, ElementsAre("notes/In/Docs/a.txt.md", "notes/In/Docs/x/y.md", "notes/In/Docs/x.md"));

  outside("Empty/only.pdf", "x");
  // A directory with nothing to import is an error and not an empty success.
  auto empty = import_directory_to_folder_with_pipeline_policy((dir_ / "outside" / "Empty").string(), std::nullopt,
                                                               *files_, *data_sources_, PipelinePolicy::Normal);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(sanitize_import_domain_error(empty.error()), "validation.import.no_supported_files");
  auto not_dir = import_directory_to_folder_with_pipeline_policy(
      (dir_ / "outside" / "elsewhere.md").string(), std::nullopt, *files_, *data_sources_, PipelinePolicy::Normal);
  EXPECT_EQ(sanitize_import_domain_error(not_dir.error()), "validation.import.unsupported_target");
}

TEST_F(ImportTest, DirectoryImportLeavesOutWhatItCannotImportAndNamesEachFileWithItsReason) {
  outside("Pkg/README", "no extension");
  outside("Pkg/README.markdown", "# other spelling");
  outside("Pkg/a.md", "# a\n");
  outside("Pkg/blank.md", " \n\t\n");
  outside("Pkg/empty.txt", "");
  // The byte 0xE9 is é in Latin-1, but at the end of the text it is an incomplete UTF-8 sequence.
  outside("Pkg/latin1.txt", "caf\xe9");
  outside("Pkg/photo.jpg", "\xff\xd8\xff");
  outside("Pkg/sub/b.txt", "b");
  outside("Pkg/sub/line\nbreak.md", "text");
  outside("Pkg/tab\tname.md", "text");
  // One byte over the limit, the smallest size that has to be skipped.
  outside("Pkg/zz-large.txt", std::string(shared::kNoteBodyByteLimit + 1, 'x'));
  fs::create_symlink(dir_ / "outside" / "Pkg" / "a.md", dir_ / "outside" / "Pkg" / "link.md");

  auto outcome = import_directory_to_folder_with_pipeline_policy((dir_ / "outside" / "Pkg").string(), std::nullopt,
                                                                 *files_, *data_sources_, PipelinePolicy::Normal);
  // Files that are left out do not fail the import as long as something could be imported.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  std::vector<std::string> written;
  for (const auto& id : outcome->imported_source_ids) written.push_back(*record(id).file_path);
  EXPECT_THAT(written, ElementsAre("notes/Pkg/a.md", "notes/Pkg/sub/b.txt.md"));

  std::vector<std::pair<std::string, std::string>> skipped;
  for (const auto& file : outcome->skipped_files) {
    skipped.emplace_back(file.path, std::string(skipped_import_reason_text(file.reason)));
    // An error accompanies only the reason Refused. None of the files here is expected to end that
    // way, so no entry should carry one.
    EXPECT_EQ(file.error.has_value(), file.reason == SkippedImportReason::Refused) << file.path;
  }
  using Skipped = std::pair<std::string, std::string>;
  // Paths are relative to the imported directory and in path order, upper case first. The photo is
  // not text either, but its extension is what gets reported. The link points to an importable
  // file, so being a link is the only ground for skipping it.
  EXPECT_THAT(skipped, ElementsAre(Skipped{"README", "unsupported_extension"},
                                   Skipped{"README.markdown", "unsupported_extension"}, Skipped{"blank.md", "empty"},
                                   Skipped{"empty.txt", "empty"}, Skipped{"latin1.txt", "not_text"},
                                   Skipped{"link.md", "symbolic_link"}, Skipped{"photo.jpg", "unsupported_extension"},
                                   Skipped{"sub/line\nbreak.md", "control_character"},
                                   Skipped{"tab\tname.md", "control_character"}, Skipped{"zz-large.txt", "too_large"}));
  // Nothing of what was left out reached the notes folder.
  EXPECT_FALSE(note_exists("notes/Pkg/blank.md"));
  EXPECT_FALSE(note_exists("notes/Pkg/empty.txt.md"));
  EXPECT_FALSE(note_exists("notes/Pkg/link.md"));
}

}  // namespace
}  // namespace qv::ingest
