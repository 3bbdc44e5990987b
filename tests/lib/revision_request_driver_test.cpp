/*
 * Runs the real driver executable as a child process and follows revision requests from creation
 * to an applied page. Commands go in as JSON and a fake OpenAI server supplies queued answers,
 * while the tests read the outcome from replies, the wiki page, the SQLite file and the driver's
 * error output. The first test keeps one session open and polls each thread, because runs finish
 * after the command that started them has answered. The second writes half-finished rows between
 * two separate driver runs and checks what start-up does with them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver_session.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// The page before a revision. It lacks the words "timed to forgetting", so finding them in the
// saved file later proves that kRevised was written.
constexpr const char* kBody = "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\n";
constexpr const char* kRevised =
    "## Definition\nReview at growing intervals, timed to forgetting.\n\n## Evidence\n\n## History\n";

// A page and its row, as extraction would have left them.
void add_concept(const std::filesystem::path& root) {
  // Opens the same database file the driver uses, and saves both halves of the concept: the
  // markdown page and the metadata row derived from it. The ASSERT lines leave this helper on
  // failure, not the calling test.
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  const workspace::MarkdownConceptWikiRepository wiki(root);
  const knowledge::SqliteConceptMetadataRepository metadata(database);
  const auto page =
      knowledge::StoredConceptWiki::try_new_with_level(
          shared::ConceptId::try_new("spaced-repetition").value(), "Spaced Repetition", knowledge::ConceptLevel::Idea,
          std::nullopt, "Medium", {}, kBody, shared::Timestamp::parse_rfc3339("2025-01-01T00:00:00Z").value(),
          shared::Timestamp::parse_rfc3339("2025-01-02T00:00:00Z").value())
          .value();
  ASSERT_TRUE(wiki.save(page).has_value());
  ASSERT_TRUE(metadata.save(page.to_metadata_record()).has_value());
}

// Returns the first column of the rows in the order the query yields them, so callers expecting
// several rows must add ORDER BY. A failed open, prepare or step throws through value() and fails
// the test.
std::vector<std::string> column(const std::filesystem::path& root, const char* sql) {
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  auto connection = database.connection().value();
  auto statement = connection->prepare(sql).value();
  std::vector<std::string> out;
  while (statement.step().value()) out.push_back(statement.column_text(0));
  return out;
}

// The model's answer as the OpenAI adapter reads it: the revision payload is the answer text.
std::string model_answer(const json& payload) {
  // The payload is dumped to a string before it goes into answerText, so the answer is JSON
  // carried inside JSON and has to be parsed twice.
  return json{
      {"answerText", payload.dump()}, {"referencedConceptIds", json::array()}, {"requestedTools", json::array()}}
      .dump();
}

// The summary reads "Timed the reviews to forgetting", which does not contain "timed to
// forgetting". A copy of the summary in the page therefore could not satisfy the search for the
// revised body.
const json kProposal = {{"kind", "ready_to_apply"},
                        {"applied_summary", "Timed the reviews to forgetting"},
                        {"rationale_summary", "The user asked for it"},
                        {"updated_body", kRevised},
                        {"proposed_by", "user"}};

class RevisionRequestsThroughTheDriver : public ::testing::Test {
 protected:
  // Increments before use, so ids start at 1 and no two commands share one. The test's direct
  // answer_to call draws from the same counter.
  json call(const std::string& command, const json& args) { return session_->call(++id_, command, args); }

  // Reads the thread until it reaches the status; its last reading.
  json wait_for_status(std::int64_t thread_id, const std::string& status) {
    // A steady clock keeps the 60 second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json thread;
    while (std::chrono::steady_clock::now() < deadline) {
      thread = call("fetch_revision_request_thread", {{"threadId", thread_id}});
      if (thread["ok"] == true && thread["result"]["status"] == status) return thread["result"];
      // The 50 ms pause between readings is handed to the driver as a command. It carries no id
      // and is sent without reading an answer.
      session_->send({{"cmd", "$sleep"}, {"args", {{"ms", 50}}}});
    }
    // A timeout marks the test failed but does not stop it. The caller then gets the last whole
    // reply, with its "ok" wrapper, instead of the inner result.
    ADD_FAILURE() << "thread " << thread_id << " never became " << status << ": " << thread.dump();
    return thread;
  }

  // Without the key the field is left out altogether, not sent empty. The two saves in the test
  // differ in nothing else.
  json settings(bool with_key) const {
    json out = {{"locale", "en"},
                {"coreBudgetTokens", 4000},
                {"actrDecay", 0.5},
                {"retrievalWeight", 0.6},
                {"storageWeight", 0.3},
                {"dreamSchedule", "0 3 * * *"},
                {"dataRoot", root().string()},
                {"incrementalIngestThreshold", 10},
                {"llmMode", "openai-api"}};
    if (with_key) out["openaiApiKey"] = "sk-revision-key";
    return out;
  }
  std::filesystem::path root() const { return sandbox_.home() / "Documents" / "quorvellin"; }

  // Members are destroyed in reverse order, so the session goes first, while the home directory
  // and the server it talks to still exist. Keep session_ below both.
  FakeOpenAiResponsesServer openai_;
  DriverHome sandbox_;
  std::unique_ptr<DriverSession> session_;
  int id_ = 0;
};

// A missing key fails the first run and leaves the thread retryable; once the
// key is saved a retry applies the proposal; a question waits for the reply,
// whose run applies the next proposal.
TEST_F(RevisionRequestsThroughTheDriver, EveryThreadMovesOnByARetryOrAReply) {
  const auto& work = sandbox_.work();
  // Error output is redirected to a file so the test can search the driver's log at the end. Both
  // paths are quoted because a shell runs the command.
  const std::string executable =
      shell_quote(QV_DRIVER_EXECUTABLE) + " 2> " + shell_quote((work / "error.txt").string());
  session_ = std::make_unique<DriverSession>(
      sandbox_.command(executable, {{"QV_OPENAI_API_BASE_URL", openai_.base_url()}}, 180));
  // The first command uses answer_to, whose result can be checked for being there, so a driver
  // that did not start shows its error log here.
  const auto saved = session_->answer_to(++id_, "save_settings", {{"settings", settings(false)}});
  ASSERT_TRUE(saved.has_value()) << read_file(work / "error.txt");
  ASSERT_EQ((*saved)["ok"], true) << saved->dump();
  // The driver is already running, so it must pick up a page and a row written from another
  // process.
  add_concept(root());

  const auto created =
      call("create_revision_request", {{"conceptId", "spaced-repetition"}, {"body", "Time the reviews."}});
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::int64_t first = created["result"];
  const auto failed = wait_for_status(first, "failed");
  EXPECT_EQ(failed["retryable"], true);
  // The thread keeps why it stopped, for the panel to tell the user.
  EXPECT_EQ(failed["failureCode"], "auth.provider.missing_credentials") << failed.dump();
  // Zero requests show that the run stopped on the absent key before contacting the server.
  EXPECT_EQ(openai_.request_count(), 0u);

  ASSERT_EQ(call("save_settings", {{"settings", settings(true)}})["ok"], true);
  // The answer is queued before the retry, because the run it starts may ask for it at once.
  openai_.reply_text(model_answer(kProposal));
  EXPECT_EQ(call("retry_revision_request_thread", {{"threadId", first}})["result"], true);
  const auto applied = wait_for_status(first, "applied");
  EXPECT_EQ(applied["appliedOutcome"]["appliedSummary"], "Timed the reviews to forgetting");
  EXPECT_EQ(applied["retryable"], false);
  // A successful retry clears the failure code along with the retryable flag.
  EXPECT_EQ(applied["failureCode"], nullptr);
  EXPECT_NE(read_file(root() / "wiki" / "spaced-repetition.md").find("timed to forgetting"), std::string::npos);
  // Two entries for two runs: the failed run logged nothing of its own, and the retry did not
  // record the request a second time.
  EXPECT_EQ(column(root(), "SELECT event_type FROM reference_logs ORDER BY id"),
            (std::vector<std::string>{"RevisionRequested", "RevisionApplied"}));

  openai_.reply_text(model_answer({{"kind", "needs_user_reply"}, {"question", "Which interval should come first?"}}));
  const auto second_created =
      call("create_revision_request", {{"conceptId", "spaced-repetition"}, {"body", "Add the first interval."}});
  const std::int64_t second = second_created["result"];
  const auto asked = wait_for_status(second, "awaiting_user");
  EXPECT_EQ(asked["latestMessagePreview"], "Which interval should come first?");
  // One message is the user's request and the other is the model's question.
  EXPECT_EQ(asked["messages"].size(), 2u);
  json second_proposal = kProposal;
  // The model keeps the page it was shown, History line of the first revision included.
  const std::string page_now = call("fetch_concept", {{"conceptId", "spaced-repetition"}})["result"]["body"];
  // The proposal replaces the whole body, so it is built from the current page. Starting from
  // kBody would drop what the first revision added.
  second_proposal["updated_body"] = page_now + "\nFirst review after one day.\n";
  openai_.reply_text(model_answer(second_proposal));
  EXPECT_EQ(call("reply_revision_request", {{"threadId", second}, {"body", "One day."}})["result"], nullptr);
  wait_for_status(second, "applied");
  EXPECT_NE(read_file(root() / "wiki" / "spaced-repetition.md").find("First review after one day."), std::string::npos);

  const auto list = call("list_revision_request_threads", {{"conceptId", "spaced-repetition"}});
  ASSERT_EQ(list["result"].size(), 2u);
  // The newer thread is listed first.
  EXPECT_EQ(list["result"][0]["threadId"], second);
  // The session is finished before the log is read for the checks below, so output written up to
  // the exit is included.
  EXPECT_EQ(session_->finish(), 0) << read_file(work / "error.txt");
  const auto errors = read_file(work / "error.txt");
  EXPECT_NE(errors.find("revision request processor failed for thread " + std::to_string(first) + ": "),
            std::string::npos);
  EXPECT_EQ(errors.find("sk-revision-key"), std::string::npos);
  // The run without a key sent nothing, so request 0 belongs to the retry and must carry the key
  // saved just before it.
  EXPECT_EQ(openai_.requests().at(0).header("authorization"), "Bearer sk-revision-key");
}

// A run that ended while applying, and one that ended before the model
// answered: the next start returns the claim, fails the orphan, says so, and
// both threads can be retried.
TEST(RevisionRequestStartUp, RecoversInterruptedThreadsAndLeavesThemRetryable) {
  TempDir work;
  const auto home = work / "home";
  std::filesystem::create_directories(home);
  // Each call is a separate process on the same home, so state passes from one run to the next
  // through files alone.
  const auto run = [&](const std::vector<std::string>& input) {
    return run_driver_once(work.path(), input,
                           clean_environment(home) + redirected_driver(QV_DRIVER_EXECUTABLE, work.path()));
  };
  ASSERT_EQ(run({}).exit_status, 0);
  const auto root = home / "Documents" / "quorvellin";
  add_concept(root);
  {
    // The block closes this connection before the driver starts again.
    auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
    auto connection = database.connection().value();
    // Both threads wait for the model, but thread 1 also has handoff 7 in "applying", while thread
    // 2 has none. Threads and handoffs refer to each other, so thread 1 gets its
    // pending_handoff_id last, once row 7 exists.
    ASSERT_TRUE(connection
                    ->execute_batch(
                        "INSERT INTO revision_request_threads (id, concept_id, status, created_at, updated_at) VALUES "
                        "(1, 'spaced-repetition', 'awaiting_llm', '2025-03-01T10:00:00+00:00', "
                        "'2025-03-01T10:00:00+00:00'), (2, 'spaced-repetition', 'awaiting_llm', "
                        "'2025-03-01T10:00:00+00:00', '2025-03-01T10:00:00+00:00');"
                        "INSERT INTO revision_request_messages (thread_id, author_role, body, created_at) VALUES "
                        "(1, 'user', 'Sharpen it.', '2025-03-01T10:00:00+00:00'), "
                        "(2, 'user', 'Sharpen it too.', '2025-03-01T10:00:00+00:00');"
                        "INSERT INTO revision_request_handoffs (id, thread_id, concept_id, applied_summary, "
                        "rationale_summary, updated_body, proposed_by, status, created_at) VALUES (7, 1, "
                        "'spaced-repetition', 'a', 'b', 'c', 'user', 'applying', '2025-03-01T10:00:00+00:00');"
                        "UPDATE revision_request_threads SET pending_handoff_id = 7 WHERE id = 1;")
                    .has_value());
  }
  const auto started =
      run({R"({"id": 1, "cmd": "list_revision_request_threads", "args": {"conceptId": "spaced-repetition"}})"});
  ASSERT_EQ(started.exit_status, 0) << started.error_output;
  // Each count is 1, not 2: thread 1 is reported as a returned claim and is not also counted as
  // interrupted.
  EXPECT_NE(started.error_output.find("recovered 1 stale revision request apply claim(s) during startup"),
            std::string::npos);
  EXPECT_NE(started.error_output.find("marked 1 interrupted revision request thread(s) failed during startup"),
            std::string::npos);
  const auto threads = started.answer(1)["result"];
  ASSERT_EQ(threads.size(), 2u);
  for (const auto& thread : threads) EXPECT_EQ(thread["retryable"], true) << thread.dump();
  EXPECT_EQ(column(root, "SELECT status FROM revision_request_handoffs"), std::vector<std::string>{"pending"});
  // Thread 1 keeps "awaiting_llm" because its proposal is pending again; thread 2 has nothing to
  // apply and becomes "failed". The loop above shows both can be retried despite the different
  // statuses.
  EXPECT_EQ(column(root, "SELECT status FROM revision_request_threads ORDER BY id"),
            (std::vector<std::string>{"awaiting_llm", "failed"}));
}

}  // namespace
}  // namespace qv::test
