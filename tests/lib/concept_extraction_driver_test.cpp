/*
 * Runs the driver executable once per provider, imports notes into a temporary home and checks
 * what concept extraction leaves behind: events, wiki pages, database rows and requests to the
 * provider. ProviderStandIns plays the model side. Its answers are scripted and its addresses
 * handed over before the driver starts, and its settings are saved before the first import,
 * because an import itself starts an extraction. From then on the test sends one command at a time
 * and waits for each worker, so that the runs and the scripted answers stay paired. Events and
 * rows are examined after the driver has finished.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/infrastructure/app_database.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver_session.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qv::test {
namespace {

using nlohmann::json;

// Builds an answer holding a single concept and returns it as text, since the providers wrap it
// differently. The extra brace level around the concept and around the citation is what makes each
// a one-element array of objects; with one level fewer it would become a plain object. The cited
// source is the literal "note", not the id that the import returns.
std::string extraction_answer(const std::string& concept_id, const std::string& name, const std::string& level,
                              const json& links) {
  return json{{"concepts",
               {{{"conceptId", concept_id},
                 {"name", name},
                 {"level", level},
                 {"definition", "A definition of " + name + " that is long enough to stand alone."},
                 {"contextDescription", "The imported note explains " + name + "."},
                 {"citations", {{{"sourceId", "note"}, {"quote", "as the note says"}}}},
                 {"tags", {"study"}},
                 {"surprise", "medium"}}}},
              {"updatedConcepts", json::array()},
              {"links", links},
              {"resolvedAnnotationIds", json::array()}}
      .dump();
}

// Collects the first column of each row as text, in the order the query gives; a query without
// rows yields an empty vector. Callers that compare several rows therefore need an ORDER BY.
std::vector<std::string> column(const shared::AppDatabase& database, const char* sql) {
  auto connection = database.connection().value();
  auto statement = connection->prepare(sql).value();
  std::vector<std::string> out;
  while (statement.step().value()) out.push_back(statement.column_text(0));
  return out;
}

// The order matters: provider_name uses the numeric value of an enumerator as an index into its
// table of names.
enum class Provider { ClaudeApi, OpenAiApi, ClaudeCode, Codex };

// Every provider the extraction can run through, each answering from its own
// stand-in: a loopback fake of the vendor's endpoint with the key kept by the
// driver, or a stand-in command-line tool named in the settings that answers
// in that tool's own envelope.
class ProviderStandIns {
 public:
  // Both tools are scripted as installed and logged in whichever provider is chosen, so the choice
  // rests on the saved settings alone.
  explicit ProviderStandIns(Provider provider) : provider_(provider) {
    claude_.script("version.stdout", "2.1.0 (Claude Code)\n");
    claude_.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
    codex_.script("version.stdout", "codex-cli 0.42.0\n");
    codex_.script("login.stdout", "Logged in using ChatGPT\n");
  }

  // The n-th extraction (from 1) answers with this text.
  void answer(int n, const std::string& text) {
    // Only the command-line branches use n. The two HTTP branches ignore it, so answers have to be
    // given in ascending order of n for all providers to behave alike.
    switch (provider_) {
      case Provider::ClaudeApi:
        claude_api_.reply_json(200, FakeClaudeMessagesServer::text_answer(text));
        break;
      case Provider::OpenAiApi:
        openai_api_.reply_text(text);
        break;
      case Provider::ClaudeCode:
        // The text is parsed again so that structured_output holds a JSON object rather than a
        // string containing JSON.
        claude_.script("run." + std::to_string(n) + ".stdout",
                       json{{"type", "result"}, {"is_error", false}, {"structured_output", json::parse(text)}}.dump());
        break;
      case Provider::Codex:
        // The answer is scripted apart from the standard output, which gets a line of plain
        // chatter that is not JSON. An adapter that took its result from that output would fail
        // here.
        codex_.script("run." + std::to_string(n) + ".answer", text);
        codex_.script("run." + std::to_string(n) + ".stdout", "thinking about the note\n");
        break;
    }
  }

  // The settings that choose this provider, with its key or its executable.
  void choose(json& settings) const {
    // Adds keys to the caller's settings and leaves the others as they are. Just the chosen
    // provider's key or path is set, so a run cannot succeed by way of another provider's
    // credentials.
    switch (provider_) {
      case Provider::ClaudeApi:
        settings["llmMode"] = "direct-api";
        settings["claudeApiKey"] = key();
        break;
      case Provider::OpenAiApi:
        settings["llmMode"] = "openai-api";
        settings["openaiApiKey"] = key();
        break;
      case Provider::ClaudeCode:
        settings["llmMode"] = "claude-cli";
        settings["claudeCodeCliExecutablePath"] = claude_.executable().string();
        break;
      case Provider::Codex:
        settings["llmMode"] = "codex-cli";
        settings["codexCliExecutablePath"] = codex_.executable().string();
        break;
    }
  }

  // Both addresses are passed for every provider, so even a request sent to the wrong vendor ends
  // at a local fake, where it is missing from the chosen provider's count.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"QV_CLAUDE_API_BASE_URL", claude_api_.base_url()}, {"QV_OPENAI_API_BASE_URL", openai_api_.base_url()}};
  }

  // How many extraction requests reached the provider.
  std::size_t requests() const {
    // For the tools only "run" calls count; the version and login queries are scripted under other
    // names and stay out of the number.
    switch (provider_) {
      case Provider::ClaudeApi:
        return claude_api_.requests().size();
      case Provider::OpenAiApi:
        return openai_api_.requests().size();
      case Provider::ClaudeCode:
        return static_cast<std::size_t>(claude_.calls("run"));
      case Provider::Codex:
        return static_cast<std::size_t>(codex_.calls("run"));
    }
    // Reached only if provider_ holds none of the enumerators; it gives the function a result on
    // that path too.
    return 0;
  }

  // The key went to the vendor with the first request; the tools hold their own logins.
  void expect_key_sent() const {
    // at(0) throws when nothing was received, so the caller first asserts the number of requests.
    // One vendor expects the bare key in its own header, the other a bearer token.
    if (provider_ == Provider::ClaudeApi) {
      EXPECT_EQ(claude_api_.requests().at(0).header("x-api-key"), key());
    }
    if (provider_ == Provider::OpenAiApi) {
      EXPECT_EQ(openai_api_.requests().at(0).header("authorization"), "Bearer " + key());
    }
  }

  // Static, so that the test can also search the driver's error output for the same text.
  static std::string key() { return "sk-extract-key"; }

 private:
  Provider provider_;
  FakeClaudeMessagesServer claude_api_;
  FakeOpenAiResponsesServer openai_api_;
  CliStandIn claude_{"claude"};
  CliStandIn codex_{"codex"};
};

std::string provider_name(const testing::TestParamInfo<Provider>& info) {
  // Must list the names in the order of the enumerators: Codex has the value 3 and so picks the
  // fourth entry.
  constexpr const char* kNames[] = {"ClaudeApi", "OpenAiApi", "ClaudeCode", "Codex"};
  return kNames[static_cast<int>(info.param)];
}

class ConceptExtractionThroughTheDriver : public testing::TestWithParam<Provider> {};

// Two imported notes become wiki pages and rows through the chosen provider's
// adapter, the workers report in order, the sources end processed and the
// concepts scored; a second request within the cooldown is skipped.
TEST_P(ConceptExtractionThroughTheDriver, ImportedNotesBecomeConceptsAndASecondTriggerIsCooledDown) {
  // Declared before the driver session, so the fakes are destroyed after it and outlive the
  // process that talks to them.
  ProviderStandIns provider(GetParam());
  provider.answer(1, extraction_answer("spaced-practice", "Spaced Practice", "Idea", json::array()));
  // The link points at the concept from the first answer. That concept exists by then, because the
  // second note is imported only after the first extraction has completed.
  provider.answer(2, extraction_answer("memory-palace", "Memory Palace", "Theme",
                                       json::array({{{"fromConceptId", "memory-palace"},
                                                     {"toConceptId", "spaced-practice"},
                                                     {"reason", "both help recall"}}})));

  const DriverHome sandbox;
  const auto& work = sandbox.work();
  const auto home = sandbox.home();
  // The notes lie outside the workspace root, so they can enter it only through import_file.
  write_file(home / "source" / "spacing.md", "# Spacing\nPractice spread over days.\n");
  write_file(home / "source" / "palace.md", "# Palace\nWalk an imagined route.\n");
  const auto root = home / "Documents" / "quorvellin";

  // Standard error goes to a file, which keeps it apart from the JSON lines and lets failure
  // messages and the final key check read it.
  const std::string executable =
      shell_quote(QV_DRIVER_EXECUTABLE) + " 2> " + shell_quote((work / "error.txt").string());
  DriverSession driver(sandbox.command(executable, provider.environment(), 180));

  json settings = {{"locale", "en"},
                   {"coreBudgetTokens", 4000},
                   {"actrDecay", 0.5},
                   {"retrievalWeight", 0.6},
                   {"storageWeight", 0.3},
                   {"dreamSchedule", "0 3 * * *"},
                   {"dataRoot", root.string()},
                   {"incrementalIngestThreshold", 10}};
  // Has to happen before the settings are sent: the first import already extracts with whatever
  // provider is saved.
  provider.choose(settings);
  const auto answer = driver.answer_to(1, "save_settings", {{"settings", settings}});
  ASSERT_TRUE(answer.has_value()) << read_file(work / "error.txt");
  const json& saved = *answer;
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump() << read_file(work / "error.txt");

  const auto first = driver.call(2, "import_file", {{"path", (home / "source" / "spacing.md").string()}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string first_id = first["result"];
  // The driver answers nothing to "$await_event" unless it times out, so the
  // next command's answer marks the end of the wait.
  driver.send(
      {{"cmd", "$await_event"},
       {"args", {{"event", "source_scoped_concept_extraction"}, {"where", {{"status", "completed"}}}, {"count", 1}}}});
  // This import is handled only after the first extraction has completed. Without the wait the two
  // runs could overlap, and answer 1 could go to the wrong note.
  const auto second = driver.call(3, "import_file", {{"path", (home / "source" / "palace.md").string()}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  const std::string second_id = second["result"];
  // The count is a total since the start, not since the last wait: 2 means the completions of both
  // the first and the second run.
  driver.send(
      {{"cmd", "$await_event"},
       {"args", {{"event", "source_scoped_concept_extraction"}, {"where", {{"status", "completed"}}}, {"count", 2}}}});

  // The first note changes and is imported again: its post-save extraction and
  // an explicit request both come within the cooldown of the first extraction.
  write_file(home / "source" / "spacing.md", "# Spacing\nPractice spread over weeks.\n");
  const auto again = driver.call(4, "import_file", {{"path", (home / "source" / "spacing.md").string()}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  // Importing the same path with new content updates the existing source instead of adding
  // another, so the id stays the same.
  EXPECT_EQ(again["result"], first_id);
  driver.send(
      {{"cmd", "$await_event"},
       {"args", {{"event", "source_scoped_concept_extraction"}, {"where", {{"status", "completed"}}}, {"count", 3}}}});
  // The id is sent with a space on either side, and the answer must name it without them: the
  // command trims before it looks the source up.
  const auto triggered = driver.call(5, "trigger_source_scoped_concept_extraction",
                                     {{"request", {{"sourceId", " " + first_id + " "}, {"trigger", "explicit"}}}});
  ASSERT_EQ(triggered["ok"], true) << triggered.dump();
  EXPECT_EQ(triggered["result"], json({{"enqueuedSourceIds", {first_id}}}));
  driver.send(
      {{"cmd", "$await_event"},
       {"args", {{"event", "source_scoped_concept_extraction"}, {"where", {{"status", "completed"}}}, {"count", 4}}}});
  // Two spaces trim to nothing, so the request is refused. No worker starts, which is why the
  // totals below still count four runs.
  const auto blank = driver.call(6, "trigger_source_scoped_concept_extraction",
                                 {{"request", {{"sourceId", "  "}, {"trigger", "idle"}}}});
  EXPECT_EQ(blank["error"], "validation.source_id.empty");
  // The driver has to end before its lines are gathered and its database is opened, so that both
  // are complete.
  ASSERT_EQ(driver.finish(), 0) << read_file(work / "error.txt");

  // The events of each worker arrive in order: the pipeline job, then the source's own.
  std::vector<std::string> order;
  for (const auto& line : driver.lines()) {
    // Lines without an event are answers to commands and have no place in the order.
    if (!line.contains("event")) continue;
    const auto& payload = line["payload"];
    if (line["event"] == "pipeline_job_status") order.push_back("job:" + payload["status"].get<std::string>());
    if (line["event"] == "source_scoped_concept_extraction")
      order.push_back("source:" + payload["status"].get<std::string>());
  }
  // A run that skips its source because of the cooldown still reports all four steps, so the same
  // sequence holds for each of the four runs: three imports and one explicit request, 16 entries
  // in all.
  const std::vector<std::string> one_run{"job:started", "source:started", "job:completed", "source:completed"};
  std::vector<std::string> expected;
  for (int run = 0; run < 4; ++run) expected.insert(expected.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(order, expected) << read_file(work / "error.txt");

  const auto outcomes = driver.events("source_scoped_concept_extraction");
  // Four runs with a started and a completed event each. Counting runs from 0, run k completes at
  // index 2k + 1, so the indexes 1, 3, 5 and 7 below are the completions.
  ASSERT_EQ(outcomes.size(), 8u) << read_file(work / "error.txt");
  EXPECT_EQ(outcomes[1],
            json::parse(R"({"status":"completed","source_id":")" + first_id + R"(","processed_source_ids":[")" +
                        first_id + R"("],"cooldown_skipped_source_ids":[]})"));
  EXPECT_EQ(outcomes[3]["processed_source_ids"], json::array({second_id}));
  const auto cooled =
      json::parse(R"({"status":"completed","source_id":")" + first_id +
                  R"(","processed_source_ids":[],"cooldown_skipped_source_ids":[")" + first_id + R"("]})");
  // Index 5 belongs to the repeated import and index 7 to the explicit request; both must list the
  // source as skipped and none as processed.
  EXPECT_EQ(outcomes[5], cooled);
  EXPECT_EQ(outcomes[7], cooled);
  const auto jobs = driver.events("pipeline_job_status");
  EXPECT_EQ(jobs[0]["trigger"], "import");
  // Index 6 is the start of the fourth run. The request said "explicit", and the pipeline job
  // reports that as "manual".
  EXPECT_EQ(jobs[6]["trigger"], "manual");

  EXPECT_TRUE(std::filesystem::is_regular_file(root / "wiki" / "spaced-practice.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "wiki" / "memory-palace.md"));
  // The page cites the id given in the model's answer, "note", together with its quote.
  EXPECT_NE(read_file(root / "wiki" / "spaced-practice.md").find("- [note] as the note says"), std::string::npos);
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  EXPECT_EQ(column(database, "SELECT concept_id FROM concepts WHERE deleted_at IS NULL ORDER BY concept_id"),
            (std::vector<std::string>{"memory-palace", "spaced-practice"}));
  // The row id joins both concept ids with the relation type. The answer gave no type, so
  // "related_to" comes from the program.
  EXPECT_EQ(column(database, "SELECT id FROM concept_relationships"),
            std::vector<std::string>{"memory-palace--related_to--spaced-practice"});
  // The second note is processed; the changed first note waits for the end of its cooldown.
  EXPECT_EQ(column(database,
                   "SELECT source_id FROM data_sources WHERE last_processed_hash IS NULL OR "
                   "last_processed_hash <> content_hash"),
            std::vector<std::string>{first_id});
  // Both sources carry a processing time, although the first one's hash is out of date: it was
  // processed once, before its text changed.
  EXPECT_EQ(
      column(database, "SELECT source_id FROM data_sources WHERE last_processed_at IS NOT NULL ORDER BY source_id")
          .size(),
      2u);
  // Mentioned twice and linked once: the scores moved.
  EXPECT_EQ(
      column(database, "SELECT concept_id || ':' || event_type FROM reference_logs ORDER BY id"),
      (std::vector<std::string>{"spaced-practice:Mentioned", "memory-palace:Mentioned", "spaced-practice:Linked"}));
  for (const auto& importance : column(database, "SELECT cached_importance FROM concept_scores")) {
    EXPECT_GT(std::stod(importance), 0.0);
  }
  // Four runs but two requests: the cooled-down runs never reach the provider. This is an ASSERT
  // because the next check reads the first request.
  ASSERT_EQ(provider.requests(), 2u) << read_file(work / "error.txt");
  provider.expect_key_sent();
  EXPECT_EQ(read_file(work / "error.txt").find(ProviderStandIns::key()), std::string::npos);
}

// The name function makes the cases end in the provider's name, such as "/Codex", instead of a
// bare index.
INSTANTIATE_TEST_SUITE_P(EachProvider, ConceptExtractionThroughTheDriver,
                         testing::Values(Provider::ClaudeApi, Provider::OpenAiApi, Provider::ClaudeCode,
                                         Provider::Codex),
                         provider_name);

}  // namespace
}  // namespace qv::test
