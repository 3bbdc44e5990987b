// Note files changed while the program was closed reach the database at the
// next start, through the real start-up sequence and command dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json call_ok(HeadlessDriver& driver, const std::string& command, json args = json::object()) {
  auto reply = driver.call(command, std::move(args));
  EXPECT_TRUE(reply.ok) << command << ": " << reply.value;
  return reply.value;
}

// The paths of the listed notes.
std::vector<std::string> listed_notes(HeadlessDriver& driver) {
  std::vector<std::string> notes;
  for (const json& note : call_ok(driver, "list_notes", {{"query", json::object()}})) {
    notes.push_back(note["filePath"].get<std::string>());
  }
  std::sort(notes.begin(), notes.end());
  return notes;
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto found = text.find(from);
  ASSERT_NE(found, std::string::npos) << from << " in " << text;
  text.replace(found, from.size(), to);
}

TEST(StartupReconciliationDriver, NoteFilesEditedAddedAndDeletedWhileClosedAreSeenAfterTheNextStart) {
  TempDir home;
  const fs::path notes = home / "Documents" / "quorvellin" / "notes";
  std::string plan_id;
  std::string old_id;
  {
    auto driver = started_driver(home.path());
    plan_id = call_ok(*driver, "save_journal_entry", {{"draft", {{"text", "first body"}, {"title", "Plan"}}}});
    old_id = call_ok(*driver, "save_journal_entry", {{"draft", {{"text", "soon gone"}, {"title", "Old"}}}});
    EXPECT_EQ(listed_notes(*driver), (std::vector<std::string>{"notes/Old.md", "notes/Plan.md"}));
  }

  // Another program edits one note, writes a new one, deletes a third and leaves a stray file.
  std::string plan = read_file(notes / "Plan.md");
  replace_once(plan, "title: 'Plan'", "title: 'Plan, edited outside'");
  replace_once(plan, "first body", "a body written elsewhere");
  write_file(notes / "Plan.md", plan);
  std::string added = plan;
  replace_once(added, "id: '" + plan_id + "'", "id: 'written-elsewhere'");
  replace_once(added, "title: 'Plan, edited outside'", "title: 'New'");
  write_file(notes / "sub" / "New.md", added);
  fs::remove(notes / "Old.md");
  // A file that is not a note does not stop the start.
  write_file(notes / "Stray.md", "---\ntitle: no type\n---\nText\n");

  auto driver = started_driver(home.path());
  EXPECT_EQ(listed_notes(*driver), (std::vector<std::string>{"notes/Plan.md", "notes/sub/New.md"}));
  const json summaries =
      call_ok(*driver, "list_data_source_summaries", {{"ids", {plan_id, "written-elsewhere", old_id}}});
  ASSERT_EQ(summaries.size(), 2u) << summaries;
  std::vector<std::string> titles;
  for (const json& summary : summaries) titles.push_back(summary["title"].get<std::string>());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"New", "Plan, edited outside"}));
  const json added_note = call_ok(*driver, "fetch_note_by_source_id", {{"sourceId", "written-elsewhere"}});
  EXPECT_EQ(added_note["filePath"], "notes/sub/New.md");
  EXPECT_EQ(added_note["title"], "New");
  EXPECT_TRUE(fs::exists(home / "Documents" / "quorvellin" / ".system" / "startup-reconciliation-state.json"));
  // The window does not wait for the comparison: the page hears what it changed.
  const auto told = event_payloads(*driver, "workspace_notes_changed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_THAT(told[0]["changedPaths"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"notes/Plan.md", "notes/sub/New.md"}));
  EXPECT_EQ(told[0]["removedPaths"], json({"notes/Old.md"}));
}

}  // namespace
}  // namespace qv::test
