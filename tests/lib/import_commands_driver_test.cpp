/*
 * Imports files and folders through the driver's commands and checks the ids returned, the notes
 * written and the records in the database. An import also hands its sources to background
 * extraction workers, which report through events, so the tests wait for those outcomes before
 * they import again or end. The fixture reads the driver's own database to learn which sources are
 * still pending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class ImportCommandsDriverTest : public DriverTest {
 protected:
  // The files to import lie in the home directory under "source", apart from the workspace they
  // are imported into.
  fs::path source(std::string_view relative) const { return home_ / "source" / relative; }
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  std::vector<std::string> pending_ids() const {
    std::vector<std::string> ids;
    const auto pending = repo().find_unprocessed().value();
    for (const auto& record : pending) ids.push_back(record.source_id.as_str());
    // Sorted so that a comparison does not depend on the order in which the database returns the
    // records.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Stands for a finished extraction of every source.
  void mark_all_processed() const {
    const auto pending = repo().find_unprocessed().value();
    for (const auto& record : pending) {
      // Marks each record with the hash it has now, so an import that brings the same content has
      // no reason to make it pending again.
      ASSERT_TRUE(repo().mark_processed(record.source_id, record.content_hash, shared::Timestamp::now()).has_value());
    }
  }

  // Waits until the extraction workers have reported an outcome for this many
  // sources, so that none is still running when the test ends.
  std::vector<json> wait_for_extraction_outcomes(std::size_t count) const {
    std::vector<json> outcomes;
    wait_until(
        [&] {
          // The events are read from the beginning on each poll, so the list is emptied first. The
          // count is therefore a total for the whole test: after three imports of three files a
          // caller asks for 9, not 3.
          outcomes.clear();
          for (auto& payload : events("source_scoped_concept_extraction")) {
            // A worker reports "started" and later an outcome; counting the former would end the
            // wait while the worker is still running.
            if (payload["status"] != "started") outcomes.push_back(std::move(payload));
          }
          // A count of 0 is met on the first poll, which returns what has been reported so far
          // without waiting.
          return outcomes.size() >= count;
        },
        std::chrono::seconds(30));
    // After 30 seconds this may hold fewer outcomes than asked for, so the callers check the size.
    return outcomes;
  }
};

TEST_F(ImportCommandsDriverTest, DirectoryReimportKeepsIdsAndMarksOnlyChangedFilesPending) {
  write_file(source("Docs/readme.md"), "# Readme\n");
  write_file(source("Docs/notes.txt"), "plain text\n");
  write_file(source("Docs/deep/er/inner.md"), "inner\n");
  write_file(source("Docs/deep/skip.pdf"), "not imported");
  // The chosen folder's own name is kept below the target, so "Docs/readme.md" ends up as
  // "notes/Imported/Docs/readme.md".
  const json args = {{"path", source("Docs").string()}, {"targetFolderPath", "notes/Imported"}};

  auto first = driver_->call("import_directory", args);
  ASSERT_TRUE(first.ok) << first.value;
  // Four files were written but three ids come back, as the PDF is left out without failing the
  // import.
  ASSERT_EQ(first.value.size(), 3u);
  std::vector<std::string> ids = first.value.get<std::vector<std::string>>();

  auto summaries = driver_->call("list_data_source_summaries", {{"ids", ids}});
  ASSERT_TRUE(summaries.ok) << summaries.value;
  std::vector<std::string> paths;
  for (const auto& summary : summaries.value) {
    EXPECT_EQ(summary["sourceType"], "ImportedFile");
    paths.push_back(summary["filePath"]);
  }
  // A text file keeps its extension and gains another: "notes.txt" becomes "notes.txt.md".
  EXPECT_THAT(paths, UnorderedElementsAreArray({"notes/Imported/Docs/deep/er/inner.md",
                                                "notes/Imported/Docs/notes.txt.md", "notes/Imported/Docs/readme.md"}));
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes/Imported/Docs/deep/er/inner.md"));
  // The notes tree was rescanned: the new folders are listed.
  auto cache = driver_->shell().state().try_get<notes::NotesTreeRuntimeCache>();
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->folder_paths().value().contains("notes/Imported/Docs/deep/er"));

  // A worker skips, without an event, a source that an earlier run still
  // holds; each import's runs end before the next import so every one reports.
  ASSERT_EQ(wait_for_extraction_outcomes(3).size(), 3u);
  // Comes after the workers have finished, and clears the pending list so that whatever appears in
  // it later was put there by the next import.
  mark_all_processed();
  auto again = driver_->call("import_directory", args);
  ASSERT_TRUE(again.ok) << again.value;
  // The same ids in the same order show that the import updated the existing records and made no
  // new ones.
  EXPECT_EQ(again.value.get<std::vector<std::string>>(), ids);
  EXPECT_THAT(pending_ids(), ElementsAre());

  ASSERT_EQ(wait_for_extraction_outcomes(6).size(), 6u);
  // One file of three changes, so its source alone may become pending again.
  write_file(source("Docs/notes.txt"), "plain text, edited\n");
  auto changed = driver_->call("import_directory", args);
  ASSERT_TRUE(changed.ok) << changed.value;
  EXPECT_EQ(changed.value.get<std::vector<std::string>>(), ids);
  const auto edited = repo().find_by_file_path("notes/Imported/Docs/notes.txt.md").value().value();
  EXPECT_THAT(pending_ids(), ElementsAre(edited.source_id.as_str()));
  // Each import handed its three sources to a worker. A new workspace selects
  // the Claude Code command-line tool, which is not installed here: a run of a
  // pending source fails for want of it ("provider.unavailable", as a missing
  // tool is on every path), and a run that comes after the test marked its
  // source processed completes having nothing to do.
  const auto outcomes = wait_for_extraction_outcomes(9);
  ASSERT_EQ(outcomes.size(), 9u);
  for (const auto& outcome : outcomes) {
    if (outcome["status"] == "failed") {
      EXPECT_EQ(outcome["error"], "provider.unavailable");
    } else {
      EXPECT_EQ(outcome["status"], "completed");
      EXPECT_TRUE(outcome["processed_source_ids"].empty());
    }
  }
}

TEST_F(ImportCommandsDriverTest, FileImportEditAndErrorCodes) {
  write_file(source("a.md"), "first body\n");
  auto imported = driver_->call(
      "import_file",
      {{"path", source("a.md").string()}, {"pipelinePolicy", "memo_only"}, {"targetFolderPath", nullptr}});
  ASSERT_TRUE(imported.ok) << imported.value;
  const std::string id = imported.value.get<std::string>();
  const auto record = repo().find_by_id(shared::SourceId::from_string(id)).value().value();
  EXPECT_EQ(record.pipeline_policy, ingest::PipelinePolicy::MemoOnly);
  // Without a target folder the note goes straight into "notes" and is named after its id, not
  // after the imported file.
  EXPECT_EQ(record.file_path, "notes/" + id + ".md");

  // The id is padded with spaces and the title is blank on purpose: the id must still be found,
  // and the old title "a.md" must stay.
  auto saved = driver_->call("save_imported_file_note",
                             {{"draft", {{"sourceId", "  " + id + " "}, {"title", " "}, {"text", "edited body"}}}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, id);
  const auto edited = repo().find_by_id(shared::SourceId::from_string(id)).value().value();
  EXPECT_EQ(edited.title, "a.md");
  EXPECT_EQ(edited.created_at, record.created_at);
  // The edit changes the content hash but keeps the creation time, so the record is updated and
  // not replaced.
  EXPECT_NE(edited.content_hash, record.content_hash);
  EXPECT_NE(read_file(workspace() / ("notes/" + id + ".md")).find("edited body\n"), std::string::npos);

  // Each row gives a command, its arguments and the expected code. The third row names an existing
  // file, so it is the kind of target that is wrong there and not the path.
  const std::vector<std::tuple<std::string, json, std::string>> failures = {
      {"import_file", {{"path", source("missing.md").string()}}, "validation.import.path_not_found"},
      {"import_file", {{"path", source("a.md").string()}, {"targetFolderPath", ""}}, "validation.request.invalid"},
      {"import_directory", {{"path", source("a.md").string()}}, "validation.import.unsupported_target"},
      {"save_imported_file_note", {{"draft", {{"sourceId", "   "}, {"body", "x"}}}}, "validation.request.invalid"},
      {"save_imported_file_note", {{"draft", {{"sourceId", id}, {"body", " \n "}}}}, "validation.request.invalid"},
  };
  for (const auto& [command, args, code] : failures) {
    auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command << " " << args;
    EXPECT_EQ(reply.error_text(), code) << command << " " << args;
  }
  // Kept out of the table because an unknown policy name fails as an invalid argument, with a
  // message that names the argument and the command instead of a code.
  auto bad_policy = driver_->call("import_file", {{"path", source("a.md").string()}, {"pipelinePolicy", "Normal"}});
  EXPECT_FALSE(bad_policy.ok);
  EXPECT_THAT(bad_policy.error_text(), ::testing::HasSubstr("invalid args `pipelinePolicy` for command `import_file`"));

  // One real id is followed by 149 that match no source. The reply holds the one summary, and the
  // others cause no error.
  std::vector<std::string> many(150, "x");
  many[0] = id;
  auto capped = driver_->call("list_data_source_summaries", {{"ids", many}});
  ASSERT_TRUE(capped.ok);
  ASSERT_EQ(capped.value.size(), 1u);
  EXPECT_EQ(capped.value[0]["folderPath"], "notes");
  // The memo-only import started a worker with nothing to extract.
  EXPECT_TRUE(wait_for_extraction_outcomes(0).empty());
}

TEST_F(ImportCommandsDriverTest, AFolderImportGoesOnPastTheFilesItLeavesOutAndNamesThem) {
  // Two of the four files are to be left out: one is empty and one has a tab in its name.
  write_file(source("Pkg/README.md"), "");
  write_file(source("Pkg/guide.md"), "# Guide\n");
  write_file(source("Pkg/tab\tname.txt"), "text");
  write_file(source("Pkg/z.md"), "last\n");
  const json skipped = json::array({{{"path", "README.md"}, {"reason", "empty"}, {"error", nullptr}},
                                    {{"path", "tab\tname.txt"}, {"reason", "control_character"}, {"error", nullptr}}});

  auto chosen = driver_->call("import_selected_target", {{"path", source("Pkg").string()}});
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(chosen.value["detectedKind"], "directory");
  EXPECT_EQ(chosen.value["importedSourceIds"].size(), 2u);
  // This command names the skipped files in its own reply, next to the imported ids.
  EXPECT_EQ(chosen.value["skippedFiles"], skipped);
  // Both written notes were handed to the follow-up.
  ASSERT_EQ(wait_for_extraction_outcomes(2).size(), 2u);

  // The plain folder import answers with the ids and names the rest in events.
  auto plain = driver_->call("import_directory", {{"path", source("Pkg").string()}});
  ASSERT_TRUE(plain.ok) << plain.value;
  // The folder was imported a moment ago, so the plain import must give the same ids again.
  EXPECT_EQ(plain.value, chosen.value["importedSourceIds"]);
  // Matches the two skipped files exactly, so only the plain import sent such events; had the
  // first import sent them too, there would be four.
  EXPECT_EQ(json(events("directory_import_skipped")), skipped);
  // The total covers both imports, two sources each.
  ASSERT_EQ(wait_for_extraction_outcomes(4).size(), 4u);
}

TEST_F(ImportCommandsDriverTest, StartUpRegistersTheNotesTreeAndTheRunningExtractionSet) {
  // A lookup gives an empty result for a type that was not registered, so this test needs no
  // command to be run first.
  auto& state = driver_->shell().state();
  EXPECT_TRUE(state.try_get<notes::NotesTreeRuntimeCache>());
  EXPECT_TRUE(state.try_get<ingest::SourceScopedExtractionDispatchState>());
}

}  // namespace
}  // namespace qv::test
