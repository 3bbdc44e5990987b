/*
 * Runs the dialogue commands from request to stored rows and channel events, with a scripted
 * executable in place of the model's command line tool. The fixture points the settings at that
 * executable, and a test scripts the output of a numbered run before the command that starts it.
 * Replies and events are read through the driver, while stored state is read with plain SQL on the
 * same database. Extraction goes on after a turn has ended, so its effects are polled for and not
 * read at once. The last test leaves the commands aside for its lookups and calls the
 * mentioned-source repository directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/filesystem_mentioned_source_repository.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_test_fixture.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// The dialogue commands through the real start-up and dispatcher, with the
// Claude Code stand-in as the selected provider.
class DialogueCommands : public DriverTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the lines below use the driver it prepares.
    DriverTest::SetUp();
    // Version and login state are scripted before the provider is selected, so the tool looks
    // installed and signed in when it is asked.
    claude_.script("version.stdout", "2.1.0 (Claude Code)\n");
    claude_.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
    auto settings = driver_->shell().state().try_get<settings::SettingsRuntimeState>();
    ASSERT_TRUE(settings);
    // Loads the current settings, changes three fields and writes the whole back, so the remaining
    // settings keep their values.
    auto config = settings->load().value();
    config.provider = settings::SettingsProvider::ClaudeCli;
    config.claude_code_cli_executable_path = claude_.executable().string();
    config.incremental_ingest_threshold = threshold_;
    ASSERT_TRUE(settings->replace(config));
  }

  // The n-th run of the tool answers a query with this payload and session id.
  void answer_query(int n, const std::string& answer, const std::string& session_id) {
    const json payload{
        {"answerText", answer}, {"referencedConceptIds", json::array()}, {"requestedTools", json::array()}};
    // One JSON object per line: the system line carries the session id that is stored for the next
    // turn, and the result line carries the answer.
    claude_.script("run." + std::to_string(n) + ".stdout",
                   json{{"type", "system"}, {"session_id", session_id}}.dump() + "\n" +
                       json{{"type", "result"}, {"structured_output", payload}}.dump() + "\n");
  }
  // Extraction uses the same run counter as queries, so after two turns its run is number 3. Its
  // output is a single result object without a session line.
  void answer_extraction(int n, const json& answer) {
    claude_.script("run." + std::to_string(n) + ".stdout",
                   json{{"type", "result"}, {"is_error", false}, {"structured_output", answer}}.dump());
  }

  HeadlessDriver::Reply submit(const std::string& session_id, const std::string& query, const std::string& channel) {
    // The `$channel` object stands for the callback a window would pass. Events sent to it are
    // collected under this name and read with `channel_messages`.
    return driver_->call("submit_query",
                         {{"sessionId", session_id}, {"query", query}, {"onEvent", {{"$channel", channel}}}});
  }

  // Waits for the condition itself, reading it every 20 ms for at most 60 s.
  bool eventually(const std::function<bool()>& condition) {
    // A steady clock keeps the limit right even if the system time is changed. The condition is
    // tested before the deadline, so it is evaluated at least once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Returns the first column of every row as text. `value()` throws on a failed query, so broken
  // SQL ends the test and does not look like an empty result.
  std::vector<std::string> column(const std::string& sql) {
    auto connection = database_->connection().value();
    auto statement = connection->prepare(sql).value();
    std::vector<std::string> values;
    while (statement.step().value()) values.push_back(statement.column_text(0));
    return values;
  }

  CliStandIn claude_{"claude"};
  // The number of exchanges without a log that sets off an ingest after a turn. `SetUp` copies it
  // into the settings, so changing it later in a test has no effect.
  std::uint32_t threshold_ = 2;
};

TEST_F(DialogueCommands, SessionsAreCreatedRenamedListedAndDeleted) {
  const auto created = ok("create_session", {{"title", "  two words  "}});
  EXPECT_EQ(created["title"], "two words");
  EXPECT_EQ(created["lastIngestedExchangeIndex"], -1);
  EXPECT_EQ(created["startedAt"], created["updatedAt"]);
  const std::string id = created["sessionId"];
  // Null, blanks and the empty string all mean "no title" and are stored as null, as is a title
  // left out of the request.
  for (const json& title : {json(nullptr), json("   "), json("")}) {
    EXPECT_EQ(ok("create_session", {{"title", title}})["title"], nullptr);
  }
  EXPECT_EQ(ok("create_session")["title"], nullptr);

  EXPECT_EQ(ok("rename_session", {{"sessionId", id}, {"newTitle", nullptr}}), nullptr);
  const auto listed = ok("list_sessions");
  // The titled session, three from the loop and one created without arguments make five.
  ASSERT_EQ(listed.size(), 5u);
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const json& s) { return s["sessionId"] == id; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ((*found)["title"], nullptr);
  // Clearing the title leaves the update time as it was.
  EXPECT_EQ((*found)["updatedAt"], created["updatedAt"]);
  EXPECT_EQ(ok("rename_session", {{"sessionId", id}}), nullptr);

  EXPECT_EQ(ok("list_exchanges", {{"sessionId", id}}), json::array());
  EXPECT_EQ(ok("list_exchanges", {{"sessionId", "unknown"}}), json::array());
  EXPECT_EQ(ok("delete_session", {{"sessionId", id}}), nullptr);
  const auto again = driver_->call("delete_session", {{"sessionId", id}});
  EXPECT_FALSE(again.ok);
  // The caller gets a general code here, while the repository's own message names the missing
  // session.
  EXPECT_EQ(again.value, "infrastructure.unexpected");

  const auto status = ok("dialogue_foundation_status");
  EXPECT_EQ(status["openingQuery"], "What should this project remember first?");
  // The status makes a new session id on each call but stores nothing: the list below still has
  // four sessions, five less the deleted one.
  EXPECT_NE(status["sessionId"], ok("dialogue_foundation_status")["sessionId"]);
  EXPECT_EQ(ok("list_sessions").size(), 4u);
}

TEST_F(DialogueCommands, AnUnknownSessionGetsOneErrorEventAndEmptyQueriesNone) {
  const auto unknown = submit("no-such-session", "hello", "c1");
  // The failure is told twice, in the reply and as one error event, with the same code, so a
  // window that follows just the channel also learns of it.
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "validation.request.invalid");
  EXPECT_EQ(driver_->channel_messages("c1"),
            std::vector<json>{json::parse(R"({"event":"error","data":{"message":"validation.request.invalid"}})")});

  const std::string id = ok("create_session")["sessionId"];
  const auto empty = submit(id, "  \n ", "c2");
  EXPECT_EQ(empty.value, "validation.dialogue_query.empty");
  // An empty query is refused before the channel is used, unlike an unknown session. The tool is
  // not started for either.
  EXPECT_TRUE(driver_->channel_messages("c2").empty());
  EXPECT_EQ(claude_.calls("run"), 0);
}

// A 10 MiB title was taken and then made every list of sessions 10 MB of JSON;
// a 10 MB question went to the model whole. Each is refused over its limit
// before a row is written or the model is asked.
TEST_F(DialogueCommands, TitlesAndQueriesOverTheirLimitAreRefusedBeforeAnythingIsWrittenOrAsked) {
  const std::string id = ok("create_session", {{"title", "Kept"}})["sessionId"];
  // Title and update time are part of the text, so a refused rename that still changed the row
  // would be noticed, not just an extra row.
  const std::string rows_sql =
      "SELECT id || '|' || coalesce(title, '') || '|' || updated_at FROM conversation_sessions "
      "ORDER BY id";
  const auto before = column(rows_sql);
  const std::string ten_mebibytes(10 * 1024 * 1024, 't');
  // One character above the limit of 1024, to pin the exact edge beside the huge case.
  const std::string over_title(1024 + 1, 't');
  for (const std::string& title : {ten_mebibytes, over_title}) {
    EXPECT_EQ(driver_->call("create_session", {{"title", title}}).error_text(), "validation.request.invalid");
    EXPECT_EQ(driver_->call("rename_session", {{"sessionId", id}, {"newTitle", title}}).error_text(),
              "validation.request.invalid");
  }
  // Blanks around a title are not counted.
  EXPECT_EQ(ok("create_session", {{"title", "  " + std::string(1024, 'a') + "\n"}})["title"], std::string(1024, 'a'));
  const auto after = column(rows_sql);
  EXPECT_EQ(after.size(), before.size() + 1);
  // `std::includes` needs both ranges sorted. The query's order by id gives that, as each text
  // begins with its unique id. The old rows must all be there unchanged beside the one new row.
  EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));

  const std::string exchanges_sql = "SELECT count(*) FROM exchanges";
  // The second query is 16384 + 1 = 16385 characters, one over the limit.
  for (const std::string& query : {std::string(10 * 1000 * 1000, 'q'), std::string(16 * 1024 + 1, 'q')}) {
    const auto refused = submit(id, query, "big");
    EXPECT_EQ(refused.error_text(), "validation.request.invalid");
  }
  // Both refusals used the same channel, so it holds two error events and no started event.
  EXPECT_EQ(driver_->channel_messages("big"),
            std::vector<json>(2, json::parse(R"({"event":"error","data":{"message":"validation.request.invalid"}})")));
  EXPECT_EQ(claude_.calls("run"), 0);
  EXPECT_EQ(column(exchanges_sql), std::vector<std::string>{"0"});
  EXPECT_EQ(column(rows_sql).size(), after.size());
}

// Two turns with threshold 2: each answer reaches the window as started, the
// whole text, finished; the tool gets no history, only its own session, whose
// id is stored; the second turn logs both exchanges and extracts them after it
// has answered: the command ends while the extraction still waits for the
// model, so the composer is free again at once.
TEST_F(DialogueCommands, TurnsStreamTheirAnswerAndTheSecondLogsTheSession) {
  const std::string id = ok("create_session", {{"title", "Study"}})["sessionId"];
  // After this turn one exchange waits, which is below the threshold of 2, so no extraction run
  // follows and the next run of the tool is number 2.
  answer_query(1, "first answer", "cc-session-1");
  const auto first = submit(id, "What is spaced practice?", "c1");
  ASSERT_TRUE(first.ok) << first.error_text();
  EXPECT_EQ(first.value, nullptr);
  EXPECT_EQ(
      driver_->channel_messages("c1"),
      (std::vector<json>{json::parse(R"({"event":"started","data":{"provider":"claudeCodeCli","task":"respond"}})"),
                         json::parse(R"({"event":"textDelta","data":{"text":"first answer"}})"),
                         json::parse(R"({"event":"finished","data":{"finish_reason":"completed","usage":null}})")}));
  // The id from the system line is stored with the session. The second turn depends on it to
  // resume the tool's own conversation.
  EXPECT_EQ(column("SELECT provider_native_sessions FROM conversation_sessions"),
            std::vector<std::string>{R"({"claude_code_cli":"cc-session-1"})"});

  // Runs 2 and 3 are both scripted before the query is sent, because the extraction may start as
  // soon as the turn has ended.
  answer_query(2, "second answer", "cc-session-1");
  answer_extraction(3, json::parse(R"({"concepts": [{"conceptId": "spaced-practice", "name": "Spaced Practice",
      "level": "Idea", "definition": "Practice spread over growing intervals.",
      "contextDescription": "The chat discussed it.", "citations": [], "tags": [], "surprise": "medium"}],
      "updatedConcepts": [], "links": [], "resolvedAnnotationIds": []})"));
  // The extraction's model call lasts until the test lets it answer (at most a minute).
  claude_.script("run.3.sh",
                 "i=0; while [ ! -e \"$dir/release\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n");
  // A log counts as processed when its last processed hash equals its content hash. While
  // extraction is pending the former is NULL, and the comparison selects nothing.
  const char* processed_logs =
      "SELECT source_id FROM data_sources WHERE source_type = 'ConversationLog' AND "
      "last_processed_hash = content_hash";
  const auto second = submit(id, "And why does it work?", "c2");
  ASSERT_TRUE(second.ok) << second.error_text();
  // Has to be checked before the release file is written. Afterwards the extraction could finish
  // at any moment and the check would prove nothing.
  EXPECT_TRUE(column(processed_logs).empty()) << "the turn waited for the log's extraction";
  write_file(claude_.directory() / "release", "");
  ASSERT_TRUE(eventually([&] { return column(processed_logs).size() == 1; }));
  // The second run resumed the stored session and carried no past exchange.
  const auto args = claude_.args("run", 2);
  EXPECT_NE(std::find(args.begin(), args.end(), "cc-session-1"), args.end());
  // The earlier answer must not be in the input, since the resumed session already holds it.
  EXPECT_EQ(claude_.recorded("run", 2, "stdin").find("first answer"), std::string::npos);

  const auto exchanges = ok("list_exchanges", {{"sessionId", id}});
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[1]["exchangeIndex"], 1);
  EXPECT_EQ(exchanges[1]["referencedConcepts"], json::array());
  ASSERT_TRUE(eventually([&] { return column("SELECT concept_id FROM concepts").size() == 1; }));
  EXPECT_EQ(column("SELECT concept_id FROM concepts"), std::vector<std::string>{"spaced-practice"});
  EXPECT_TRUE(std::filesystem::exists(workspace() / "wiki" / "spaced-practice.md"));
  // Exchanges 0 and 1 are both logged, so the last ingested index is 1, not the count 2.
  EXPECT_EQ(ok("list_sessions")[0]["lastIngestedExchangeIndex"], 1);

  // Deleting the session takes its log rows with it; the concept stays.
  EXPECT_EQ(ok("delete_session", {{"sessionId", id}}), nullptr);
  EXPECT_TRUE(column("SELECT source_id FROM data_sources WHERE source_type = 'ConversationLog'").empty());
  EXPECT_TRUE(column("SELECT source_id FROM conversation_log_sources").empty());
  EXPECT_EQ(column("SELECT concept_id FROM concepts"), std::vector<std::string>{"spaced-practice"});
}

// A note the user attaches is read whole through the note loader; anything
// that is not a live note gives nothing, and a note whose file went missing
// fails the lookup.
TEST_F(DialogueCommands, MentionedNotesAreLiveNoteBackedSourcesOnly) {
  // The command returns the source id of the new note, which is what the repository looks notes up
  // by.
  const std::string note = ok("save_journal_entry", {{"draft", {{"text", "line one\nline two"}, {"title", "Plans"}}}});
  const auto layout = workspace::WorkspaceLayout::create(workspace()).value();
  const lib::FilesystemMentionedSourceRepository repository(layout, *database_);
  const auto found = repository.find_by_source_id(note).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source_type, "JournalEntry");
  EXPECT_EQ(found->title, "Plans");
  // The path is relative to the workspace, which is why the test joins it to the workspace root
  // before removing the file.
  EXPECT_TRUE(found->file_path.starts_with("notes/")) << found->file_path;
  EXPECT_NE(found->body.find("line two"), std::string::npos);

  // An unknown id is an empty result, not an error, so a stale mention need not fail the query
  // that contains it.
  EXPECT_FALSE(repository.find_by_source_id("not-a-source").value());
  {
    // The block ends the use of this connection before the repository reads the rows. They are
    // inserted by hand to give sources that are live but are not notes.
    auto connection = database_->connection().value();
    ASSERT_TRUE(connection->execute_batch(
        "INSERT INTO data_sources (source_id, source_type, content_hash, char_count, is_directory, created_at, "
        "updated_at) VALUES ('log', 'ConversationLog', 'h', 1, 0, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00'), ('watched', 'WatchedFile', 'h', 1, 0, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00')"));
  }
  EXPECT_FALSE(repository.find_by_source_id("log").value());
  EXPECT_FALSE(repository.find_by_source_id("watched").value());

  // The row stays live while its file is gone. That is reported as an error, because an empty
  // result would look as if the note had never existed.
  std::filesystem::remove(workspace() / found->file_path);
  auto missing = repository.find_by_source_id(note);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("is missing"), std::string::npos) << missing.error().message();
  {
    auto connection = database_->connection().value();
    ASSERT_TRUE(
        connection->execute("UPDATE data_sources SET deleted_at = '2024-01-01T00:00:00+00:00' WHERE "
                            "source_id = ?1",
                            note));
  }
  // The file is still missing, yet the result is now empty and not an error: a deleted row is
  // ruled out before its file is looked for.
  EXPECT_FALSE(repository.find_by_source_id(note).value());
}

}  // namespace
}  // namespace qv::test
