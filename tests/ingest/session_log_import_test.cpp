/*
 * Tests how session logs and Markdown files become workspace notes with a database row each.
 * Single logs, log directories and targets of a detected kind pass through ports that join the
 * file repository, a data source repository that can be told to fail, and a renderer stub with
 * predictable output; returned ids are then checked against rows and files on disk. Later tests
 * collect the Markdown already lying in a workspace and import it, and import a note file again
 * after another program wrote over it. Logs are built in a temporary home folder, apart from the
 * workspace that receives the notes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ingest/application/import_selected_target.hpp"
#include "ingest/application/import_session_log.hpp"
#include "ingest/application/workspace_root_import.hpp"
#include "ingest/commands/import_errors.hpp"
#include "ingest/commands/import_target_commands.hpp"
#include "ingest_test_support.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"

namespace qv::ingest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = ImportTargetKind::Kind;

// Stands in for the Python renderer: the body names the log and its size.
class EchoRenderer final : public SessionLogRenderer {
 public:
  std::string render(const fs::path& log, std::string_view raw) const override {
    // The byte count lets a test see from the note alone which version of a log was rendered, and
    // the word "bytes" shows whether the renderer was used at all.
    return "# " + log.filename().string() + "\n\n" + std::to_string(raw.size()) + " bytes\n";
  }
};

class SessionLogImportTest : public test_support::ImportFixture {
 protected:
  // Creates the file below the temporary home folder and returns its path unresolved; tests that
  // compare with messages or rows holding canonical paths resolve it themselves.
  fs::path home(std::string_view relative, std::string_view content) const {
    const fs::path path = dir_ / "home" / relative;
    test::write_file(path, content);
    return path;
  }
  SessionLogImportPorts ports() const { return {*files_, *data_sources_, renderer_}; }
  std::string note(std::string_view relative) const { return test::read_file(workspace() / relative); }
  // Gives "ok" for a success, so an import that should have been refused shows up as a plain
  // string mismatch and error() is not called on a result that has none.
  std::string error_of(const shared::Result<std::vector<shared::SourceId>>& result) {
    return result ? std::string("ok") : result.error().message();
  }

  EchoRenderer renderer_;
};

TEST_F(SessionLogImportTest, SingleLogLandsAtTheDefaultPlaceAndReimportRewritesIt) {
  const fs::path log = home("logs/run.jsonl", "{}\n");
  const auto id = import_session_log_file(log.string(), ports()).value();
  const auto first = record(id);
  EXPECT_EQ(first.file_path, "notes/" + id.as_str() + ".md");
  EXPECT_EQ(first.title, "run.jsonl");
  // The row stores the resolved path, so the comparison has to resolve the log too; the temporary
  // folder may itself lie behind a symbolic link.
  EXPECT_EQ(first.original_path, fs::canonical(log).string());
  EXPECT_THAT(note(*first.file_path), HasSubstr("# run.jsonl\n\n3 bytes\n"));

  // The first line is 3 bytes and the added one 11, line breaks included, which gives the 14 bytes
  // expected in the rewritten note.
  test::write_file(log, "{}\n{\"more\":1}\n");
  // The same id must come back for the same log although its content changed, so identity does not
  // hang on the content hash, which the checks below expect to differ.
  EXPECT_EQ(import_session_log_file(log.string(), ports()).value(), id);
  const auto second = record(id);
  EXPECT_EQ(second.file_path, first.file_path);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_NE(second.content_hash, first.content_hash);
  EXPECT_THAT(note(*first.file_path), HasSubstr("14 bytes"));
  // Counts the entries of the notes folder: a reimport that left the old note and wrote a second
  // one would give 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace() / "notes"), fs::directory_iterator()), 1);
}

TEST_F(SessionLogImportTest, SingleLogRefusals) {
  // The ending is compared by case: ".JSONL" is refused for a single log, just as the directory
  // import passes over such files.
  const fs::path upper = fs::canonical(home("a.JSONL", "{}"));
  const fs::path folder = dir_ / "home";
  // The bytes 0xff 0xfe can never occur in UTF-8, so the ending is accepted and the refusal comes
  // from reading the text.
  const fs::path binary = fs::canonical(home("b.jsonl", "\xff\xfe"));
  const struct {
    std::string path;
    std::string message;
    std::string code;
  } cases[] = {
      {upper.string(), "session log file '" + upper.string() + "' must end with '.jsonl'",
       "validation.import.unsupported_target"},
      {folder.string(), "session log path '" + fs::canonical(folder).string() + "' is not a file",
       "validation.import.unsupported_target"},
      {binary.string(), "session log file '" + binary.string() + "' could not be read as UTF-8 text", ""},
      {(dir_ / "missing.jsonl").string(),
       "failed to resolve session log file '" + (dir_ / "missing.jsonl").string() +
           "': No such file or directory (os error 2)",
       ""},
  };
  for (const auto& c : cases) {
    auto result = import_session_log_file(c.path, ports());
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message(), c.message);
    // An empty code in the table means that only the message is checked for that case, not that
    // the sanitized code is empty.
    if (!c.code.empty()) {
      EXPECT_EQ(sanitize_import_domain_error(result.error()), c.code);
    }
  }
}

TEST_F(SessionLogImportTest, DirectoryMirrorsLogsBelowItsOwnName) {
  home(".claude/projects/proj/abc.jsonl", "{}");
  home(".claude/projects/proj/deeper/z.jsonl", "{}");
  home(".claude/projects/a.jsonl", "{}");
  // This file, the Markdown file and the two links below must all be left out: the ending has to
  // match exactly, and neither a linked directory nor a linked log is followed, even though both
  // lead to a valid log.
  home(".claude/projects/skip.JSONL", "{}");
  home(".claude/projects/notes.md", "#");
  home("elsewhere/linked.jsonl", "{}");
  fs::create_directory_symlink(dir_ / "home/elsewhere", dir_ / "home/.claude/projects/link-dir");
  fs::create_symlink(dir_ / "home/elsewhere/linked.jsonl", dir_ / "home/.claude/projects/link.jsonl");

  const auto ids = import_session_log_directory((dir_ / "home/.claude/projects").string(), ports()).value();
  // Three real logs remain, in path order: "a.jsonl" before "proj/abc.jsonl" before
  // "proj/deeper/z.jsonl". Each note repeats the path below the chosen directory, with that
  // directory's own name "projects" in front and ".md" as the ending.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(record(ids[0]).file_path, "notes/projects/a.md");
  EXPECT_EQ(record(ids[1]).file_path, "notes/projects/proj/abc.md");
  EXPECT_EQ(record(ids[2]).file_path, "notes/projects/proj/deeper/z.md");
  EXPECT_EQ(record(ids[1]).pipeline_policy, PipelinePolicy::Normal);
  // The same directory again keeps every id and note.
  EXPECT_EQ(import_session_log_directory((dir_ / "home/.claude/projects").string(), ports()).value(), ids);
}

TEST_F(SessionLogImportTest, DirectoryRefusalsAndAStopPartWay) {
  // The only file has the wrong case in its ending, so the directory counts as having no logs
  // although it is not empty.
  home("empty/x.JSONL", "{}");
  fs::create_directory_symlink(dir_ / "home/empty", dir_ / "home/link");
  const std::string empty = fs::canonical(dir_ / "home/empty").string();
  EXPECT_EQ(error_of(import_session_log_directory(empty, ports())),
            "session log directory '" + empty + "' does not contain any '.jsonl' files");
  // The link is refused under its own unresolved path. Resolving it first would hide that it is a
  // link and give the "does not contain any" message of the folder behind it.
  EXPECT_EQ(error_of(import_session_log_directory((dir_ / "home/link").string(), ports())),
            "session log directory '" + (dir_ / "home/link").string() + "' must not be a symbolic link");
  EXPECT_EQ(error_of(import_session_log_directory((dir_ / "home/empty/x.JSONL").string(), ports())),
            "session log path '" + (dir_ / "home/empty/x.JSONL").string() + "' is not a directory");

  home("logs/a.jsonl", "{}");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the middle one of
  // the three logs cannot be read.
  const fs::path bad = home("logs/b.jsonl", "\xc3\x28");
  home("logs/c.jsonl", "{}");
  EXPECT_EQ(error_of(import_session_log_directory((dir_ / "home/logs").string(), ports())),
            "session log file '" + fs::canonical(bad).string() + "' could not be read as UTF-8 text");
  // Logs are imported one after another in path order and the first failure ends the run: a.md,
  // written before the bad log, stays, and c.jsonl is never reached.
  EXPECT_TRUE(fs::exists(workspace() / "notes/logs/a.md"));
  EXPECT_FALSE(fs::exists(workspace() / "notes/logs/c.md"));
}

TEST_F(SessionLogImportTest, TakenTargetPathGetsTheSourceIdSuffix) {
  // Another source's row already owns the plain name.
  auto other = test_support::record_of("other", DataSourceType::ImportedFile);
  // Only the row exists and no file lies at that path, so the clash has to be found in the
  // database; a check of the disk alone would hand out the plain name.
  other.file_path = "notes/logs/a.md";
  ASSERT_TRUE(sqlite_->save(other).has_value());
  home("logs/a.jsonl", "{}");
  const auto ids = import_session_log_directory((dir_ / "home/logs").string(), ports()).value();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(record(ids[0]).file_path, "notes/logs/a-" + ids[0].as_str() + ".md");
}

TEST_F(SessionLogImportTest, FailedRecordSaveTakesTheNewNoteBack) {
  home("logs/a.jsonl", "{}");
  // The note file is written before the row, so this failure strikes with the note already on
  // disk; it has to be removed again, or a note without a row would stay behind.
  data_sources_->fail_saves = true;
  EXPECT_EQ(error_of(import_session_log_directory((dir_ / "home/logs").string(), ports())),
            "failed to save data source record: x");
  EXPECT_FALSE(fs::exists(workspace() / "notes/logs/a.md"));
}

TEST_F(SessionLogImportTest, ChosenTargetsAreToldApart) {
  home("pick/a.JSONL", "{}");
  home("pick/b.jsonl", "{}");
  home("pick/c.md", "#");
  home(".codex/sessions/2025/01/r.jsonl", "{}");
  home(".Codex/sessions/r.jsonl", "{}");
  home(".claude/projects/p/x.jsonl", "{}");
  home("target/y.jsonl", "{}");
  fs::create_directory_symlink(dir_ / "home/target", dir_ / "home/.claude/projects/linked");
  // The link's name has no ending at all, so it can be recognised only through the file it points
  // to. The expected path in the table is therefore b.jsonl, not the link.
  fs::create_symlink(dir_ / "home/pick/b.jsonl", dir_ / "home/pick/link-to-log");
  // Resolved once here so that the expected paths equal the detected ones even if the temporary
  // folder lies behind a link.
  const fs::path h = fs::canonical(dir_ / "home");
  // For plain files and directories the expected log path is empty; only the two session log kinds
  // carry one. The folder "pick" stays a plain Directory although it holds a log, and ".Codex" is
  // not taken for ".codex": the place decides, compared by case.
  const struct {
    fs::path path;
    ImportTargetKind kind;
  } cases[] = {
      {h / "pick/a.JSONL", {Kind::File, {}}},
      {h / "pick/b.jsonl", {Kind::SessionLogFile, h / "pick/b.jsonl"}},
      {h / "pick/link-to-log", {Kind::SessionLogFile, h / "pick/b.jsonl"}},
      {h / "pick/c.md", {Kind::File, {}}},
      {h / "pick", {Kind::Directory, {}}},
      {h / ".codex/sessions/2025", {Kind::SessionLogDirectory, h / ".codex/sessions/2025"}},
      {h / ".Codex/sessions", {Kind::Directory, {}}},
      {h / ".claude/projects", {Kind::SessionLogDirectory, h / ".claude/projects"}},
      // A link is judged by its own place, not by where it points.
      {h / ".claude/projects/linked", {Kind::SessionLogDirectory, h / ".claude/projects/linked"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_import_target(c.path.string()).value(), c.kind) << c.path;

  // A socket, and a link to it, are neither files nor directories.
  const fs::path socket_path = h / "pick/s.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array and snprintf cuts a longer text short, so the temporary
  // folder's path has to be short enough; otherwise the socket would be bound under a name other
  // than socket_path.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socket_path;
  fs::create_symlink(socket_path, h / "pick/s-link");
  // The link is inspected as well because following it leads to the socket, which must be refused
  // under the path that was asked for, not the one it resolves to.
  for (const fs::path& path : {socket_path, h / "pick/s-link"}) {
    auto detected = detect_import_target(path.string());
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), "import path '" + path.string() + "' is not a supported file or directory");
  }
  ::close(fd);
  // Only the start of the message is compared, since the rest is the reason reported for the
  // failed inspection.
  EXPECT_THAT(detect_import_target((h / "nothing").string()).error().message(),
              HasSubstr("import path '" + (h / "nothing").string() + "' could not be inspected: "));
}

TEST_F(SessionLogImportTest, ChosenTargetsImportThroughTheMatchingImport) {
  home(".codex/sessions/2025/01/02/rollout-a.jsonl", "{}");
  home(".codex/sessions/2025/01/03/rollout-b.jsonl", "{}");
  const auto now = shared::Timestamp::now();
  const auto directory =
      import_selected_target_at_with_pipeline_policy(
          (dir_ / "home/.codex/sessions").string(), std::string("notes/Agents"), ports(), now, PipelinePolicy::MemoOnly)
          .value();
  EXPECT_EQ(directory.detected_kind.as_str(), "session_log_directory");
  ASSERT_EQ(directory.imported_source_ids.size(), 2u);
  // The chosen folder replaces "notes" as the parent, and the mirrored part starts with the
  // directory's own name, so "sessions" follows "notes/Agents" and the date folders come after it.
  EXPECT_EQ(record(directory.imported_source_ids[0]).file_path, "notes/Agents/sessions/2025/01/02/rollout-a.md");
  EXPECT_EQ(record(directory.imported_source_ids[0]).pipeline_policy, PipelinePolicy::MemoOnly);

  home("one/run.jsonl", "{}");
  // The trailing slash on the target folder must not leave a double slash in the stored path. A
  // single log goes right into the folder under its own name, without its parent "one".
  const auto file =
      import_selected_target_at_with_pipeline_policy((dir_ / "home/one/run.jsonl").string(),
                                                     std::string("notes/Agents/"), ports(), now, PipelinePolicy::Normal)
          .value();
  EXPECT_EQ(file.detected_kind.as_str(), "session_log_file");
  EXPECT_EQ(record(file.imported_source_ids.at(0)).file_path, "notes/Agents/run.md");

  // The upper-case ending makes this a plain file, and its note must lack the word "bytes", which
  // the stub renderer would have written: the ordinary file import handled it.
  home("one/Plain.JSONL", "{}");
  const auto plain = import_selected_target_at_with_pipeline_policy((dir_ / "home/one/Plain.JSONL").string(),
                                                                    std::nullopt, ports(), now, PipelinePolicy::Normal)
                         .value();
  EXPECT_EQ(plain.detected_kind.as_str(), "file");
  EXPECT_EQ(note(*record(plain.imported_source_ids.at(0)).file_path).find("bytes"), std::string::npos);
}

// A folder nested without end (a copy into itself, a runaway script) is listed
// as deep as the notes tree goes and no deeper; the walk never runs out of stack.
TEST_F(SessionLogImportTest, WorkspaceRootCandidatesStopAtTheNotesTreesDepth) {
  // Both trees are built because the limit must hold for folders outside "notes" as well as inside
  // it.
  for (const char* top : {"notes", "outside"}) {
    fs::path deep = workspace() / top;
    // One-letter names keep the 1000 levels to about 2000 characters, within the usual Linux path
    // limit. Level 10 puts shallow.md eleven folders below the top, level 200 puts too-deep.md 201
    // folders below it.
    for (int level = 0; level < 1000; ++level) {
      deep /= "d";
      if (level == 10) test::write_file(deep / "shallow.md", "s");
      if (level == 200) test::write_file(deep / "too-deep.md", "t");
    }
    fs::create_directories(deep);
  }
  const auto candidates = collect_workspace_root_markdown_candidates(workspace());
  ASSERT_TRUE(candidates) << candidates.error();
  for (const auto& path : *candidates) EXPECT_NE(path.filename(), "too-deep.md") << path;
  // Two are expected, one in each tree, which shows that the walk cut off the deep part without
  // giving up the branch above it.
  EXPECT_EQ(std::count_if(candidates->begin(), candidates->end(),
                          [](const fs::path& path) { return path.filename() == "shallow.md"; }),
            2);
}

TEST_F(SessionLogImportTest, WorkspaceRootCandidatesAndTheirImport) {
  test::write_file(workspace() / "SCHEMA.md", "schema");
  test::write_file(workspace() / "wiki/page.md", "w");
  // Under "notes": the user's own Markdown, with other tools' front matter or
  // none, is a candidate; a note of the program (even a broken one) is not.
  test::write_file(workspace() / "notes/n.md", "n");
  test::write_file(workspace() / "notes/Vault/tagged.md", "---\r\ntags: [a]\r\ntype: post\r\n---\r\nBody\r\n");
  test::write_file(workspace() / "notes/real.md", "---\ntitle: 'x'\ntype: 'journal_entry'\n---\nx\n");
  test::write_file(workspace() / "notes/broken.md", "---\ntype: imported_file\ntags:\n- a\n---\nx\n");
  test::write_file(workspace() / "notes/.git/HEAD.md", "g");
  test::write_file(workspace() / "README.md", "readme");
  test::write_file(workspace() / "a/b/c.Md", "c");
  test::write_file(workspace() / "docs/wiki/inner.MD", "inner");
  test::write_file(workspace() / "docs/notes/kept.md", "kept");
  test::write_file(workspace() / "docs/readme.txt", "not markdown");
  // The next three must be missing from the list: a hidden folder, and top-level folders that
  // match "wiki" and "notes" only when case is ignored. Such names are reserved at the top alone,
  // so docs/wiki, docs/notes and a/SCHEMA.md remain candidates.
  test::write_file(workspace() / ".git/x.md", "g");
  test::write_file(workspace() / "Wiki/x.md", "g");
  test::write_file(workspace() / "NOTES/x.md", "g");
  test::write_file(workspace() / "a/SCHEMA.md", "nested schema is a candidate");
  fs::create_symlink(workspace() / "README.md", workspace() / "link.md");
  const fs::path root = workspace();
  // ElementsAre also fixes the order, which is by path with upper case before lower: README.md
  // before a, a/SCHEMA.md before a/b, and notes/Vault before notes/n.md. The linked README and the
  // text file do not appear.
  EXPECT_THAT(collect_workspace_root_markdown_candidates(root).value(),
              ElementsAre(root / "README.md", root / "a/SCHEMA.md", root / "a/b/c.Md", root / "docs/notes/kept.md",
                          root / "docs/wiki/inner.MD", root / "notes/Vault/tagged.md", root / "notes/n.md"));

  // The settings callback always fails, which lets the test see what has been done by the time the
  // import gets as far as the settings.
  const ImportCommandServices services{
      root,
      *files_,
      *data_sources_,
      [] { return std::unexpected(shared::DomainError::infrastructure("no settings")); },
      SourceScopedExtractionDispatchState(),
      nullptr};
  int rebuilds = 0;
  const auto rebuild = [&]() -> shared::Result<void> {
    ++rebuilds;
    return {};
  };
  // The settings cannot be read, so the import answers with their code after
  // the notes were written and the tree rebuilt.
  auto first = import_workspace_root_markdown_candidates(services, rebuild);
  EXPECT_EQ(first.error(), "infrastructure.unexpected");
  EXPECT_EQ(rebuilds, 1);
  // Files from outside "notes" keep their folders below it, and their endings become a plain
  // ".md": c.Md turns into c.md and inner.MD into inner.md.
  for (const char* note_path : {"notes/README.md", "notes/a/SCHEMA.md", "notes/a/b/c.md", "notes/docs/notes/kept.md",
                                "notes/docs/wiki/inner.md"}) {
    EXPECT_TRUE(fs::is_regular_file(root / note_path)) << note_path;
  }
  // Candidates from outside "notes" are copied, not moved, so the original is still there for the
  // second run to find.
  EXPECT_TRUE(fs::exists(root / "README.md"));
  // The files under "notes" became notes where they lie, their text kept
  // whole (its own front matter at the top of the body).
  for (const auto& [note_path, body] : std::vector<std::pair<std::string, std::string>>{
           {"notes/n.md", "n\n"}, {"notes/Vault/tagged.md", "---\ntags: [a]\ntype: post\n---\nBody\n"}}) {
    const auto stored = files_->find_by_file_path(note_path).value();
    ASSERT_TRUE(stored.has_value()) << note_path;
    EXPECT_EQ(stored->body(), body);
    EXPECT_EQ(record(stored->id()).file_path, note_path);
  }
  EXPECT_EQ(test::read_file(root / "notes/real.md"), "---\ntitle: 'x'\ntype: 'journal_entry'\n---\nx\n");
  // A second run finds everything imported and imports nothing.
  auto second = import_workspace_root_markdown_candidates(services, rebuild);
  EXPECT_EQ(second.error(), "infrastructure.unexpected");
  // Five notes copied from outside plus two made in place give 7 rows; importing anything twice
  // would raise the count.
  EXPECT_EQ(sqlite_->list_note_backed().value().size(), 7u);
}

// A note whose file another program wrote over without front matter: the
// in-place import makes the file that same note again, or leaves the file as
// it is and the row untouched.
TEST_F(SessionLogImportTest, ANoteWrittenOverWithoutFrontMatterIsImportedUnderItsOwnRow) {
  const fs::path root = workspace();
  // Windows line breaks and no final one make two outcomes distinguishable: a file put back must
  // match this text byte for byte, while an imported body has them normalised.
  const std::string outside = "# Reading list\r\n\r\nkept by another program";
  // Saves the row first and then puts the bare text at its path, which gives the state under test:
  // a row whose file no longer names its note. The row must have a file_path, as it is
  // dereferenced here.
  const auto written_over = [&](DataSourceRecord row) {
    EXPECT_TRUE(sqlite_->save(row).has_value());
    test::write_file(root / *row.file_path, outside);
    return row;
  };
  const auto import = [&](const DataSourceRecord& row) {
    return import_note_file_in_place(root, row.source_id, *files_, *data_sources_, test_support::at(1'800'000'000));
  };
  const auto failure = [](const shared::Result<shared::SourceId>& result) {
    return result ? std::string("ok") : result.error().message();
  };
  // A journal entry whose folder made it memo only, extracted once before.
  auto journal = test_support::record_of("journal", DataSourceType::JournalEntry);
  journal.file_path = "notes/Books/Reading list.md";
  journal.title = "Reading list";
  journal.pipeline_policy_state = PipelinePolicyState::Inherit;
  journal.pipeline_policy = PipelinePolicy::MemoOnly;
  journal.last_processed_hash = "extracted";
  journal = written_over(journal);
  const fs::path path = root / *journal.file_path;

  // Edited again between the read and the write: nothing is written.
  data_sources_->before_find_by_file_path = [&] { test::write_file(path, "edited meanwhile\n"); };
  EXPECT_EQ(failure(import(journal)),
            "import file '" + fs::canonical(path).string() + "' changed while it was imported");
  // Cleared at once, or each later import would overwrite the file again and fail for the same
  // reason.
  data_sources_->before_find_by_file_path = nullptr;
  EXPECT_EQ(test::read_file(path), "edited meanwhile\n");
  EXPECT_EQ(record(journal.source_id), journal);
  // The row cannot be written: the file is put back as the other program left it.
  test::write_file(path, outside);
  data_sources_->fail_saves = true;
  EXPECT_EQ(failure(import(journal)), "failed to save data source record: x");
  data_sources_->fail_saves = false;
  EXPECT_EQ(test::read_file(path), outside);
  // The whole row is compared, so a partly applied change to its type, policy or marks would show
  // as well.
  EXPECT_EQ(record(journal.source_id), journal);

  // The row is kept, id, title, policy and marks, and becomes an imported file's.
  ASSERT_EQ(import(journal).value(), journal.source_id);
  const auto row = record(journal.source_id);
  EXPECT_EQ(row.source_type, DataSourceType::ImportedFile);
  EXPECT_EQ(row.file_path, journal.file_path);
  EXPECT_EQ(row.title, "Reading list");
  EXPECT_EQ(row.pipeline_policy, PipelinePolicy::MemoOnly);
  EXPECT_EQ(row.created_at, journal.created_at);
  EXPECT_EQ(row.last_processed_hash, "extracted");
  // A journal entry came from no outside file, so the note's own path is recorded as its origin;
  // the imported file further down keeps the origin it already had.
  EXPECT_EQ(row.original_path, fs::canonical(path).string());
  const auto note = files_->find_by_file_path(*journal.file_path).value();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->id(), journal.source_id);
  EXPECT_EQ(note->body(), "# Reading list\n\nkept by another program\n");
  EXPECT_TRUE(test::read_file(path).starts_with("---\n"));
  // Now a note again, the file is not imported a second time.
  EXPECT_EQ(failure(import(journal)),
            "import file '" + fs::canonical(path).string() + "' changed while it was imported");

  // An imported file keeps the outside file it came from; a web snapshot's
  // row is not taken over, and its file stays as it is.
  auto imported = test_support::record_of("imported", DataSourceType::ImportedFile);
  imported.original_path = (dir_ / "home/doc.md").string();
  imported = written_over(imported);
  ASSERT_EQ(import(imported).value(), imported.source_id);
  EXPECT_EQ(record(imported.source_id).original_path, imported.original_path);
  auto snapshot = test_support::record_of("snapshot", DataSourceType::WebSnapshot);
  snapshot.url = "https://example.org/page";
  snapshot = written_over(snapshot);
  // The refusal depends on the row's type, not on the file, whose text is the same as in the two
  // cases that succeeded.
  EXPECT_EQ(failure(import(snapshot)), "note 'notes/snapshot.md' already belongs to source 'snapshot'");
  EXPECT_EQ(test::read_file(root / *snapshot.file_path), outside);
  EXPECT_EQ(record(snapshot.source_id).source_type, DataSourceType::WebSnapshot);
}

TEST(ImportTargetRepliesTest, KeysInTheirOrder) {
  // ordered_json keeps the keys in the order they were written, whereas the plain json type would
  // sort them. The empty list must come out as [] and not be dropped.
  EXPECT_EQ(nlohmann::ordered_json(ImportSelectedTargetResultDto{{"a", "b"}, "session_log_file", {}}).dump(),
            R"({"importedSourceIds":["a","b"],"detectedKind":"session_log_file","skippedFiles":[]})");
  EXPECT_EQ(nlohmann::ordered_json(WorkspaceRootImportCandidatesDto{"/w", 1, {"/w/a.md"}}).dump(),
            R"({"workspaceRoot":"/w","markdownFileCount":1,"markdownFilePaths":["/w/a.md"]})");
}

}  // namespace
}  // namespace qv::ingest
