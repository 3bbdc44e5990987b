// The registry commands over the running program: the workspace the process
// works on is never deleted or forgotten before the restart, and a workspace
// registered but never opened can be deleted like any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkspaceInUseDriverTest : public DriverTest {
 protected:
  std::vector<std::string> registered() {
    std::vector<std::string> roots;
    const json listed = ok("list_workspaces");
    for (const auto& entry : listed["knownWorkspaces"]) roots.push_back(entry["rootPath"].get<std::string>());
    std::sort(roots.begin(), roots.end());
    return roots;
  }
  std::string journal(const std::string& title) {
    return ok("save_journal_entry", {{"draft", {{"text", "body"}, {"title", title}, {"folderPath", "notes"}}}})
        .get<std::string>();
  }
};

// After a switch the registry names the new root, but the process goes on with
// the old one until it restarts: deleting it took notes, wiki and database
// from under the running program, and the next save landed as a stray file.
TEST_F(WorkspaceInUseDriverTest, TheRootTheProcessRunsOnIsNeitherDeletedNorForgottenAfterASwitch) {
  const fs::path second = home_.path() / "ws2";
  ok("create_workspace", {{"rootPath", second.string()}});
  journal("Before");
  const auto switched = ok("switch_workspace", {{"rootPath", second.string()}});
  ASSERT_EQ(switched["activeWorkspaceRoot"], second.string());
  const auto before = registered();

  for (const std::string command : {"delete_workspace", "remove_workspace_from_registry"}) {
    for (const std::string& given : {workspace().string(), workspace().string() + "/"}) {
      auto reply = driver_->call(command, {{"rootPath", given}});
      EXPECT_FALSE(reply.ok) << command << " " << given;
      EXPECT_EQ(reply.error_text(), "validation.request.invalid") << command << " " << given;
    }
  }
  EXPECT_EQ(registered(), before);
  EXPECT_TRUE(fs::is_regular_file(workspace() / ".system" / "quorvellin.db"));
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes" / "Before.md"));
  // The program goes on working in it.
  const std::string id = journal("After");
  EXPECT_EQ(ok("fetch_note_by_source_id", {{"sourceId", id}})["filePath"], "notes/After.md");
}

// A created workspace holds only the bootstrap's folders and files and no
// database until it is first opened; its delete was refused as "no workspace
// database". A registered folder with anything more in it is still refused.
TEST_F(WorkspaceInUseDriverTest, AWorkspaceNeverOpenedCanBeDeletedButAFolderWithMoreInItIsKept) {
  const fs::path fresh = home_.path() / "fresh";
  const fs::path used = home_.path() / "used";
  ok("create_workspace", {{"rootPath", fresh.string()}});
  ok("create_workspace", {{"rootPath", used.string()}});
  ASSERT_TRUE(fs::is_regular_file(fresh / "SCHEMA.md"));
  ASSERT_FALSE(fs::exists(fresh / ".system" / "quorvellin.db"));
  write_file(used / "notes" / "mine.md", "mine\n");
  write_file(used / ".system" / "other", "x");

  auto refused = driver_->call("delete_workspace", {{"rootPath", used.string()}});
  EXPECT_EQ(refused.error_text(), "validation.request.invalid");
  EXPECT_EQ(read_file(used / "notes" / "mine.md"), "mine\n");
  fs::remove(used / "notes" / "mine.md");
  // Only a leftover in the system folder is enough to keep it.
  EXPECT_EQ(driver_->call("delete_workspace", {{"rootPath", used.string()}}).error_text(),
            "validation.request.invalid");
  EXPECT_TRUE(fs::exists(used / ".system" / "other"));

  const auto after = ok("delete_workspace", {{"rootPath", fresh.string()}});
  EXPECT_FALSE(fs::exists(fresh));
  for (const auto& entry : after["knownWorkspaces"]) EXPECT_NE(entry["rootPath"], fresh.string());
  EXPECT_EQ(registered(), (std::vector<std::string>{workspace().string(), used.string()}));
}

}  // namespace
}  // namespace qv::test
