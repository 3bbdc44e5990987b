#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/infrastructure/app_database.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver_session.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/loopback_http_server.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> column(const shared::AppDatabase& database, const char* sql) {
  auto connection = database.connection().value();
  auto statement = connection->prepare(sql).value();
  std::vector<std::string> out;
  while (statement.step().value()) out.push_back(statement.column_text(0));
  return out;
}

json settings_choosing_the_claude_api(const fs::path& root, std::optional<std::string> key) {
  json settings = {{"locale", "en"},
                   {"coreBudgetTokens", 4000},
                   {"actrDecay", 0.5},
                   {"retrievalWeight", 0.6},
                   {"storageWeight", 0.3},
                   {"dreamSchedule", "0 3 * * *"},
                   {"dataRoot", root.string()},
                   {"incrementalIngestThreshold", 10},
                   {"llmMode", "direct-api"}};
  if (key) settings["claudeApiKey"] = *key;
  return settings;
}

std::string extraction_answer() {
  return json{{"concepts",
               {{{"conceptId", "page-capture"},
                 {"name", "Page Capture"},
                 {"level", "Idea"},
                 {"definition", "Keeping a web page as a note with a summary of what it says."},
                 {"contextDescription", "The snapshot summarises an article."},
                 {"citations", {{{"sourceId", "note"}, {"quote", "a short summary"}}}},
                 {"tags", {"web"}},
                 {"surprise", "low"}}}},
              {"updatedConcepts", json::array()},
              {"links", json::array()},
              {"resolvedAnnotationIds", json::array()}}
      .dump();
}

// A page is previewed without a key (its own text, and why) and with the
// Claude endpoint's summary, then saved twice under two titles: one source,
// its note moved, its row updated and an extraction started by each save.
TEST(WebCaptureThroughTheDriver, PreviewWithAndWithoutAProviderThenSaveTwice) {
  LoopbackHttpServer pages;
  pages.server().Get("/article", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        "<html><head><title>The  Article</title></head><body><h1>Heading</h1>"
        "<p>First paragraph.</p><script>ignored()</script><p>Second &amp; last.</p></body></html>",
        "text/html; charset=utf-8");
  });
  pages.start();
  const std::string url = pages.url("/article");
  FakeClaudeMessagesServer claude;
  claude.reply_json(200,
                    FakeClaudeMessagesServer::text_answer(R"({"summary":"A short summary.","title":"Model Title"})"));
  claude.reply_json(200, FakeClaudeMessagesServer::text_answer(extraction_answer()));

  const DriverHome sandbox;
  const auto& work = sandbox.work();
  const auto root = sandbox.home() / "Documents" / "quorvellin";
  const std::string executable =
      shell_quote(QV_DRIVER_EXECUTABLE) + " 2> " + shell_quote((work / "error.txt").string());
  DriverSession driver(sandbox.command(executable, {{"QV_CLAUDE_API_BASE_URL", claude.base_url()}}, 180));

  const auto keyless =
      driver.answer_to(1, "save_settings", {{"settings", settings_choosing_the_claude_api(root, std::nullopt)}});
  ASSERT_TRUE(keyless.has_value()) << read_file(work / "error.txt");
  ASSERT_EQ((*keyless)["ok"], true) << keyless->dump();

  const auto raw = driver.call(2, "fetch_url_snapshot_preview", {{"url", "  " + url + " "}});
  ASSERT_EQ(raw["ok"], true) << raw.dump() << read_file(work / "error.txt");
  EXPECT_EQ(raw["result"]["url"], url);
  EXPECT_EQ(raw["result"]["title"], "The Article");
  EXPECT_EQ(raw["result"]["summary"], "Heading\nFirst paragraph.\nSecond & last.");
  EXPECT_EQ(raw["result"]["summarySource"], "raw_text");
  EXPECT_EQ(raw["result"]["fallbackReason"], "auth.claude.missing_credentials");
  EXPECT_TRUE(raw["result"]["fetchedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(claude.request_count(), 0u);

  const auto keyed =
      driver.call(3, "save_settings", {{"settings", settings_choosing_the_claude_api(root, "sk-web-key")}});
  ASSERT_EQ(keyed["ok"], true) << keyed.dump();
  const auto summarized = driver.call(4, "fetch_url_snapshot_preview", {{"url", url}});
  ASSERT_EQ(summarized["ok"], true) << summarized.dump() << read_file(work / "error.txt");
  const json& preview = summarized["result"];
  EXPECT_EQ(preview["title"], "Model Title");
  EXPECT_EQ(preview["summary"], "A short summary.");
  EXPECT_EQ(preview["summarySource"], "summary");
  EXPECT_FALSE(preview.contains("fallbackReason")) << preview.dump();
  ASSERT_EQ(claude.request_count(), 1u);
  EXPECT_NE(claude.requests().at(0).body.find("Second & last."), std::string::npos);

  const auto refused = driver.call(5, "fetch_url_snapshot_preview", {{"url", "file:///etc/hostname"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "network.web_page_failed");
  const auto outside =
      driver.call(6, "save_url_snapshot",
                  {{"request", {{"url", ""}, {"title", ""}, {"summary", ""}, {"targetFolderPath", "other"}}}});
  EXPECT_EQ(outside["error"], "validation.request.invalid");

  const json request = {
      {"url", url}, {"title", "Model Title"}, {"summary", "A short summary."}, {"targetFolderPath", "notes/Web/"}};
  const auto saved = driver.call(7, "save_url_snapshot", {{"request", request}});
  ASSERT_EQ(saved["ok"], true) << saved.dump() << read_file(work / "error.txt");
  const std::string id = saved["result"];
  driver.send(
      {{"cmd", "$await_event"},
       {"args", {{"event", "source_scoped_concept_extraction"}, {"where", {{"status", "completed"}}}, {"count", 1}}}});
  auto renamed = request;
  renamed["title"] = "Renamed: Article?";
  const auto again = driver.call(8, "save_url_snapshot", {{"request", renamed}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["result"], id);
  driver.send({{"cmd", "$await_event"}, {"args", {{"event", "pipeline_job_status"}, {"count", 4}}}});
  ASSERT_EQ(driver.finish(), 0) << read_file(work / "error.txt");

  // Each save started one extraction that the interface hears of as a save's.
  const auto jobs = driver.events("pipeline_job_status");
  ASSERT_EQ(jobs.size(), 4u) << read_file(work / "error.txt");
  EXPECT_EQ(jobs[0]["status"], "started");
  EXPECT_EQ(jobs[1]["status"], "completed");
  EXPECT_EQ(jobs[2]["status"], "started");
  for (const auto& job : jobs) EXPECT_EQ(job["trigger"], "save") << job.dump();
  const auto outcomes = driver.events("source_scoped_concept_extraction");
  ASSERT_GE(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1]["processed_source_ids"], json::array({id}));

  EXPECT_FALSE(fs::exists(root / "notes" / "Web" / "Model Title.md"));
  const std::string note = read_file(root / "notes" / "Web" / "Renamed Article.md");
  EXPECT_NE(note.find("type: 'web_snapshot'"), std::string::npos) << note;
  EXPECT_NE(note.find("# Renamed: Article?\n\n[Renamed: Article?](" + url + ")\n\nA short summary.\n"),
            std::string::npos)
      << note;
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  EXPECT_EQ(column(database,
                   "SELECT source_id || '|' || source_type || '|' || file_path || '|' || title || '|' || url "
                   "FROM data_sources WHERE deleted_at IS NULL"),
            std::vector<std::string>{id + "|WebSnapshot|notes/Web/Renamed Article.md|Renamed: Article?|" + url});
  EXPECT_TRUE(fs::is_regular_file(root / "wiki" / "page-capture.md"));
  EXPECT_EQ(claude.requests().at(0).header("x-api-key"), "sk-web-key");
  EXPECT_EQ(read_file(work / "error.txt").find("sk-web-key"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
