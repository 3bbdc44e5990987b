#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/domain/timestamp.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver_session.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// Views are dated relative to now because the recency rule moves with the clock; a fixed date
// would drift out of the window.
std::string days_ago(int days) {
  return (shared::Timestamp::now() - std::chrono::hours(24 * days)).to_string();
}

// The session stays null until the test body creates it, so call() and evaluate() may be used only
// after that.
class ResurfacingThroughTheDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_.script("version.stdout", "2.1.0 (Claude Code)\n");
    claude_.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  }

  json call(const std::string& command, const json& args) { return session_->call(++id_, command, args); }
  json evaluate(const std::string& text, const std::string& kind = "current_block") {
    return call("evaluate_resurface",
                {{"context", {{"sourceId", "note-1"}, {"contextText", text}, {"contextKind", kind}}}});
  }

  // Only the claude-cli mode gets an executable path; any other mode is saved with neither a path
  // nor a key.
  json settings(const std::string& mode) const {
    json out = {{"locale", "en"},
                {"coreBudgetTokens", 4000},
                {"actrDecay", 0.5},
                {"retrievalWeight", 0.6},
                {"storageWeight", 0.3},
                {"dreamSchedule", "0 3 * * *"},
                {"dataRoot", root().string()},
                {"incrementalIngestThreshold", 10},
                {"llmMode", mode}};
    if (mode == "claude-cli") out["claudeCodeCliExecutablePath"] = claude_.executable().string();
    return out;
  }
  std::filesystem::path root() const { return sandbox_.home() / "Documents" / "quorvellin"; }

  // Opens the database afresh for each batch, beside the running driver. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void execute(const std::string& sql) {
    auto database = shared::AppDatabase::initialize(root() / ".system" / "quorvellin.db").value();
    auto connection = database.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql)) << sql;
  }
  // Adds the concept and its score row but no reference log, so a new concept counts as never
  // viewed. Ids and names go straight into SQL literals and must hold no single quote.
  void add_concept(const std::string& id, const std::string& name) {
    execute("INSERT INTO concepts (concept_id, name, level, tags, surprise, created_at, updated_at) VALUES ('" + id +
            "', '" + name +
            "', 'Idea', '[\"study\"]', 'Medium', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
            "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, is_core, "
            "token_count, updated_at) VALUES ('" +
            id +
            "', 0.5, 0.1, '2026-01-01T00:00:00Z', 0, 3, "
            "'2026-01-01T00:00:00Z');");
  }
  void add_view(const std::string& id, int days) {
    execute("INSERT INTO reference_logs (concept_id, event_type, retrieval_weight, referenced_at) VALUES ('" + id +
            "', 'Viewed', 1.0, '" + days_ago(days) + "');");
  }

  // Every row resurfacing reads, so that a write shows.
  std::string rows() {
    // The fixed ordering makes two dumps comparable as plain strings. Relationships are only
    // counted, so a changed relationship row would not show, but an added or removed one would.
    auto database = shared::AppDatabase::initialize(root() / ".system" / "quorvellin.db").value();
    auto connection = database.connection().value();
    std::string out;
    for (const char* sql : {"SELECT concept_id || name || updated_at FROM concepts ORDER BY concept_id",
                            "SELECT concept_id || storage_strength || cached_importance || cached_at || is_core || "
                            "updated_at FROM concept_scores ORDER BY concept_id",
                            "SELECT id || concept_id || event_type || referenced_at FROM reference_logs ORDER BY id",
                            "SELECT COUNT(*) FROM concept_relationships"}) {
      auto statement = connection->prepare(sql).value();
      while (statement.step().value()) out += statement.column_text(0) + "\n";
    }
    return out;
  }

  // A null unavailableReason sets "nothing to offer" apart from a provider that could not answer.
  static void expect_nothing_offered(const json& answer) {
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["candidates"], json::array());
    EXPECT_EQ(answer["result"]["metadata"],
              (json{{"llmCalled", false}, {"metadataPackTrimmed", false}, {"unavailableReason", nullptr}}));
  }

  CliStandIn claude_{"claude"};
  DriverHome sandbox_;
  std::unique_ptr<DriverSession> session_;
  int id_ = 0;
};

// One session walks the command's answers: nothing to offer, everything seen
// lately, a provider that answers (filtered against the pack), a missing key,
// and arguments it refuses; no row changes on the way.
TEST_F(ResurfacingThroughTheDriver, AnswersFromThePackAndNeverWrites) {
  const auto& work = sandbox_.work();
  // The driver's error output goes to a file, which the assertions print when the session fails.
  const std::string executable =
      shell_quote(QV_DRIVER_EXECUTABLE) + " 2> " + shell_quote((work / "error.txt").string());
  session_ = std::make_unique<DriverSession>(sandbox_.command(executable, {}, 180));
  const auto saved = session_->answer_to(++id_, "save_settings", {{"settings", settings("claude-cli")}});
  ASSERT_TRUE(saved.has_value()) << read_file(work / "error.txt");
  ASSERT_EQ((*saved)["ok"], true) << saved->dump();

  // No concept exists yet, so the answer is empty without a provider run.
  expect_nothing_offered(evaluate("A passage about reviewing notes."));
  add_concept("seen-yesterday", "Seen Yesterday");
  add_concept("seen-lately", "Seen Lately");
  // Views one and five days old both fall within the six days that keep a concept out of the pack.
  add_view("seen-yesterday", 1);
  add_view("seen-lately", 5);
  expect_nothing_offered(evaluate("A passage about reviewing notes."));
  EXPECT_EQ(claude_.calls("run"), 0) << "nothing to choose from asks no provider";

  // Both new concepts qualify for the pack: spaced-repetition has no view at all, and
  // active-recall was last viewed 40 days ago.
  add_concept("spaced-repetition", "Spaced Repetition");
  add_concept("active-recall", "Active Recall");
  add_view("active-recall", 40);
  // Only the first candidate survives: its confidence of 1.4 is cut to 1.0 and its reason is
  // trimmed. seen-lately exists but is not in the pack, spaced-repetition is in the pack but 0.1
  // is too low, and invented matches no concept.
  const json candidates = {
      {{"conceptId", "active-recall"}, {"reason", "  Testing yourself is the passage's point. "}, {"confidence", 1.4}},
      {{"conceptId", "seen-lately"}, {"reason", "seen this week, not in the pack"}, {"confidence", 0.9}},
      {{"conceptId", "spaced-repetition"}, {"reason", "too unsure"}, {"confidence", 0.1}},
      {{"conceptId", "invented"}, {"reason", "not a concept"}, {"confidence", 0.9}},
  };
  // The candidates travel as JSON text inside a code fence, itself a string in the structured
  // output, so the reader has to unwrap both layers.
  claude_.script("run.stdout", json{{"type", "result"},
                                    {"is_error", false},
                                    {"structured_output",
                                     {{"answerText", "```json\n" + json{{"candidates", candidates}}.dump() + "\n```"},
                                      {"referencedConceptIds", json::array()},
                                      {"requestedTools", json::array()}}}}
                                   .dump());
  // Taken after the last insert, so any later difference would come from the commands.
  const auto before = rows();
  const auto chosen = evaluate("  Reviewing notes by testing yourself.  ", "selection");
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["result"]["candidates"],
            json::parse(R"([{"conceptId":"active-recall","name":"Active Recall","level":"Idea","description":"",
                            "reason":"Testing yourself is the passage's point.","confidence":1.0,"tags":["study"]}])"));
  EXPECT_EQ(chosen["result"]["metadata"],
            (json{{"llmCalled", true}, {"metadataPackTrimmed", false}, {"unavailableReason", nullptr}}));
  ASSERT_EQ(claude_.calls("run"), 1);
  // Input and arguments are joined, so the checks hold whichever way the prompt is passed.
  const auto prompt = claude_.recorded("run", 1, "stdin") + json(claude_.args("run", 1)).dump();
  EXPECT_NE(prompt.find("Task: Manual Recall relevance selection."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("spaced-repetition"), std::string::npos);
  EXPECT_EQ(prompt.find("seen-lately"), std::string::npos) << "a concept viewed within six days is not offered";

  // The second run answers in prose without JSON, which must end in a reason code and no
  // candidates, with llmCalled still true.
  claude_.script("run.2.stdout", json{{"type", "result"},
                                      {"is_error", false},
                                      {"structured_output",
                                       {{"answerText", "I would pick active-recall."},
                                        {"referencedConceptIds", json::array()},
                                        {"requestedTools", json::array()}}}}
                                     .dump());
  const auto unreadable = evaluate("Reviewing notes by testing yourself.");
  EXPECT_EQ(unreadable["result"]["candidates"], json::array());
  EXPECT_EQ(unreadable["result"]["metadata"]["unavailableReason"], "llm_invalid_response");
  EXPECT_EQ(unreadable["result"]["metadata"]["llmCalled"], true);

  // Text of nothing but whitespace is refused as a request, not answered with an empty list.
  const auto blank = evaluate(" \n\t ");
  EXPECT_EQ(blank["ok"], false);
  EXPECT_EQ(blank["error"], "validation.request.invalid");
  // A 10 MB selection went into the prompt whole.
  for (const std::string& passage : {std::string(10 * 1000 * 1000, 'p'), std::string(16 * 1024 + 1, 'p')}) {
    // The shorter passage is 16385 bytes, one more than 16 * 1024, so its refusal pins the upper
    // edge of the limit.
    const auto oversized = evaluate(passage, "selection");
    EXPECT_EQ(oversized["ok"], false);
    EXPECT_EQ(oversized["error"], "validation.request.invalid");
  }
  // An unknown kind fails with a message naming the argument, unlike the validation code given for
  // blank or oversized text.
  const auto unknown_kind = evaluate("Reviewing notes by testing yourself.", "paragraph");
  EXPECT_EQ(unknown_kind["ok"], false);
  EXPECT_NE(unknown_kind["error"].get<std::string>().find("invalid args `context`"), std::string::npos)
      << unknown_kind.dump();
  // The two runs are the chosen answer and the unreadable one; the blank, oversized and
  // unknown-kind requests added none.
  EXPECT_EQ(claude_.calls("run"), 2) << "refused arguments reach no provider";

  // The mode changes within the same session. Without a key the command still succeeds, and the
  // missing provider shows only in unavailableReason, with llmCalled false.
  ASSERT_EQ(call("save_settings", {{"settings", settings("openai-api")}})["ok"], true);
  const auto keyless = evaluate("Reviewing notes by testing yourself.");
  ASSERT_EQ(keyless["ok"], true) << keyless.dump();
  EXPECT_EQ(keyless["result"]["candidates"], json::array());
  EXPECT_EQ(keyless["result"]["metadata"],
            (json{{"llmCalled", false}, {"metadataPackTrimmed", false}, {"unavailableReason", "llm_unavailable"}}));

  EXPECT_EQ(rows(), before) << "resurfacing writes nothing";
  EXPECT_EQ(session_->finish(), 0) << read_file(work / "error.txt");
}

}  // namespace
}  // namespace qv::test
