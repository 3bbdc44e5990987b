// Hostile but possible input through the real dispatcher: calls that race one
// another on one note, moves that fail half-way, searches and names longer than
// what the database or the file system take. Each call either completes or
// leaves files and rows as they were, and a refusal says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BadInputDriverTest : public DriverTest {
 protected:
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  // Every entry below the workspace's notes, with its bytes.
  std::vector<std::string> disk() const {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(workspace() / "notes")) {
      const std::string relative = entry.path().lexically_relative(workspace()).string();
      entries.push_back(relative + (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto live = repo().list_note_backed().value();
    for (const auto& row : live) {
      out.push_back(row.source_id.as_str() + "|" + *row.file_path + "|" + row.updated_at.to_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files below notes whose text names the id.
  std::vector<std::string> files_naming(const std::string& id) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(workspace() / "notes")) {
      if (entry.is_regular_file() && read_file(entry.path()).find(id) != std::string::npos) {
        found.push_back(entry.path().lexically_relative(workspace()).string());
      }
    }
    return found;
  }
  std::string journal(const std::string& title, const std::string& folder) {
    return ok("save_journal_entry", {{"draft", {{"text", "body"}, {"title", title}, {"folderPath", folder}}}})
        .get<std::string>();
  }
  std::string web_snapshot() {
    const workspace::MarkdownWebSnapshotRepository snapshots(workspace());
    const auto captured = ingest::StoredWebSnapshot::try_new(
        shared::SourceId::from_string("snap-1"), "A page", "summary\n", ingest::PipelinePolicy::Normal,
        "https://example.org/a", shared::Timestamp::from_unix_seconds(1'700'000'000),
        shared::Timestamp::from_unix_seconds(1'700'000'100), shared::Timestamp::from_unix_seconds(1'700'000'100));
    const auto written = snapshots.save_at(captured.value(), "notes/a/a-page.md");
    EXPECT_TRUE(written);
    EXPECT_TRUE(repo().save(
        ingest::merge_web_snapshot_data_source_record(std::nullopt, captured.value(), written->file_path).value()));
    return "snap-1";
  }
};

// Ten imports of one file at once (a double click) answered some ok and the
// rest "infrastructure.unexpected". Each waits for the one before and answers
// the same source.
TEST_F(BadInputDriverTest, TenImportsOfOneFileAtOnceAllAnswerTheOneNote) {
  write_file(home_.path() / "outside" / "twice.md", "# Twice\n\nimported once\n");
  const std::string path = (home_.path() / "outside" / "twice.md").string();
  std::vector<HeadlessDriver::Reply> replies(10);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&, target = &reply] { *target = driver_->call("import_file", {{"path", path}}); });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.ok) << reply.value;
    ids.insert(reply.value.get<std::string>());
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(files_naming(*ids.begin()).size(), 1u);
}

// A save of an imported note or a snapshot wrote the file under the lock and
// the row after it, so a move in between left the row naming the old place
// while a copy of the note stood in each; and the change reconciler, following
// the moves on disk, read a note and saved its row outside the lock, so a move
// in between had its row sent back to the folder the note had left. Saves and
// moves racing on one note leave one file, where its row says.
TEST_F(BadInputDriverTest, SavesAndMovesOfOneNoteAtOnceKeepOneFileWhereItsRowSays) {
  write_file(home_.path() / "outside" / "in.md", "imported text\n");
  const std::string imported = ok("import_file", {{"path", (home_.path() / "outside" / "in.md").string()},
                                                  {"targetFolderPath", "notes/a"},
                                                  {"pipelinePolicy", "memo_only"}});
  const std::string snapshot = web_snapshot();
  const std::string entry = journal("Day", "notes/a");
  const std::vector<std::tuple<std::string, std::string, std::string>> notes = {
      {imported, "save_imported_file_note", "body"},
      {snapshot, "save_web_snapshot_note", "text"},
      {entry, "save_journal_entry", "text"}};
  for (const auto& [id, command, field] : notes) {
    SCOPED_TRACE(command);
    std::thread saver([&, id = id, command = command, field = field] {
      for (int round = 0; round < 40; ++round) {
        (void)driver_->call(command, {{"draft", {{"sourceId", id}, {field, "round " + std::to_string(round)}}}});
      }
    });
    for (int round = 0; round < 40; ++round) {
      (void)driver_->call("move_note",
                          {{"request", {{"sourceId", id}, {"newFolder", round % 2 ? "notes/a" : "notes/b"}}}});
    }
    saver.join();
    const auto row = repo().find_by_id(shared::SourceId::from_string(id)).value().value();
    EXPECT_EQ(files_naming(id), std::vector<std::string>{*row.file_path});
    EXPECT_THAT(read_file(workspace() / *row.file_path), ::testing::HasSubstr("round 39"));
  }
}

// A move that failed after making its destination folders left them behind.
TEST_F(BadInputDriverTest, AFailedMoveLeavesNoFolderItMade) {
  const std::string id = journal("Kept", "notes/a");
  // Each name fits, the whole path does not: with the workspace's own path in
  // front it passes the system's 4096 bytes.
  std::string too_long = "notes/new";
  while (too_long.size() < 3800) too_long += "/" + std::string(200, 'n');
  too_long += "/" + std::string(4090 - too_long.size() - 1, 'n');
  const auto before_disk = disk();
  const auto before_rows = rows();
  for (const std::string& folder : {too_long, "notes/new/" + std::string(256, 'n')}) {
    auto reply = driver_->call("move_note", {{"request", {{"sourceId", id}, {"newFolder", folder}}}});
    EXPECT_FALSE(reply.ok) << folder.size();
    // Compared whole, shown by count: the paths are long.
    EXPECT_TRUE(disk() == before_disk) << folder.size() << ": " << disk().size() << " entries";
    EXPECT_TRUE(rows() == before_rows) << folder.size();
  }
  EXPECT_FALSE(fs::exists(workspace() / "notes" / "new"));
}

// A search of about 50,000 bytes (SQLite's limit for a LIKE pattern) and a
// name over 255 bytes answered "infrastructure.unexpected". Both are refused
// as invalid before the database or the disk is asked, and change nothing.
TEST_F(BadInputDriverTest, SearchesAndNamesOverTheirLimitsAreRefusedAsInvalid) {
  const std::string id = journal("Kept", "notes/a");
  write_file(home_.path() / "outside" / "in.md", "imported text\n");
  const std::string source = (home_.path() / "outside" / "in.md").string();
  const std::string long_name(256, 'n');
  const auto before_disk = disk();
  const auto before_rows = rows();
  const std::vector<std::tuple<std::string, json>> calls = {
      {"list_notes", {{"query", {{"query", std::string(50000, 's')}}}}},
      {"list_notes", {{"query", {{"query", std::string(4097, '%')}}}}},
      {"create_folder", {{"request", {{"parentPath", "notes"}, {"name", long_name}}}}},
      {"create_folder", {{"request", {{"parentPath", "notes/" + long_name}, {"name", "x"}}}}},
      {"rename_folder", {{"request", {{"oldPath", "notes/a"}, {"newName", long_name}}}}},
      {"move_folder", {{"request", {{"oldPath", "notes/a"}, {"newParentPath", "notes/" + long_name}}}}},
      {"rename_note", {{"request", {{"sourceId", id}, {"newName", long_name + ".md"}}}}},
      {"duplicate_note", {{"request", {{"sourceId", id}, {"newName", long_name + ".md"}}}}},
      {"move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/" + long_name}}}}},
      {"import_file", {{"path", source}, {"targetFolderPath", "notes/" + long_name}}},
      {"save_journal_entry", {{"draft", {{"text", "x"}, {"folderPath", "notes/" + long_name}}}}},
  };
  for (const auto& [command, args] : calls) {
    auto reply = driver_->call(command, args);
    EXPECT_EQ(reply.error_text(), "validation.request.invalid") << command << " " << args.dump().substr(0, 120);
  }
  EXPECT_EQ(disk(), before_disk);
  EXPECT_EQ(rows(), before_rows);

  // The longest search and name that fit are taken.
  EXPECT_TRUE(ok("list_notes", {{"query", {{"query", std::string(4096, 's')}}}}).empty());
  const std::string longest(255, 'n');
  EXPECT_EQ(ok("create_folder", {{"request", {{"parentPath", "notes"}, {"name", longest}}}}), "notes/" + longest);
}

}  // namespace
}  // namespace qv::test
