#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "filesystem/application/notes_tree_runtime_cache.hpp"
#include "filesystem/infrastructure/markdown_journal_entry_repository.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/driver/headless_driver.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

class NoteCommandsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto resolver = std::make_unique<FakePathResolver>();
    resolver->set_documents_dir(home_ / "Documents");
    resolver->set_home_dir(home_.path());
    driver_ = std::make_unique<HeadlessDriver>(std::move(resolver));
    ASSERT_TRUE(driver_->start());
    database_ = driver_->shell().state().try_get<shared::AppDatabase>();
    ASSERT_TRUE(database_);
  }

  fs::path workspace() const { return home_ / "Documents" / "quorvellin"; }
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  // A journal note written as the editor writes it: the file, then its row.
  std::string add_note(const std::string& path, const std::string& title, const std::string& body,
                       shared::Timestamp at,
                       ingest::PipelinePolicyState state = ingest::PipelinePolicyState::Inherit) {
    const auto id = shared::SourceId::new_random();
    const auto policy =
        state == ingest::PipelinePolicyState::MemoOnly ? ingest::PipelinePolicy::MemoOnly : ingest::PipelinePolicy::Normal;
    auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(id, title, body, state, policy, at, at).value();
    const filesystem::MarkdownJournalEntryRepository files(workspace());
    EXPECT_TRUE(files.save_at(entry, path).has_value());
    auto record = ingest::merge_journal_entry_data_source_record(std::nullopt, entry, path).value();
    EXPECT_TRUE(repo().save(record).has_value());
    return id.as_str();
  }

  static shared::Timestamp at(std::string_view text) { return shared::Timestamp::parse_rfc3339(text).value(); }

  std::vector<std::string> listed_paths(const json& args) {
    auto reply = driver_->call("list_notes", args);
    EXPECT_TRUE(reply.ok) << reply.value;
    std::vector<std::string> paths;
    for (const auto& summary : reply.value) paths.push_back(summary["filePath"]);
    return paths;
  }

  TempDir home_;
  std::unique_ptr<HeadlessDriver> driver_;
  std::shared_ptr<shared::AppDatabase> database_;
};

TEST_F(NoteCommandsDriverTest, ListNotesFiltersByFolderSearchTypeAndLimit) {
  const std::string first = add_note("notes/a/b/c.md", "Deep", "one", at("2024-05-01T09:30:00Z"));
  add_note("notes/ab/c.md", "Sibling", "two", at("2024-05-02T09:30:00Z"));
  add_note("notes/My Note.md", "Frontmatter title", "three", at("2024-05-03T09:30:00Z"));

  EXPECT_THAT(listed_paths(json::object()), ElementsAre("notes/My Note.md", "notes/ab/c.md", "notes/a/b/c.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "  notes/a/ "}}}}), ElementsAre("notes/a/b/c.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "notes"}, {"limit", 1}}}}), ElementsAre("notes/My Note.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", " "}, {"limit", 0}}}}), ElementsAre());
  EXPECT_THAT(listed_paths({{"query", {{"query", " SIBLING "}, {"filterType", "journal_entry"}}}}),
              ElementsAre("notes/ab/c.md"));
  EXPECT_THAT(listed_paths({{"query", {{"filterType", "imported_file"}}}}), ElementsAre());

  auto all = driver_->call("list_notes", {{"query", nullptr}});
  ASSERT_TRUE(all.ok) << all.value;
  const json& top = all.value[0];
  EXPECT_EQ(top["title"], "My Note");
  EXPECT_EQ(top["folderPath"], "notes");
  EXPECT_EQ(top["sourceType"], "JournalEntry");
  EXPECT_EQ(top["pipelinePolicyState"], "Inherit");
  EXPECT_EQ(top["updatedAt"], "2024-05-03T09:30:00+00:00");
  EXPECT_EQ(all.value[2]["sourceId"], first);
  EXPECT_EQ(all.value[2]["folderPath"], "notes/a/b");
}

TEST_F(NoteCommandsDriverTest, ListNotesRefusesBadQueries) {
  auto outside = driver_->call("list_notes", {{"query", {{"folderPath", "wiki"}}}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.value, "validation.request.invalid");
  for (const json& query : {json{{"limit", -1}}, json{{"filterType", "watched_file"}}, json{{"folder", "notes"}}}) {
    auto reply = driver_->call("list_notes", {{"query", query}});
    EXPECT_FALSE(reply.ok) << query.dump();
  }
}

TEST_F(NoteCommandsDriverTest, FetchNoteReadsTheFileAndReportsMissingOnes) {
  const std::string id = add_note("notes/My Note.md", "Frontmatter title", "Body text\n", at("2024-05-03T09:30:00Z"));
  auto fetched = driver_->call("fetch_note_by_source_id", {{"sourceId", "  " + id + " "}});
  ASSERT_TRUE(fetched.ok) << fetched.value;
  EXPECT_EQ(fetched.value["title"], "Frontmatter title");
  EXPECT_EQ(fetched.value["filePath"], "notes/My Note.md");
  EXPECT_EQ(fetched.value["body"], "Body text\n");
  EXPECT_EQ(fetched.value["updatedAt"], "2024-05-03T09:30:00+00:00");

  auto unknown = driver_->call("fetch_note_by_source_id", {{"sourceId", "no-such-id"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "validation.request.invalid");

  fs::remove(workspace() / "notes/My Note.md");
  auto missing = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "infrastructure.unexpected");
}

TEST_F(NoteCommandsDriverTest, NotesTreeShowsOwnFolderPoliciesOnly) {
  auto empty = driver_->call("list_notes_tree");
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, json::parse(R"({"rootPath":"notes","folders":[]})"));

  fs::create_directories(workspace() / "notes/a/sub");
  auto cache = driver_->shell().state().try_get<filesystem::NotesTreeRuntimeCache>();
  const auto layout = filesystem::WorkspaceLayout::create(workspace()).value();
  ASSERT_TRUE(cache->rebuild(layout).has_value());
  ASSERT_TRUE(repo().save(ingest::NoteFolderPolicyRecord{"notes/a", ingest::PipelinePolicy::MemoOnly,
                                                         shared::Timestamp::now()})
                  .has_value());
  auto tree = driver_->call("list_notes_tree");
  ASSERT_TRUE(tree.ok) << tree.value;
  EXPECT_EQ(tree.value, json::parse(R"({"rootPath":"notes","folders":[{"path":"notes/a","name":"a",
    "folderPolicy":"MemoOnly","children":[{"path":"notes/a/sub","name":"sub","folderPolicy":null,"children":[]}]}]})"));
}

}  // namespace
}  // namespace qv::test
