#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "notes/application/notes_tree_runtime_cache.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;

class NoteCommandsDriverTest : public DriverTest {
 protected:
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }

  // A journal note written as the editor writes it: the file, then its row.
  std::string add_note(const std::string& path, const std::string& title, const std::string& body, shared::Timestamp at,
                       ingest::PipelinePolicyState state = ingest::PipelinePolicyState::Inherit) {
    const auto id = shared::SourceId::new_random();
    const auto policy = state == ingest::PipelinePolicyState::MemoOnly ? ingest::PipelinePolicy::MemoOnly
                                                                       : ingest::PipelinePolicy::Normal;
    auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(id, title, body, state, policy, at, at).value();
    const workspace::MarkdownJournalEntryRepository files(workspace());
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
  // A folder's own notes: none of a subfolder's, and at the root only those outside every folder.
  add_note("notes/a/own.md", "Own", "four", at("2024-04-30T09:30:00Z"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "notes/a"}, {"folderOnly", true}}}}),
              ElementsAre("notes/a/own.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "notes/a/b"}, {"folderOnly", true}}}}),
              ElementsAre("notes/a/b/c.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "notes"}, {"folderOnly", true}}}}),
              ElementsAre("notes/My Note.md"));
  EXPECT_THAT(listed_paths({{"query", {{"folderPath", "notes/a"}, {"folderOnly", false}}}}),
              ElementsAre("notes/a/b/c.md", "notes/a/own.md"));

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

TEST_F(NoteCommandsDriverTest, ANoteWithFrontMatterAsOtherToolsWriteItSaysWhereAndWhat) {
  const std::string id = add_note("notes/Vault/a.md", "A", "Body\n", at("2024-05-03T09:30:00Z"));
  add_note("notes/b.md", "B", "Read as it is\n", at("2024-05-03T09:31:00Z"));
  const std::string head = read_file(workspace() / "notes/Vault/a.md").substr(0, 4);
  ASSERT_EQ(head, "---\n");
  const std::string kept = read_file(workspace() / "notes/Vault/a.md").substr(4);
  // Each shape put in front of the program's own keys, as another tool edits the file.
  const std::vector<std::tuple<std::string, int, std::string>> shapes = {
      {"tags:\n- one\n- two\n", 3, "block_list_at_column_zero"},
      {"description: >\n  folded\n  text\n", 2, "block_scalar"},
      {"meta:\n  author: me\n", 3, "nested_mapping"},
      {"<<<<<<< HEAD\ntitle: Mine\n=======\ntitle: Theirs\n>>>>>>> origin/main\n", 2, "merge_conflict"},
  };
  for (const auto& [shape, line, construct] : shapes) {
    write_file(workspace() / "notes/Vault/a.md", "---\n" + shape + kept);
    auto fetched = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
    EXPECT_FALSE(fetched.ok) << shape;
    EXPECT_EQ(fetched.value, "validation.note.frontmatter_unsupported") << shape;
    auto described = driver_->call("describe_note_frontmatter", {{"sourceId", id}});
    ASSERT_TRUE(described.ok) << described.value;
    EXPECT_EQ(described.value,
              (json{{"filePath", "notes/Vault/a.md"}, {"line", line}, {"construct", construct}, {"canImport", false}}));
    auto unreadable = driver_->call("list_unreadable_notes", json::object());
    ASSERT_TRUE(unreadable.ok) << unreadable.value;
    EXPECT_EQ(unreadable.value, json::array({id})) << shape;
  }
  // Written over by another program without any front matter: the file is
  // kept and said to be no longer a note.
  const std::string outside = "# Plain text from another program\n\nNo header at all.\n";
  write_file(workspace() / "notes/Vault/a.md", outside);
  auto plain = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
  EXPECT_EQ(plain.value, "validation.note.frontmatter_unsupported");
  auto missing = driver_->call("describe_note_frontmatter", {{"sourceId", id}});
  EXPECT_EQ(missing.value,
            (json{{"filePath", "notes/Vault/a.md"}, {"line", 1}, {"construct", "missing"}, {"canImport", true}}));
  EXPECT_EQ(driver_->call("list_unreadable_notes", json::object()).value, json::array({id}));
  EXPECT_EQ(read_file(workspace() / "notes/Vault/a.md"), outside);

  write_file(workspace() / "notes/Vault/a.md", "---\n" + kept);
  auto readable = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
  EXPECT_TRUE(readable.ok) << readable.value;
  auto fine = driver_->call("describe_note_frontmatter", {{"sourceId", id}});
  ASSERT_TRUE(fine.ok) << fine.value;
  EXPECT_EQ(fine.value, nullptr);
  auto none = driver_->call("list_unreadable_notes", json::object());
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value, json::array());

  // Written over again, and the offered import makes the file the same note.
  write_file(workspace() / "notes/Vault/a.md", outside);
  auto imported = driver_->call("import_note_file_in_place", {{"sourceId", id}});
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(imported.value, id);
  auto again = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["body"], outside);
  EXPECT_EQ(again.value["filePath"], "notes/Vault/a.md");
  EXPECT_EQ(driver_->call("list_unreadable_notes", json::object()).value, json::array());
  auto unknown = driver_->call("import_note_file_in_place", {{"sourceId", "no-such-note"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "validation.request.invalid");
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
  auto cache = driver_->shell().state().try_get<notes::NotesTreeRuntimeCache>();
  const auto layout = workspace::WorkspaceLayout::create(workspace()).value();
  ASSERT_TRUE(cache->rebuild(layout).has_value());
  ASSERT_TRUE(
      repo()
          .save(ingest::NoteFolderPolicyRecord{"notes/a", ingest::PipelinePolicy::MemoOnly, shared::Timestamp::now()})
          .has_value());
  auto tree = driver_->call("list_notes_tree");
  ASSERT_TRUE(tree.ok) << tree.value;
  EXPECT_EQ(tree.value, json::parse(R"({"rootPath":"notes","folders":[{"path":"notes/a","name":"a",
    "folderPolicy":"MemoOnly","children":[{"path":"notes/a/sub","name":"sub","folderPolicy":null,"children":[],
    "deeperThanShown":false}],"deeperThanShown":false}]})"));
}

// A folder 1,000 levels deep overflowed the stack while the tree was listed,
// and the sidebar lists it at every start; a .git folder (the user versions the
// notes) filled the tree with git's own folders. The tree stops at its depth
// limit, marks the folder it cut, says so once on stderr, and leaves
// version-control folders out, at the next start as well.
TEST_F(NoteCommandsDriverTest, AVeryDeepFolderIsCutOnceAndVersionControlFoldersAreLeftOut) {
  fs::path deep = workspace() / "notes" / "deep";
  for (int level = 1; level < 1000; ++level) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "bottom.md", "plain text at the bottom\n");
  for (const char* folder : {".git/objects/ab", ".git/refs/heads", "kept/.git/hooks", "kept/.hg/store", "kept/.svn"}) {
    fs::create_directories(workspace() / "notes" / folder);
  }
  CollectedDiagnostics diagnostics;
  driver_.reset();
  driver_ = started_driver(home_.path());
  ASSERT_TRUE(driver_);

  for (int call = 0; call < 2; ++call) {
    auto tree = driver_->call("list_notes_tree");
    ASSERT_TRUE(tree.ok) << tree.value;
    const json& folders = tree.value["folders"];
    ASSERT_EQ(folders.size(), 2u) << folders.dump();
    EXPECT_EQ(folders[0]["path"], "notes/deep");
    EXPECT_EQ(folders[1], json::parse(R"({"path":"notes/kept","name":"kept","folderPolicy":null,"children":[],
      "deeperThanShown":false})"));
    const json* node = &folders[0];
    std::string path = "notes/deep";
    for (int depth = 1; depth < 100; ++depth) {
      EXPECT_EQ((*node)["path"], path);
      EXPECT_EQ((*node)["deeperThanShown"], false) << path;
      ASSERT_EQ((*node)["children"].size(), 1u) << path;
      node = &(*node)["children"][0];
      path += "/d";
    }
    EXPECT_EQ((*node)["path"], path);
    EXPECT_EQ((*node)["children"], json::array());
    EXPECT_EQ((*node)["deeperThanShown"], true);
  }
  const auto lines = diagnostics.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("goes deeper than the sidebar shows") != std::string::npos;
                          }),
            1)
      << diagnostics.text();
}

TEST_F(NoteCommandsDriverTest, MoveAndRenameNoteKeepTheRowWithTheFile) {
  const std::string id = add_note("notes/a/n.md", "N", "body\n", at("2024-05-01T09:30:00Z"));
  ASSERT_TRUE(
      repo()
          .save(ingest::NoteFolderPolicyRecord{"notes/b", ingest::PipelinePolicy::MemoOnly, shared::Timestamp::now()})
          .has_value());
  auto moved = driver_->call("move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/b/"}}}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value, json({{"sourceId", id}, {"oldPath", "notes/a/n.md"}, {"newPath", "notes/b/n.md"}}));
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes/b/n.md"));
  auto row = repo().find_by_id(shared::SourceId::from_string(id)).value().value();
  EXPECT_EQ(row.file_path, "notes/b/n.md");
  EXPECT_NE(row.updated_at, at("2024-05-01T09:30:00Z"));
  // The note inherits the policy of its new folder.
  EXPECT_EQ(row.pipeline_policy, ingest::PipelinePolicy::MemoOnly);

  auto same = driver_->call("move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/b"}}}});
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_EQ(same.value["oldPath"], same.value["newPath"]);

  auto renamed = driver_->call("rename_note", {{"request", {{"sourceId", id}, {"newName", "m.md"}}}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value["newPath"], "notes/b/m.md");
  EXPECT_EQ(repo().find_by_id(shared::SourceId::from_string(id)).value()->file_path, "notes/b/m.md");

  for (const char* name : {"m.MD", "a/b.md", "  "}) {
    auto refused = driver_->call("rename_note", {{"request", {{"sourceId", id}, {"newName", name}}}});
    EXPECT_EQ(refused.value, "validation.request.invalid") << name;
  }
  auto misspelt = driver_->call("rename_note", {{"request", {{"sourceID", id}, {"newName", "x.md"}}}});
  EXPECT_FALSE(misspelt.ok);
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes/b/m.md"));
}

TEST_F(NoteCommandsDriverTest, MoveRefusesTakenTargetsBeforeAnythingChanges) {
  const std::string id = add_note("notes/a/n.md", "N", "one\n", at("2024-05-01T09:30:00Z"));
  write_file(workspace() / "notes/b/n.md", "someone else's\n");
  auto onto_file = driver_->call("move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/b"}}}});
  EXPECT_EQ(onto_file.value, "validation.request.invalid");
  fs::remove(workspace() / "notes/b/n.md");
  // A row still names the destination, though its file is gone.
  add_note("notes/c/n.md", "Other", "two\n", at("2024-05-02T09:30:00Z"));
  fs::remove(workspace() / "notes/c/n.md");
  auto onto_row = driver_->call("move_note", {{"request", {{"sourceId", id}, {"newFolder", "notes/c"}}}});
  EXPECT_EQ(onto_row.value, "validation.request.invalid");
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes/a/n.md"));
  EXPECT_EQ(repo().find_by_id(shared::SourceId::from_string(id)).value()->file_path, "notes/a/n.md");
}

TEST_F(NoteCommandsDriverTest, DeleteAndDuplicateNote) {
  const std::string id = add_note("notes/a/x.md", "Original title", "body\n", at("2024-05-01T09:30:00Z"),
                                  ingest::PipelinePolicyState::MemoOnly);
  auto copy = driver_->call("duplicate_note", {{"request", {{"sourceId", id}, {"newName", "y.md"}}}});
  ASSERT_TRUE(copy.ok) << copy.value;
  EXPECT_EQ(copy.value["oldPath"], "notes/a/x.md");
  EXPECT_EQ(copy.value["newPath"], "notes/a/y.md");
  const std::string copy_id = copy.value["sourceId"];
  EXPECT_NE(copy_id, id);
  auto fetched = driver_->call("fetch_note_by_source_id", {{"sourceId", copy_id}});
  ASSERT_TRUE(fetched.ok) << fetched.value;
  EXPECT_EQ(fetched.value["title"], "Original title");
  EXPECT_EQ(fetched.value["body"], "body\n");
  EXPECT_EQ(fetched.value["sourceType"], "JournalEntry");
  EXPECT_EQ(fetched.value["pipelinePolicyState"], "MemoOnly");

  auto again = driver_->call("duplicate_note", {{"request", {{"sourceId", id}, {"newName", "y.md"}}}});
  EXPECT_EQ(again.value, "validation.request.invalid");

  auto deleted = driver_->call("delete_note", {{"request", {{"sourceId", id}}}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value, json({{"sourceId", id}, {"path", "notes/a/x.md"}}));
  EXPECT_FALSE(fs::exists(workspace() / "notes/a/x.md"));
  EXPECT_TRUE(repo().find_by_id(shared::SourceId::from_string(id)).value()->deleted_at.has_value());
  auto gone = driver_->call("fetch_note_by_source_id", {{"sourceId", id}});
  EXPECT_EQ(gone.value, "infrastructure.unexpected");
  auto twice = driver_->call("delete_note", {{"request", {{"sourceId", id}}}});
  EXPECT_EQ(twice.value, "validation.request.invalid");
}

TEST_F(NoteCommandsDriverTest, FolderCreateRenameMoveAndDelete) {
  auto created = driver_->call("create_folder", {{"request", {{"parentPath", " notes/ "}, {"name", "x/y"}}}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_EQ(created.value, "notes/x/y");
  auto cache = driver_->shell().state().try_get<notes::NotesTreeRuntimeCache>();
  EXPECT_TRUE(cache->folder_paths().value().contains("notes/x"));
  auto root = driver_->call("create_folder", {{"request", {{"parentPath", "notes"}, {"name", ""}}}});
  EXPECT_EQ(root.value, "validation.request.invalid");

  const std::string id = add_note("notes/a/n.md", "N", "body\n", at("2024-05-01T09:30:00Z"));
  fs::create_directories(workspace() / "notes/a/sub");
  fs::create_directories(workspace() / "notes/b");
  ASSERT_TRUE(cache->rebuild(workspace::WorkspaceLayout::create(workspace()).value()).has_value());
  ASSERT_TRUE(repo()
                  .save(ingest::NoteFolderPolicyRecord{"notes/a/sub", ingest::PipelinePolicy::MemoOnly,
                                                       at("2024-01-01T00:00:00Z")})
                  .has_value());

  auto taken = driver_->call("rename_folder", {{"request", {{"oldPath", "notes/a"}, {"newName", "b"}}}});
  EXPECT_EQ(taken.value, "validation.request.invalid");
  auto renamed = driver_->call("rename_folder", {{"request", {{"oldPath", "notes/a"}, {"newName", "c"}}}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value, json::parse(R"({"oldPath":"notes/a","newPath":"notes/c",
      "changedNotes":[{"oldPath":"notes/a/n.md","newPath":"notes/c/n.md"}]})"));
  EXPECT_EQ(repo().find_by_id(shared::SourceId::from_string(id)).value()->file_path, "notes/c/n.md");
  auto policies = repo().list_all().value();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0].folder_path, "notes/c/sub");
  EXPECT_NE(policies[0].updated_at, at("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(cache->folder_paths().value().contains("notes/c/sub"));

  auto into_itself =
      driver_->call("move_folder", {{"request", {{"oldPath", "notes/c"}, {"newParentPath", "notes/c/sub"}}}});
  EXPECT_EQ(into_itself.value, "validation.request.invalid");
  auto moved = driver_->call("move_folder", {{"request", {{"oldPath", "notes/c"}, {"newParentPath", "notes/b/"}}}});
  ASSERT_TRUE(moved.ok) << moved.value;
  EXPECT_EQ(moved.value["newPath"], "notes/b/c");
  EXPECT_EQ(moved.value["changedNotes"][0]["newPath"], "notes/b/c/n.md");
  EXPECT_EQ(repo().find_by_id(shared::SourceId::from_string(id)).value()->file_path, "notes/b/c/n.md");
  EXPECT_EQ(repo().list_all().value()[0].folder_path, "notes/b/c/sub");
  EXPECT_TRUE(cache->folder_paths().value().contains("notes/b/c/sub"));

  const std::string neighbour = add_note("notes/bc/x.md", "X", "kept\n", at("2024-05-01T09:30:00Z"));
  auto refused_root = driver_->call("delete_folder", {{"request", {{"path", " notes/ "}}}});
  EXPECT_EQ(refused_root.value, "validation.request.invalid");
  auto deleted = driver_->call("delete_folder", {{"request", {{"path", "notes/b"}}}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value, "notes/b");
  EXPECT_FALSE(fs::exists(workspace() / "notes/b"));
  EXPECT_TRUE(repo().find_by_id(shared::SourceId::from_string(id)).value()->deleted_at.has_value());
  EXPECT_TRUE(repo().list_all().value().empty());
  EXPECT_FALSE(cache->folder_paths().value().contains("notes/b"));
  // A folder whose name only begins the same is not below it.
  EXPECT_FALSE(repo().find_by_id(shared::SourceId::from_string(neighbour)).value()->deleted_at.has_value());
  EXPECT_TRUE(fs::is_regular_file(workspace() / "notes/bc/x.md"));
  auto outside = driver_->call("delete_folder", {{"request", {{"path", "wiki/x"}}}});
  EXPECT_EQ(outside.value, "validation.request.invalid");
}

TEST_F(NoteCommandsDriverTest, FolderPoliciesReachInheritingNotesOnly) {
  const std::string inheriting = add_note("notes/a/b/n.md", "N", "one\n", at("2024-05-01T09:30:00Z"));
  const std::string explicit_normal =
      add_note("notes/a/m.md", "M", "two\n", at("2024-05-01T09:30:00Z"), ingest::PipelinePolicyState::Normal);
  const std::string sibling = add_note("notes/ab/n.md", "S", "three\n", at("2024-05-01T09:30:00Z"));
  const std::string top = add_note("notes/t.md", "T", "four\n", at("2024-05-01T09:30:00Z"));
  const auto policy_of = [&](const std::string& id) {
    return repo().find_by_id(shared::SourceId::from_string(id)).value()->pipeline_policy;
  };
  auto set = driver_->call("set_note_folder_policy", {{"request", {{"path", "  notes/a/ "}, {"policy", "memo_only"}}}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(repo().list_all().value()[0].folder_path, "notes/a");
  EXPECT_EQ(policy_of(inheriting), ingest::PipelinePolicy::MemoOnly);
  EXPECT_EQ(repo().find_by_id(shared::SourceId::from_string(inheriting)).value()->updated_at,
            at("2024-05-01T09:30:00Z"));
  EXPECT_EQ(policy_of(explicit_normal), ingest::PipelinePolicy::Normal);
  EXPECT_EQ(policy_of(sibling), ingest::PipelinePolicy::Normal);

  ASSERT_TRUE(
      driver_->call("set_note_folder_policy", {{"request", json::array({"notes", {{"memo_only", nullptr}}})}}).ok);
  EXPECT_EQ(policy_of(top), ingest::PipelinePolicy::MemoOnly);
  ASSERT_TRUE(driver_->call("set_note_folder_policy", {{"request", {{"path", "notes/a"}, {"policy", "normal"}}}}).ok);
  EXPECT_EQ(policy_of(inheriting), ingest::PipelinePolicy::Normal);
  auto cleared = driver_->call("clear_note_folder_policy", {{"request", {{"path", "notes/a"}}}});
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(policy_of(inheriting), ingest::PipelinePolicy::MemoOnly);

  auto outside = driver_->call("set_note_folder_policy", {{"request", {{"path", "wiki/x"}, {"policy", "normal"}}}});
  EXPECT_EQ(outside.value, "validation.request.invalid");
  auto capitalised = driver_->call("set_note_folder_policy", {{"request", {{"path", "notes"}, {"policy", "Normal"}}}});
  EXPECT_FALSE(capitalised.ok);
  EXPECT_THAT(capitalised.value.get<std::string>(), ::testing::HasSubstr("invalid args"));
}

}  // namespace
}  // namespace qv::test
