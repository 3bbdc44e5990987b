// Awkward but ordinary input through the real dispatcher: control characters
// in path and name arguments, relative paths where a path outside the
// workspace is due, and names with a backslash. Each command either completes
// or leaves disk and rows exactly as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AwkwardInputDriverTest : public DriverTest {
 protected:
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  // Every entry below the workspace's notes and the home directory, with its bytes.
  std::vector<std::string> disk() const {
    std::vector<std::string> entries;
    for (const fs::path& top : {workspace() / "notes", home_.path() / "outside"}) {
      if (!fs::exists(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        entries.push_back(entry.path().string() + (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
      }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const auto live = repo().list_note_backed().value();
    for (const auto& row : live) out.push_back(row.source_id.as_str() + "|" + *row.file_path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string journal(const std::string& title, const std::string& folder) {
    return ok("save_journal_entry", {{"draft", {{"text", "body"}, {"title", title}, {"folderPath", folder}}}})
        .get<std::string>();
  }
};

// A NUL used to cut the path at the system call: "a\u0000b" made "notes/a", and
// a folder delete so named walked the same folder without end until the
// process died. Every path and name argument refuses control characters first.
TEST_F(AwkwardInputDriverTest, ControlCharactersAreRefusedInEveryPathAndNameBeforeAnythingIsWritten) {
  const std::string id = journal("Kept", "notes/a/sub");
  write_file(home_.path() / "outside" / "in.md", "imported text\n");
  const std::string nul("\0", 1);
  const std::string source = (home_.path() / "outside" / "in.md").string();
  const auto before_disk = disk();
  const auto before_rows = rows();
  const std::vector<std::tuple<std::string, json>> calls = {
      {"create_folder", {{"request", {{"parentPath", "notes"}, {"name", "a" + nul + "b"}}}}},
      {"create_folder", {{"request", {{"parentPath", "notes/a" + nul + "x"}, {"name", "c"}}}}},
      {"create_folder", {{"request", {{"parentPath", "notes"}, {"name", "tab\there"}}}}},
      {"rename_folder", {{"request", {{"oldPath", "notes/a"}, {"newName", "b" + nul + "c"}}}}},
      {"rename_folder", {{"request", {{"oldPath", "notes/a" + nul + "b"}, {"newName", "c"}}}}},
      {"move_folder", {{"request", {{"oldPath", "notes/a/sub"}, {"newParentPath", "notes" + nul + "/x"}}}}},
      {"move_folder", {{"request", {{"oldPath", "notes/a" + nul + "/sub"}, {"newParentPath", "notes"}}}}},
      {"delete_folder", {{"request", {{"path", "notes/a" + nul + "b"}}}}},
      {"set_note_folder_policy", {{"request", {{"path", "notes/a" + nul}, {"policy", "memo_only"}}}}},
      {"rename_note", {{"request", {{"sourceId", id}, {"newName", "n" + nul + ".md"}}}}},
      {"move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/a" + nul + "b"}}}}},
      {"import_file", {{"path", source}, {"targetFolderPath", "notes/a" + nul + "b"}}},
      {"import_file", {{"path", source + nul + "x"}}},
      {"save_journal_entry", {{"draft", {{"text", "x"}, {"folderPath", "notes/a" + nul + "b"}}}}},
  };
  for (const auto& [command, args] : calls) {
    auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command << " " << args.dump();
    EXPECT_THAT(reply.error_text(), ::testing::StartsWith("validation.")) << command << " " << args.dump();
    EXPECT_EQ(disk(), before_disk) << command << " " << args.dump();
    EXPECT_EQ(rows(), before_rows) << command << " " << args.dump();
  }
}

// A 10 MB path or id used to go through every step that copies, resolves and
// quotes it before it was refused. Path, name and id arguments are bounded
// when the call is decoded, at any depth of its arguments; one at the bound
// goes on to the command's own checks.
TEST_F(AwkwardInputDriverTest, OversizedPathNameAndIdArgumentsAreRefusedWhenDecoded) {
  const std::string id = journal("Kept", "notes/a");
  write_file(home_.path() / "outside" / "in.md", "imported text\n");
  const std::string source = (home_.path() / "outside" / "in.md").string();
  const std::string huge(10 << 20, 'a');
  const auto before_disk = disk();
  const auto before_rows = rows();
  const std::vector<std::tuple<std::string, json, std::string>> refused = {
      {"import_file", {{"path", source}, {"targetFolderPath", "notes/" + huge}}, "targetFolderPath"},
      {"import_file", {{"path", "/" + huge}}, "path"},
      {"fetch_concept", {{"conceptId", huge}}, "conceptId"},
      {"add_tag", {{"conceptId", huge}, {"tag", "t"}}, "conceptId"},
      {"create_folder", {{"request", {{"parentPath", "notes"}, {"name", huge}}}}, "name"},
      {"rename_note", {{"request", {{"sourceId", huge}, {"newName", "n.md"}}}}, "sourceId"},
      {"rename_note", {{"request", {{"sourceId", id}, {"newName", std::string(513, 'n')}}}}, "newName"},
      {"move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/" + huge}}}}, "newFolder"},
      {"save_journal_entry",
       {{"draft", {{"text", "x"}, {"folderPath", "notes/" + std::string(4091, 'f')}}}},
       "folderPath"},
      {"resolve_concept_aliases", {{"ids", {"kept", huge}}}, "ids"},
      {"delete_workspace", {{"rootPath", "/" + huge}}, "rootPath"},
  };
  for (const auto& [command, args, key] : refused) {
    SCOPED_TRACE(command + " " + key);
    auto reply = driver_->call(command, args);
    ASSERT_FALSE(reply.ok);
    EXPECT_THAT(reply.error_text(), ::testing::StartsWith("invalid args `" + key + "` for command `" + command + "`"));
    EXPECT_THAT(reply.error_text(), ::testing::HasSubstr("at most"));
    EXPECT_LT(reply.error_text().size(), 200u) << "the value is not repeated";
    EXPECT_EQ(disk(), before_disk);
    EXPECT_EQ(rows(), before_rows);
  }
  // At the bound the command's own rules decide.
  const std::vector<std::tuple<std::string, json>> decoded = {
      {"delete_folder", {{"request", {{"path", "notes/" + std::string(4090, 'p')}}}}},
      {"fetch_concept", {{"conceptId", std::string(512, 'c')}}},
      {"create_folder", {{"request", {{"parentPath", "notes"}, {"name", std::string(512, 'n')}}}}},
  };
  for (const auto& [command, args] : decoded) {
    auto reply = driver_->call(command, args);
    ASSERT_FALSE(reply.ok) << command;
    EXPECT_THAT(reply.error_text(), ::testing::Not(::testing::StartsWith("invalid args"))) << command;
  }
  EXPECT_EQ(disk(), before_disk);
}

// A relative path was resolved against the process's working directory:
// "delete_workspace" with "outside/victim" deleted a registered workspace there.
TEST_F(AwkwardInputDriverTest, PathsOutsideTheWorkspaceMustBeAbsolute) {
  const fs::path victim = home_.path() / "outside" / "victim";
  ok("create_workspace", {{"rootPath", victim.string()}});
  write_file(victim / "notes" / "keep.md", "keep\n");
  write_file(home_.path() / "outside" / "in.md", "text\n");
  const fs::path saved = fs::current_path();
  fs::current_path(home_.path());
  const std::vector<std::tuple<std::string, json>> calls = {
      {"delete_workspace", {{"rootPath", "outside/victim"}}},
      {"remove_workspace_from_registry", {{"rootPath", "outside/victim"}}},
      {"switch_workspace", {{"rootPath", "outside/victim"}}},
      {"open_workspace", {{"rootPath", "outside"}}},
      {"create_workspace", {{"rootPath", "outside/new"}}},
      {"import_file", {{"path", "outside/in.md"}}},
      {"import_directory", {{"path", "outside"}}},
      {"import_selected_target", {{"path", "outside/in.md"}}},
      {"import_session_log_file", {{"path", "outside/in.md"}}},
      {"register_watched_file", {{"path", "outside/in.md"}}},
      {"register_watched_directory", {{"path", "outside"}}},
      {"load_local_image_data_url", {{"path", "outside/in.png"}}},
  };
  const auto before_rows = rows();
  const json before_registry = ok("list_workspaces");
  for (const auto& [command, args] : calls) {
    auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_THAT(reply.error_text(), ::testing::StartsWith("validation.")) << command;
  }
  fs::current_path(saved);
  EXPECT_EQ(read_file(victim / "notes" / "keep.md"), "keep\n");
  EXPECT_FALSE(fs::exists(home_.path() / "outside" / "new"));
  EXPECT_EQ(ok("list_workspaces"), before_registry);
  EXPECT_EQ(rows(), before_rows);
}

// A backslash is an ordinary character of a file name here: a rename to
// "a\\b.md" once renamed the file and then answered an error, leaving disk
// and row apart. The name is kept as written, on disk and in the row alike.
TEST_F(AwkwardInputDriverTest, ABackslashIsKeptAsWrittenInNoteAndFolderNames) {
  const std::string id = journal("Note", "notes/f");
  auto renamed = driver_->call("rename_note", {{"request", {{"sourceId", id}, {"newName", "a\\b.md"}}}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value["newPath"], "notes/f/a\\b.md");
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes" / "f" / "a\\b.md"));
  EXPECT_EQ(rows(), (std::vector<std::string>{id + "|notes/f/a\\b.md"}));

  auto folder = driver_->call("rename_folder", {{"request", {{"oldPath", "notes/f"}, {"newName", "x\\y"}}}});
  ASSERT_TRUE(folder.ok) << folder.value;
  EXPECT_EQ(rows(), (std::vector<std::string>{id + "|notes/x\\y/a\\b.md"}));
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes" / "x\\y" / "a\\b.md"));
  const json tree = ok("list_notes_tree");
  EXPECT_EQ(tree["folders"][0]["path"], "notes/x\\y");
  EXPECT_EQ(ok("fetch_note_by_source_id", {{"sourceId", id}})["filePath"], "notes/x\\y/a\\b.md");
}

}  // namespace
}  // namespace qv::test
