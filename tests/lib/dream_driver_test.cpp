#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/infrastructure/app_database.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/driver/headless_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

std::string extraction_answer(const std::string& concept_id, const std::string& name) {
  const json concepts = {{{"conceptId", concept_id},
                          {"name", name},
                          {"level", "Idea"},
                          {"definition", "A definition of " + name + " that is long enough to stand alone."},
                          {"contextDescription", "The note explains " + name + "."},
                          {"citations", {{{"sourceId", "note"}, {"quote", "as the note says"}}}},
                          {"tags", {"study"}},
                          {"surprise", "medium"}}};
  const json answer = {{"concepts", concepts},
                       {"updatedConcepts", json::array()},
                       {"links", json::array()},
                       {"resolvedAnnotationIds", json::array()}};
  return json{{"type", "result"}, {"is_error", false}, {"structured_output", answer}}.dump();
}

std::vector<std::string> column(const std::filesystem::path& root, const char* sql) {
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  auto connection = database.connection().value();
  auto statement = connection->prepare(sql).value();
  std::vector<std::string> out;
  while (statement.step().value()) out.push_back(statement.column_text(0));
  return out;
}

// Reads "dream_status" until the condition holds; its last answer.
template <class Condition>
json wait_for_status(HeadlessDriver& driver, Condition condition) {
  json status;
  const bool reached = wait_until(
      [&] {
        const auto reply = driver.call("dream_status");
        EXPECT_TRUE(reply.ok) << reply.error_text();
        status = reply.value;
        return condition(status);
      },
      std::chrono::seconds(120));
  if (!reached) ADD_FAILURE() << "dream status never reached the expected state: " << status.dump();
  return status;
}

// The workspace's settings select the stand-in tool, signed in, with a dream every night at 03:00.
void use_claude_stand_in(const CliStandIn& claude, const std::filesystem::path& root) {
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  write_file(root / ".system" / "config.yaml",
             "version: 1\nprovider: claude-cli\nllm:\n  claude_code_cli_executable_path: \"" +
                 claude.executable().string() + "\"\ndream:\n  schedule: \"0 3 * * *\"\n");
}

// Starts the program once (which records the first attempt state) and moves
// the last attempt two days back, so the next start has a night to catch up.
void miss_a_night(const std::filesystem::path& home) {
  {
    auto first = driver_for_home(home);
    ASSERT_TRUE(first->start());
  }
  auto database =
      shared::AppDatabase::initialize(home / "Documents" / "quorvellin" / ".system" / "quorvellin.db").value();
  auto connection = database.connection().value();
  ASSERT_TRUE(connection
                  ->execute_batch("UPDATE dream_scheduled_attempt_state SET "
                                  "last_attempted_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-2 days'), "
                                  "last_result_kind = 'succeeded', last_error_message = NULL")
                  .has_value());
}

// The last attempt lies before a 03:00 that passed: the start runs the missed
// night once, through every step, with the stand-in model; the notes left
// pending become wiki pages and the status goes from running to succeeded.
TEST(DreamThroughTheDriver, AMissedNightRunsOnceAtStartAndTurnsPendingNotesIntoPages) {
  TempDir home;
  const auto root = home / "Documents" / "quorvellin";
  CliStandIn claude("claude");
  // The first extraction waits until the test has seen the run in progress.
  claude.script("run.1.sh", "while [ ! -e \"$dir/release\" ]; do sleep 0.02; done\n");
  claude.script("run.1.stdout", extraction_answer("spaced-practice", "Spaced Practice"));
  claude.script("run.2.stdout", extraction_answer("memory-palace", "Memory Palace"));
  // The maintenance pass then asks whether the two new concepts are one (they
  // are not) and for their levels.
  const json not_one = {{"conceptIdA", "memory-palace"},
                        {"conceptIdB", "spaced-practice"},
                        {"isDuplicate", false},
                        {"confidence", 0.1},
                        {"reason", "two methods"}};
  const json levels = {
      {"judgements",
       {{{"conceptId", "spaced-practice"}, {"level", "Idea"}}, {{"conceptId", "memory-palace"}, {"level", "Idea"}}}}};
  claude.script("run.stdout", json{{"type", "result"},
                                   {"is_error", false},
                                   {"structured_output",
                                    {{"answerText", levels.dump()},
                                     {"referencedConceptIds", json::array()},
                                     {"requestedTools", json::array()},
                                     {"judgements", json::array({not_one})}}}}
                                  .dump());
  use_claude_stand_in(claude, root);
  const auto note = [](const char* id, const char* title, const char* body) {
    return std::string("---\ntype: journal_entry\npipeline_policy: inherit\nid: ") + id + "\ntitle: " + title +
           "\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\n" + body;
  };
  write_file(root / "notes" / "spacing.md",
             note("0b7c2a52-8f3e-4a55-9d0c-2f4e1c6a9b10", "Spacing", "Practice spread over days.\n"));
  write_file(root / "notes" / "palace.md",
             note("6f1d3e8a-2b4c-4d5e-8f9a-0b1c2d3e4f50", "Palace", "Walk an imagined route.\n"));
  // A first start registers the notes (pending) and the attempt record.
  ASSERT_NO_FATAL_FAILURE(miss_a_night(home.path()));
  ASSERT_EQ(column(root, "SELECT count(*) FROM data_sources WHERE last_processed_hash IS NULL"),
            std::vector<std::string>{"2"});

  auto driver = driver_for_home(home.path());
  ASSERT_TRUE(driver->start());
  const auto running = wait_for_status(*driver, [](const json& s) { return s["running"] == true; });
  EXPECT_EQ(running["dreamSchedule"], "0 3 * * *");
  write_file(claude.directory() / "release", "");
  const auto done = wait_for_status(*driver, [](const json& s) { return s["running"] == false; });
  ASSERT_EQ(done["lastResult"]["kind"], "succeeded") << done.dump();
  EXPECT_TRUE(done["lastRunAt"].is_string());

  EXPECT_TRUE(std::filesystem::is_regular_file(root / "wiki" / "spaced-practice.md"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "wiki" / "memory-palace.md"));
  EXPECT_EQ(column(root, "SELECT count(*) FROM data_sources WHERE last_processed_hash IS NULL"),
            std::vector<std::string>{"0"});
  // The maintenance pass ran last and logged its two lines.
  const auto log = read_file(root / ".system" / "logs" / "knowledge-maintenance.jsonl");
  EXPECT_NE(log.find("knowledgeMaintenanceFinished"), std::string::npos);
  // One missed night is one run: one start-up catch-up, no second one.
  EXPECT_EQ(column(root, "SELECT last_result_kind FROM dream_scheduled_attempt_state"),
            std::vector<std::string>{"succeeded"});
  EXPECT_GE(claude.calls("run"), 2);
}

// A FIFO in place of the maintenance run log: the dream neither waits for a
// reader nor calls the night a success; the status names the failed step.
TEST(DreamThroughTheDriver, AMaintenanceStepThatFailsMakesTheDreamFail) {
  TempDir home;
  const auto root = home / "Documents" / "quorvellin";
  CliStandIn claude("claude");
  use_claude_stand_in(claude, root);
  ASSERT_NO_FATAL_FAILURE(miss_a_night(home.path()));
  std::filesystem::create_directories(root / ".system" / "logs");
  const auto fifo = root / ".system" / "logs" / "knowledge-maintenance.jsonl";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto driver = driver_for_home(home.path());
  ASSERT_TRUE(driver->start());
  const auto done = wait_for_status(
      *driver, [](const json& s) { return s["running"] == false && s["lastResult"]["kind"] == "failed"; });
  EXPECT_EQ(done["lastResult"]["message"], "infrastructure error: knowledge maintenance failed in observability")
      << done.dump();
  // The status shows the result first and the attempt record is written
  // right after it; the record held the last night's success until then.
  EXPECT_TRUE(wait_until([&] {
    return column(root, "SELECT last_result_kind FROM dream_scheduled_attempt_state") ==
           std::vector<std::string>{"failed"};
  }));
}

TEST(DreamThroughTheDriver, AnInvalidStoredScheduleIsShownAsTheLastFailure) {
  TempDir home;
  write_file(home / "Documents" / "quorvellin" / ".system" / "config.yaml",
             "version: 1\ndream:\n  schedule: \"0 3 * *\"\n");
  auto driver = driver_for_home(home.path());
  ASSERT_TRUE(driver->start());
  const auto status = driver->call("dream_status");
  ASSERT_TRUE(status.ok) << status.error_text();
  EXPECT_EQ(
      status.value,
      json::parse(R"({"running":false,"lastRunAt":null,"lastResult":{"kind":"failed","message":)"
                  R"("invalid persisted dream_schedule `0 3 * *`; Dream fell back to default schedule: )"
                  R"(validation error: dream_schedule must contain 5 fields, got 4"},"dreamSchedule":"0 3 * * *"})"));
}

}  // namespace
}  // namespace qv::test
