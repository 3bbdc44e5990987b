/*
 * Writes, edits and deletes a note directly on disk while the program runs, and checks that the
 * listing commands catch up. The test polls two helpers, one mapping file paths to policy states
 * and one flattening the folder tree. Each stage starts from what the one before it left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Files changed on disk while the program runs reach the commands' answers
// through the watcher and the reconciler.
class OutsideEditDriverTest : public DriverTest {
 protected:
  // The pipeline policy states of "list_notes" by file path.
  std::map<std::string, std::string> listed() {
    auto reply = driver_->call("list_notes", json::object());
    EXPECT_TRUE(reply.ok) << reply.value;
    std::map<std::string, std::string> titles;
    // The failure is already recorded, even inside a wait; returning here keeps an error value
    // from being read as summaries.
    if (!reply.ok) return titles;
    for (const auto& summary : reply.value) titles[summary["filePath"]] = summary["pipelinePolicyState"];
    return titles;
  }
  std::vector<std::string> folders() {
    auto reply = driver_->call("list_notes_tree");
    EXPECT_TRUE(reply.ok) << reply.value;
    std::vector<std::string> paths;
    if (!reply.ok) return paths;
    // The lambda calls itself, so it needs a named std::function captured by reference.
    const std::function<void(const json&)> walk = [&](const json& nodes) {
      for (const auto& node : nodes) {
        paths.push_back(node["path"]);
        if (node.contains("children")) walk(node["children"]);
      }
    };
    // Accepts either an object holding "folders" or the bare list of nodes.
    walk(reply.value.contains("folders") ? reply.value["folders"] : reply.value);
    return paths;
  }
  // The id stays fixed, so a rewrite is an edit of the same note.
  static std::string journal(const std::string& policy, const std::string& body) {
    return "---\ntype: journal_entry\npipeline_policy: " + policy +
           "\nid: 0b7c2a52-8f3e-4a55-9d0c-2f4e1c6a9b10\ntitle: Plan\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: "
           "2025-03-01T09:00:00Z\n---\n" +
           body;
  }
};

TEST_F(OutsideEditDriverTest, ANoteWrittenEditedAndRemovedOnDiskShowsInTheListing) {
  const fs::path file = workspace() / "notes" / "outside" / "plan.md";
  write_file(file, journal("inherit", "Written by another program.\n"));
  ASSERT_TRUE(wait_until([&] { return listed().contains("notes/outside/plan.md"); }));
  EXPECT_EQ(listed()["notes/outside/plan.md"], "Inherit");
  EXPECT_TRUE(wait_until([&] {
    const auto paths = folders();
    return std::find(paths.begin(), paths.end(), "notes/outside") != paths.end();
  }));

  write_file(file, journal("memo_only", "Edited by another program.\n"));
  // A path not listed yields an empty string here, so the wait simply goes on.
  EXPECT_TRUE(wait_until([&] { return listed()["notes/outside/plan.md"] == "MemoOnly"; }));

  // Removing the folder, not just the file, lets the tree check below apply.
  fs::remove_all(workspace() / "notes" / "outside");
  EXPECT_TRUE(wait_until([&] { return !listed().contains("notes/outside/plan.md"); }));
  EXPECT_TRUE(wait_until([&] {
    const auto paths = folders();
    return std::find(paths.begin(), paths.end(), "notes/outside") == paths.end();
  }));
}

}  // namespace
}  // namespace qv::test
