// The editor's save commands through the real dispatcher: journal entries
// created and rewritten in place, their file names, their policies, and edits
// of captured web pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The tests send commands through driver_ and then look behind the reply, at the rows in database_
// and the files under workspace(), so that a command which answers well but stores the wrong thing
// is noticed.
class JournalCommandsDriverTest : public DriverTest {
 protected:
  ingest::SqliteDataSourceRepository repo() const { return ingest::SqliteDataSourceRepository(*database_); }
  // Unwraps twice, first the result of the query and then the optional row, so an unknown id ends
  // the test with an exception. Deleted rows are returned as well, which the test of saving after
  // a delete relies on.
  ingest::DataSourceRecord row(const std::string& id) const {
    return repo().find_by_id(shared::SourceId::from_string(id)).value().value();
  }

  // Returns the id of the saved entry. A refused save is recorded as a failure but does not stop
  // the test, which then goes on with an empty id.
  std::string save(json draft) {
    auto reply = driver_->call("save_journal_entry", {{"draft", std::move(draft)}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.ok ? reply.value.get<std::string>() : std::string();
  }
};

TEST_F(JournalCommandsDriverTest, FirstSaveCreatesTheEntryAndLaterSavesRewriteItInPlace) {
  // The title is trimmed for the row but keeps its punctuation, while the file name drops the
  // characters `:` and `?`, giving `Shopping week 1.md`. The folder loses its outer blanks and
  // trailing slashes and becomes `notes/home`.
  const std::string id = save({{"text", "# Groceries\r\n\r\nmilk"},
                               {"title", "  Shopping: week 1?  "},
                               {"folderPath", " notes/home// "},
                               {"saveReason", "autosave"}});
  const auto created = row(id);
  EXPECT_EQ(created.source_type, ingest::DataSourceType::JournalEntry);
  EXPECT_EQ(created.file_path, "notes/home/Shopping week 1.md");
  EXPECT_EQ(created.title, "Shopping: week 1?");
  // The draft names no policy, so the state is Inherit; no folder policy is set either, so the
  // effective policy is Normal.
  EXPECT_EQ(created.pipeline_policy_state, ingest::PipelinePolicyState::Inherit);
  EXPECT_EQ(created.pipeline_policy, ingest::PipelinePolicy::Normal);
  const std::string first = read_file(workspace() / "notes/home/Shopping week 1.md");
  // CRLF has become LF and a final newline was added. The leading newline in the pattern makes
  // sure that the text starts on a line of its own.
  EXPECT_THAT(first, ::testing::HasSubstr("\n# Groceries\n\nmilk\n"));

  // A later save with a blank title keeps the file, its title and its creation time.
  EXPECT_EQ(save({{"sourceId", " " + id + " "},
                  {"body", "milk and eggs"},
                  {"title", " "},
                  {"folderPath", "notes/elsewhere"},
                  {"pipelinePolicy", "memo_only"}}),
            id);
  // The second save padded the id with blanks and sent the text as body instead of text; both
  // forms are accepted.
  const auto updated = row(id);
  EXPECT_EQ(updated.file_path, created.file_path);
  EXPECT_EQ(updated.title, "Shopping: week 1?");
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_EQ(updated.pipeline_policy, ingest::PipelinePolicy::MemoOnly);
  EXPECT_NE(updated.content_hash, created.content_hash);
  EXPECT_THAT(read_file(workspace() / "notes/home/Shopping week 1.md"), ::testing::HasSubstr("\nmilk and eggs\n"));
  // The folder in an update is not used to move the entry, and the directory is not even created.
  EXPECT_FALSE(fs::exists(workspace() / "notes/elsewhere"));
}

TEST_F(JournalCommandsDriverTest, FileNamesComeFromTheTitleAndNeverTakeAnotherNotesPath) {
  // The order of the rows matters, because each saved file keeps its name taken. `..Plan.md..` is
  // reduced to Plan, so the plain title Plan after it gets number 2. `***` leaves nothing usable
  // and falls back to Untitled, where the first two rows have already used the bare name and
  // number 2. A null title means that the key is left out.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "notes/Untitled.md"}, {nullptr, "notes/Untitled 2.md"},    {"..Plan.md..", "notes/Plan.md"},
      {"Plan", "notes/Plan 2.md"},    {"a/b\\c\t\td", "notes/a b c d.md"}, {"***", "notes/Untitled 3.md"},
  };
  for (const auto& [title, path] : cases) {
    json draft = {{"text", "body"}};
    if (!title.is_null()) draft["title"] = title;
    const std::string id = save(draft);
    EXPECT_EQ(row(id).file_path, path) << title;
  }
  // A file that no row knows also takes the name.
  write_file(workspace() / "notes/Taken.md", "someone else's file\n");
  EXPECT_EQ(row(save({{"text", "body"}, {"title", "Taken"}})).file_path, "notes/Taken 2.md");
  // Without a title the entry is named by its save time.
  EXPECT_THAT(*row(save({{"text", "body"}})).title, ::testing::StartsWith("Journal Entry 20"));
}

// A title longer than a file name takes is cut on a character boundary, and
// the numbered duplicates of a stem at the limit are cut to make room.
TEST_F(JournalCommandsDriverTest, LongTitlesAndTheirDuplicatesFitInOneFileName) {
  std::string cjk;
  std::string emoji;
  for (int i = 0; i < 100; ++i) cjk += "\u6f22";       // 3 bytes each
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";  // 4 bytes each
  // 252 bytes of stem and the 3 bytes of `.md` make 255, the usual limit for one file name.
  const std::string at_limit(252, 'k');
  // The limit counts bytes, so 252 holds 84 characters of 3 bytes or 63 of 4 bytes. The suffix `
  // 2` takes 2 bytes and leaves 250: that is 250 letters k, but only 62 emoji, or 248 bytes, since
  // a 63rd would be split. Each numbered row needs the rows of the same title before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(300, 'a'), std::string(252, 'a') + ".md"},
      {cjk, cjk.substr(0, 84 * 3) + ".md"},
      {emoji, emoji.substr(0, 63 * 4) + ".md"},
      {emoji, emoji.substr(0, 62 * 4) + " 2.md"},
      {at_limit, at_limit + ".md"},
      {at_limit, std::string(250, 'k') + " 2.md"},
      {at_limit, std::string(250, 'k') + " 3.md"},
  };
  for (const auto& [title, name] : cases) {
    auto reply = driver_->call("save_journal_entry", {{"draft", {{"text", "body"}, {"title", title}}}});
    ASSERT_TRUE(reply.ok) << reply.value << " for a title of " << title.size() << " bytes";
    const std::string path = "notes/" + name;
    EXPECT_EQ(row(reply.value.get<std::string>()).file_path, path);
    // Only the file name is cut; the row keeps the title in full.
    EXPECT_EQ(row(reply.value.get<std::string>()).title, title);
    EXPECT_TRUE(fs::is_regular_file(workspace() / path)) << name.size() << " bytes";
  }
}

// Saves sent together without waiting each get a file and a row of their own:
// the name is chosen, the file written and the row saved as one step.
TEST_F(JournalCommandsDriverTest, SavesOfOneTitleSentTogetherEachGetTheirOwnFile) {
  constexpr int kSaves = 12;
  std::vector<std::thread> senders;
  // Sized before the threads start, so each thread writes only its own element and the vector does
  // not move under them. The replies are read after the joins.
  std::vector<HeadlessDriver::Reply> replies(kSaves);
  for (int i = 0; i < kSaves; ++i) {
    // i is captured by value, because the loop goes on changing it while the threads run.
    senders.emplace_back([&, i] {
      replies[i] = driver_->call("save_journal_entry",
                                 {{"draft", {{"text", "entry " + std::to_string(i)}, {"title", "Standup"}}}});
    });
  }
  for (auto& sender : senders) sender.join();
  std::set<std::string> paths;
  for (int i = 0; i < kSaves; ++i) {
    ASSERT_TRUE(replies[i].ok) << replies[i].value;
    const auto saved = row(replies[i].value.get<std::string>());
    ASSERT_TRUE(saved.file_path);
    paths.insert(*saved.file_path);
    EXPECT_THAT(read_file(workspace() / *saved.file_path), ::testing::HasSubstr("entry " + std::to_string(i)));
  }
  // The set merges equal paths, so a size of 12 means that no two saves shared a file.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kSaves));
  EXPECT_TRUE(paths.contains("notes/Standup.md"));
  // Twelve saves use the bare name once and then the numbers 2 to 12, so the last number equals
  // kSaves.
  EXPECT_TRUE(paths.contains("notes/Standup " + std::to_string(kSaves) + ".md"));
}

TEST_F(JournalCommandsDriverTest, InheritTakesTheNearestFolderPolicyAndADeclaredPolicyWins) {
  // Only notes/memos gets a policy, and it is stored directly through the repository before the
  // first save.
  ASSERT_TRUE(repo().save(
      ingest::NoteFolderPolicyRecord{"notes/memos", ingest::PipelinePolicy::MemoOnly, shared::Timestamp::now()}));
  // notes/memos/deep has no policy of its own, so the one of the folder above it applies.
  const std::string inherited = save({{"text", "a"}, {"folderPath", "notes/memos/deep"}});
  EXPECT_EQ(row(inherited).pipeline_policy, ingest::PipelinePolicy::MemoOnly);
  // The folder still says memo only, but the draft declares normal. The declared choice is stored
  // as the state, which is therefore Normal and not Inherit.
  const std::string declared = save({{"text", "b"}, {"folderPath", "notes/memos"}, {"pipelinePolicy", "normal"}});
  EXPECT_EQ(row(declared).pipeline_policy, ingest::PipelinePolicy::Normal);
  EXPECT_EQ(row(declared).pipeline_policy_state, ingest::PipelinePolicyState::Normal);
  // An update looks the folder up from the entry's own path, not the request's.
  EXPECT_EQ(save({{"sourceId", declared}, {"text", "c"}, {"folderPath", "notes"}, {"pipelinePolicy", "inherit"}}),
            declared);
  // The entry lies in notes/memos, so inherit gives MemoOnly. The request named notes, which has
  // no policy and would have led to Normal.
  EXPECT_EQ(row(declared).pipeline_policy, ingest::PipelinePolicy::MemoOnly);
}

TEST_F(JournalCommandsDriverTest, RefusedSavesChangeNothing) {
  // The one entry that has to survive; its text and the number of rows are checked at the end.
  const std::string id = save({{"text", "kept"}});
  // These drafts are well formed but break the command's own rules: blank text, a blank id, a
  // folder outside notes and an id that no row has. A blank id is not treated as a missing one, so
  // it does not create a new entry.
  const std::vector<std::tuple<json, std::string>> failures = {
      {{{"text", "   \n"}}, "validation.request.invalid"},
      {{{"text", "x"}, {"sourceId", "  "}}, "validation.request.invalid"},
      {{{"text", "x"}, {"folderPath", "elsewhere"}}, "validation.request.invalid"},
      {{{"text", "x"}, {"sourceId", "no-such-entry"}}, "validation.request.invalid"},
  };
  for (const auto& [draft, code] : failures) {
    auto reply = driver_->call("save_journal_entry", {{"draft", draft}});
    EXPECT_FALSE(reply.ok) << draft;
    EXPECT_EQ(reply.error_text(), code) << draft;
  }
  // These drafts fail earlier, while the argument is converted, and so get the argument wrapper
  // instead of an error code: no text, an unknown save reason, text and body together, and a
  // number as text. text and body are two keys for the same content, so a draft may carry only one
  // of them.
  for (const json& draft : {json{{"title", "no text"}}, json{{"text", "x"}, {"saveReason", "later"}},
                            json{{"text", "x"}, {"body", "y"}}, json{{"text", 3}}}) {
    auto reply = driver_->call("save_journal_entry", {{"draft", draft}});
    EXPECT_FALSE(reply.ok) << draft;
    EXPECT_THAT(reply.error_text(), ::testing::HasSubstr("invalid args `draft` for command `save_journal_entry`"));
  }
  EXPECT_THAT(read_file(workspace() / *row(id).file_path), ::testing::HasSubstr("\nkept\n"));
  // Still one row, so none of the eight refused drafts left an entry behind.
  EXPECT_EQ(repo().list_note_backed().value().size(), 1u);
}

// An editor tab left open on a deleted note must not bring the note back by
// saving it by id: file and row stay deleted until the page saves the text as
// a new note.
TEST_F(JournalCommandsDriverTest, SaveByIdAfterDeleteIsRefusedAndSavingAsNewWorks) {
  const std::string id = save({{"text", "first words"}, {"title", "Gone"}});
  // Read before the delete, so that the test knows where to look for the file afterwards.
  const std::string path = *row(id).file_path;
  ASSERT_TRUE(driver_->call("delete_note", {{"request", {{"sourceId", id}}}}).ok);

  auto refused = driver_->call("save_journal_entry", {{"draft", {{"sourceId", id}, {"text", "later words"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "validation.request.invalid");
  EXPECT_FALSE(fs::exists(workspace() / path));
  // Deleting removes the file but keeps the row, marked by deleted_at. The refused save must not
  // clear that mark.
  EXPECT_TRUE(row(id).deleted_at.has_value());

  // Without a sourceId this is a first save, so it gets a new id even though the title is that of
  // the deleted note.
  const std::string fresh = save({{"text", "later words"}, {"title", "Gone"}});
  EXPECT_NE(fresh, id);
  // Takes the path from the new row, as the test does not lay down which file name is chosen.
  EXPECT_THAT(read_file(workspace() / *row(fresh).file_path), ::testing::HasSubstr("\nlater words\n"));
}

TEST_F(JournalCommandsDriverTest, ProbeAnswersWithoutWriting) {
  auto reply = driver_->call("ingest_foundation_status");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["title"], "foundation");
  EXPECT_EQ(reply.value["summary"], "foundation: Ingest bounded context skeleton");
  // Only the UUID form is checked, since the test expects no particular id.
  EXPECT_TRUE(shared::is_uuid_text(reply.value["id"].get<std::string>()));
  EXPECT_TRUE(repo().list_note_backed().value().empty());
}

TEST_F(JournalCommandsDriverTest, WebSnapshotEditsKeepTheAddressAndTimes) {
  const workspace::MarkdownWebSnapshotRepository snapshots(workspace());
  // The times are fixed and lie in the past, so a save that wrote the present time into them would
  // fail the comparisons further down.
  const auto captured = ingest::StoredWebSnapshot::try_new(
      shared::SourceId::from_string("snap-1"), "A page", "summary\n", ingest::PipelinePolicy::Normal,
      "https://example.org/a", shared::Timestamp::from_unix_seconds(1'700'000'000),
      shared::Timestamp::from_unix_seconds(1'700'000'100), shared::Timestamp::from_unix_seconds(1'700'000'100));
  ASSERT_TRUE(captured);
  // The snapshot is set up without a command: first the file, then the row, which takes the path
  // that this save reports so that both agree.
  const auto written = snapshots.save_at(*captured, "notes/web/a-page.md");
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(
      repo().save(ingest::merge_web_snapshot_data_source_record(std::nullopt, *captured, written->file_path).value()));

  // The id is trimmed, and the line break and blanks inside the title shrink to one blank, so `
  // New\n  title ` becomes `New title`. The body gets a final newline.
  auto reply = driver_->call(
      "save_web_snapshot_note",
      {{"draft",
        {{"sourceId", " snap-1 "}, {"title", " New\n  title "}, {"text", "edited"}, {"pipelinePolicy", "memo_only"}}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, "snap-1");
  // Reads the file again by its path, so the checks see what was written to disk. The title and
  // the policy are also kept in the row and are compared there too.
  const auto edited = snapshots.find_by_file_path("notes/web/a-page.md").value().value();
  EXPECT_EQ(edited.title(), "New title");
  EXPECT_EQ(edited.body(), "edited\n");
  EXPECT_EQ(edited.url(), captured->url());
  EXPECT_EQ(edited.fetched_at(), captured->fetched_at());
  EXPECT_EQ(edited.created_at(), captured->created_at());
  EXPECT_EQ(edited.pipeline_policy(), ingest::PipelinePolicy::MemoOnly);
  EXPECT_EQ(row("snap-1").pipeline_policy_state, ingest::PipelinePolicyState::MemoOnly);
  EXPECT_EQ(row("snap-1").title, "New title");

  // Gives the refused drafts an id that exists but belongs to another kind of source.
  const std::string journal = save({{"text", "a journal"}});
  const std::vector<json> refused = {
      {{"sourceId", "snap-1"}, {"text", "  "}},
      {{"sourceId", journal}, {"text", "x"}},
      {{"sourceId", "unknown"}, {"text", "x"}},
      {{"sourceId", " "}, {"text", "x"}},
  };
  for (const auto& draft : refused) {
    auto failed = driver_->call("save_web_snapshot_note", {{"draft", draft}});
    EXPECT_FALSE(failed.ok) << draft;
    EXPECT_EQ(failed.error_text(), "validation.request.invalid") << draft;
  }
  // The blank text was sent with the snapshot's own id, so this shows that the refused save left
  // the file alone.
  EXPECT_EQ(snapshots.find_by_file_path("notes/web/a-page.md").value()->body(), "edited\n");
  // A journal entry cannot be saved as a snapshot, nor a snapshot as a journal entry.
  auto crossed = driver_->call("save_journal_entry", {{"draft", {{"sourceId", "snap-1"}, {"text", "x"}}}});
  EXPECT_EQ(crossed.error_text(), "validation.request.invalid");
}

}  // namespace
}  // namespace qv::test
