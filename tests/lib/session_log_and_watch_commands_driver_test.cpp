/*
 * Exercises imports of session logs and workspace markdown, watched sources and local images
 * through the driver fixture, checking replies, stored records, note files and events. Source
 * files are written under the test home, and the records are read back through the repository to
 * see where their notes went. Imports and watch registrations may start background workers, so the
 * fixture takes a mark before the driver starts and waits for later threads at teardown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The commands of session-log imports, chosen targets, the workspace root,
// watched sources and local images, through the real start-up and dispatcher.
class SessionLogAndWatchCommandsTest : public DriverTest {
 protected:
  // Taken before the driver starts: the teardown waits for what this test started.
  const std::uint64_t started_mark_ = shared::background_thread_mark();

  // The order matters: the environment variable is cleared so it cannot reach later tests in this
  // process, then the test's database handle and the driver are released, and then the workers are
  // awaited.
  void TearDown() override {
    ::unsetenv("QUORVELLIN_SESSION_JSONL_RENDERER");
    // The extraction workers these commands start report nowhere; they must
    // have finished before the workspace goes away.
    database_.reset();
    driver_.reset();
    EXPECT_TRUE(shared::wait_for_background_threads_since(started_mark_, std::chrono::seconds(60)))
        << "a worker these commands started is still running";
  }

  fs::path source(std::string_view relative, std::string_view content) const {
    const fs::path path = home_ / "source" / relative;
    write_file(path, content);
    return path;
  }
  // The outer value() throws if the query failed and the inner one if there is no such row, so an
  // absent record fails the test instead of giving an empty one.
  ingest::DataSourceRecord record(const std::string& id) const {
    return ingest::SqliteDataSourceRepository(*database_).find_by_id(shared::SourceId::from_string(id)).value().value();
  }
};

TEST_F(SessionLogAndWatchCommandsTest, SessionLogsBecomeTranscriptNotesAndARendererFailureStillImports) {
  const fs::path log =
      source("logs/chat.jsonl", "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
  const std::string id = ok("import_session_log_file", {{"path", log.string()}});
  const auto first = record(id);
  EXPECT_EQ(first.file_path, "notes/" + id + ".md");
  const std::string body = read_file(workspace() / *first.file_path);
  // The rendered text is checked only where python3 can be run. Elsewhere the test still requires
  // that the import worked and that the note exists.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    EXPECT_THAT(body, HasSubstr("# Session log transcript\n\n## User\n\nhi\n"));
  }

  ::setenv("QUORVELLIN_SESSION_JSONL_RENDERER", (home_ / "missing.py").c_str(), 1);
  // The variable now names a script that does not exist. Importing the same path again must return
  // the same id and rewrite the same note, this time with the reason for the failure.
  EXPECT_EQ(ok("import_session_log_file", {{"path", log.string()}}), id);
  EXPECT_THAT(read_file(workspace() / *first.file_path),
              HasSubstr("> Reason: renderer script '" + (home_ / "missing.py").string() + "' was not found\n"));

  source(".claude/projects/p/a.jsonl", "{}\n");
  source(".claude/projects/p/b.jsonl", "{}\n");
  const json ids = ok("import_session_log_directory", {{"path", (home_ / "source/.claude/projects").string()}});
  ASSERT_EQ(ids.size(), 2u);
  // The note path keeps the folders from "projects" downwards, so logs from different projects do
  // not collide: .claude/projects/p/a.jsonl becomes notes/projects/p/a.md.
  EXPECT_EQ(record(ids[0]).file_path, "notes/projects/p/a.md");

  const json chosen = ok("import_selected_target", {{"path", (home_ / "source/.claude/projects").string()},
                                                    {"targetFolderPath", "notes/Agents"},
                                                    {"pipelinePolicy", "memo_only"}});
  EXPECT_EQ(chosen["detectedKind"], "session_log_directory");
  // Importing the directory again with a target folder creates no new sources. The ids stay the
  // same while their notes are now recorded under notes/Agents.
  EXPECT_EQ(chosen["importedSourceIds"], ids);
  EXPECT_EQ(record(ids[1]).file_path, "notes/Agents/projects/p/b.md");

  // Three refusals with their codes: a log whose extension is in capitals, a folder holding no
  // session log, and a path that does not exist. The files are created while the table is built,
  // before the first call.
  const std::vector<std::tuple<std::string, json, std::string>> failures = {
      {"import_session_log_file", {{"path", source("x.JSONL", "{}").string()}}, "validation.import.unsupported_target"},
      {"import_session_log_directory",
       {{"path", source("plain/readme.md", "#").parent_path().string()}},
       "validation.import.no_supported_files"},
      {"import_selected_target", {{"path", (home_ / "source/none").string()}}, "validation.import.path_not_found"},
  };
  for (const auto& [command, args, code] : failures) {
    auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.error_text(), code) << command << " " << args;
  }
}

TEST_F(SessionLogAndWatchCommandsTest, WorkspaceRootMarkdownIsOfferedAndImportedOnce) {
  write_file(workspace() / "README.md", "# Readme\n");
  // The capital extension must still count as markdown; the imported note gets a lower-case ".md".
  write_file(workspace() / "docs/Guide.MD", "guide\n");
  const json candidates = ok("workspace_root_import_candidates", json::object());
  // Both sides are plain nlohmann json, which sorts its keys, so comparing the text does not test
  // the order of the fields.
  EXPECT_EQ(
      candidates.dump(),
      json({{"workspaceRoot", workspace().string()},
            {"markdownFileCount", 2},
            {"markdownFilePaths", {(workspace() / "README.md").string(), (workspace() / "docs/Guide.MD").string()}}})
          .dump());
  const json imported = ok("import_workspace_root_markdown_candidates", json::object());
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(record(imported[1]).file_path, "notes/docs/Guide.md");
  // Both files already have sources, so a second run finds nothing left to import.
  EXPECT_EQ(ok("import_workspace_root_markdown_candidates", json::object()), json::array());
}

// A root file whose name no note may have (a line break in it) was offered,
// then failed the whole import on every run, before the files after it.
TEST_F(SessionLogAndWatchCommandsTest, WorkspaceRootImportReportsARefusedFileOnItsOwnAndImportsTheRest) {
  write_file(workspace() / "a.md", "a\n");
  // The refused name sorts between the other two, so importing d.md proves that the run went on
  // after the refusal.
  write_file(workspace() / "b\nc.md", "refused\n");
  write_file(workspace() / "d.md", "d\n");
  // The refused file is still counted among the candidates; the refusal comes at import.
  ASSERT_EQ(ok("workspace_root_import_candidates", json::object())["markdownFileCount"], 3);

  const json imported = ok("import_workspace_root_markdown_candidates", json::object());
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(record(imported[0]).file_path, "notes/a.md");
  EXPECT_EQ(record(imported[1]).file_path, "notes/d.md");
  EXPECT_EQ(
      events("workspace_root_import_refused"),
      (std::vector<json>{json{{"path", (workspace() / "b\nc.md").string()}, {"error", "validation.request.invalid"}}}));
  EXPECT_EQ(read_file(workspace() / "b\nc.md"), "refused\n");
  std::vector<std::string> notes;
  // The walk covers the whole notes tree, so a leftover folder or partial note from the refused
  // file would show up. Directory order is unspecified, hence the sort before comparing.
  for (const auto& entry : fs::recursive_directory_iterator(workspace() / "notes")) {
    notes.push_back(entry.path().filename().string());
  }
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"a.md", "d.md"}));

  // The next run imports nothing again and reports the same file once more.
  EXPECT_EQ(ok("import_workspace_root_markdown_candidates", json::object()), json::array());
  // One event from each of the two runs.
  EXPECT_EQ(events("workspace_root_import_refused").size(), 2u);
}

TEST_F(SessionLogAndWatchCommandsTest, WatchedSourcesRegisterListAndUnwatch) {
  const fs::path file = source("watch/one.md", "one\n");
  source("tree/a.md", "a\n");
  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string at
  // once.
  source("tree/b.bin.md", std::string("\x00\xff", 2));
  source("tree/.git/config.txt", "x\n");
  // The link points back at its own parent, so a walk that followed it would keep finding the same
  // files. Registration has to end with exactly two ids.
  fs::create_directory_symlink(home_ / "source/tree", home_ / "source/tree/loop");

  const std::string file_id = ok("register_watched_file", {{"path", file.string()}});
  const json directory_ids = ok("register_watched_directory", {{"path", (home_ / "source/tree").string()}});
  ASSERT_EQ(directory_ids.size(), 2u);

  const json listed = ok("list_watched_files", json::object());
  // The directory takes one entry however many ids its registration returned, and the single file
  // takes the other. The directory, registered later, is listed first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["kind"], "directory");
  EXPECT_EQ(listed[0]["status"], "watching");
  EXPECT_EQ(listed[1]["sourceId"], file_id);
  EXPECT_THAT(listed[1]["lastCheckedAt"].get<std::string>(), HasSubstr("+00:00"));

  // Watch registrations start extractions that tell the interface nothing.
  for (const auto& event : driver_->shell().events()) {
    EXPECT_NE(event.name, "pipeline_job_status");
    EXPECT_NE(event.name, "source_scoped_concept_extraction");
  }

  write_file(file, "edited\n");
  // The edit shows up in the next listing without registering the file again.
  EXPECT_EQ(ok("list_watched_files", json::object())[1]["status"], "changed");
  // Unwatching by an id from the directory's registration removes the directory's entry and leaves
  // the single file watched.
  EXPECT_EQ(ok("unwatch", {{"sourceId", directory_ids[0]}}), nullptr);
  EXPECT_EQ(ok("list_watched_files", json::object()).size(), 1u);

  auto refused = driver_->call("unwatch", {{"sourceId", "missing"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "validation.request.invalid");
  auto not_a_directory = driver_->call("register_watched_directory", {{"path", file.string()}});
  EXPECT_FALSE(not_a_directory.ok);
}

TEST_F(SessionLogAndWatchCommandsTest, LocalImagesAnswerDataUrls) {
  // These eight bytes are just the PNG signature, with no picture data after it, so an answer
  // shows that the image is not decoded. Eight bytes encode to twelve base64 characters, the last
  // being padding.
  const fs::path png = source("pictures/p.png", std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(ok("load_local_image_data_url", {{"path", png.string()}}), "data:image/png;base64,iVBORw0KGgo=");
  // A relative path is refused.
  auto refused = driver_->call("load_local_image_data_url", {{"path", "relative.png"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "validation.request.invalid");
}

}  // namespace
}  // namespace qv::test
