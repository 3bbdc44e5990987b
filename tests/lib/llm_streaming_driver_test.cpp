#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_claude_messages_server.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

constexpr int kDaemonUnavailable = kKeyringDaemonUnavailable;

// What one run of the driver executable answered: the replies by call id, the
// messages of the channel and its diagnostic output.
struct DriverRun {
  bool skipped = false;
  std::string skip_reason;
  int code = -1;
  std::vector<json> answers = std::vector<json>(4);
  std::vector<json> channel;
  std::string errors;
};

// Saves the settings (with a key) into a private keyring, probes the provider
// of the mode and streams an answer, with the driver's environment pointing
// one model API at a loopback server.
DriverRun save_probe_and_stream(const json& settings, const std::string& mode, const std::string& address_variable,
                                const std::string& address) {
  DriverRun run;
  TempDir work;
  const auto home = work / "home";
  const auto runtime = work / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  json saved = settings;
  saved["dataRoot"] = (home / "Documents" / "quorvellin").string();
  const std::vector<json> input = {
      {{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", saved}}}},
      {{"id", 2}, {"cmd", "probe_llm_provider_status"}, {"args", {{"llmMode", mode}}}},
      {{"id", 3}, {"cmd", "llm_streaming_foundation"}, {"args", {{"prompt", " hello "}, {"onEvent", {{"$channel", "c1"}}}}}},
  };
  std::string text;
  for (const auto& line : input) text += line.dump() + "\n";
  write_file(work / "input.jsonl", text);

  const std::string script =
      "printf 'throwaway' | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit " +
      std::to_string(kDaemonUnavailable) + "; exec " + shell_quote(QV_DRIVER_EXECUTABLE) + " < " +
      shell_quote((work / "input.jsonl").string()) + " > " + shell_quote((work / "output.jsonl").string()) + " 2> " +
      shell_quote((work / "error.txt").string());
  const std::string command = "env -u XDG_DOCUMENTS_DIR -u XDG_CONFIG_HOME HOME=" + shell_quote(home.string()) +
                              " XDG_DATA_HOME=" + shell_quote((work / "data").string()) +
                              " XDG_RUNTIME_DIR=" + shell_quote(runtime.string()) + " " + address_variable + "=" +
                              shell_quote(address) + " timeout 120 dbus-run-session -- sh -c " + shell_quote(script) +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (run.code == kDaemonUnavailable) {
    run.skipped = true;
    run.skip_reason = "could not start gnome-keyring in a private D-Bus session";
    return run;
  }
  run.errors = read_file(work / "error.txt");
  std::istringstream output(read_file(work / "output.jsonl"));
  for (std::string line; std::getline(output, line);) {
    auto parsed = json::parse(line);
    if (parsed.contains("channel")) {
      run.channel.push_back(parsed["message"]);
    } else if (parsed.contains("id") && parsed["id"].is_number_integer()) {
      run.answers.at(parsed["id"].get<int>()) = parsed;
    }
  }
  return run;
}

json settings_for(const std::string& mode) {
  return {{"llmMode", mode},         {"locale", "en"},          {"coreBudgetTokens", 4000},
          {"actrDecay", 0.5},        {"retrievalWeight", 0.6},  {"storageWeight", 0.3},
          {"dreamSchedule", "0 3 * * *"}, {"incrementalIngestThreshold", 10}};
}

bool keyring_tools_missing() { return !on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"); }

// The whole road of a streamed answer, black-box: the driver executable saves
// the Claude API settings with a key into a private keyring, probes the
// provider and streams an answer from the loopback Messages endpoint it was
// pointed at through its environment.
TEST(LlmStreamingThroughTheDriver, SavedKeyProbeAndStreamedAnswerAgainstTheLoopbackEndpoint) {
  if (keyring_tools_missing()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  FakeClaudeMessagesServer fake;
  fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":", "\"hello back\"}"}));
  auto settings = settings_for("direct-api");
  settings["claudeApiKey"] = "sk-driver-key";
  const auto run = save_probe_and_stream(settings, "direct-api", "QV_CLAUDE_API_BASE_URL", fake.base_url());
  if (run.skipped) GTEST_SKIP() << run.skip_reason;
  ASSERT_EQ(run.code, 0) << run.errors;
  const auto& answers = run.answers;
  const auto& channel = run.channel;
  const auto& errors = run.errors;
  ASSERT_EQ(answers[1]["ok"], true) << answers[1].dump() << errors;
  EXPECT_EQ(answers[2]["result"]["state"], "ready") << answers[2].dump();
  EXPECT_EQ(answers[2]["result"]["provider"], "direct-api");
  ASSERT_EQ(answers[3]["ok"], true) << answers[3].dump() << errors;
  EXPECT_EQ(answers[3]["result"], nullptr);

  ASSERT_EQ(channel.size(), 4u) << json(channel).dump();
  EXPECT_EQ(channel[0], json::parse(R"({"event":"started","data":{"provider":"claudeApi","task":"respond"}})"));
  EXPECT_EQ(channel[1]["data"]["text"], "{\"answerText\":");
  EXPECT_EQ(channel[3], json::parse(R"({"event":"finished","data":{"finish_reason":"completed",
                                        "usage":{"inputTokens":12,"outputTokens":40,"totalTokens":52}}})"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-driver-key");
  // Neither the key nor the prompt reaches the diagnostic output.
  EXPECT_EQ(errors.find("sk-driver-key"), std::string::npos);
  EXPECT_EQ(errors.find("hello back"), std::string::npos);
  EXPECT_EQ(errors.find("Task: answer"), std::string::npos);
}

// The same road for the OpenAI Responses API, whose answer arrives whole: the
// window sees started, the answer text of the one JSON delta, and finished.
TEST(LlmStreamingThroughTheDriver, OpenAiKeyProbeAndAnswerAgainstTheLoopbackResponsesEndpoint) {
  if (keyring_tools_missing()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  FakeOpenAiResponsesServer fake;
  fake.reply_json(200, FakeOpenAiResponsesServer::text_answer(
                           R"({"answerText":"hello back","referencedConceptIds":[],"requestedTools":[]})",
                           FakeOpenAiResponsesServer::Usage{12, 40, 52}));
  auto settings = settings_for("openai-api");
  settings["openaiApiKey"] = "sk-openai-driver-key";
  const auto run = save_probe_and_stream(settings, "openai-api", "QV_OPENAI_API_BASE_URL", fake.base_url());
  if (run.skipped) GTEST_SKIP() << run.skip_reason;
  ASSERT_EQ(run.code, 0) << run.errors;
  ASSERT_EQ(run.answers[1]["ok"], true) << run.answers[1].dump() << run.errors;
  EXPECT_EQ(run.answers[2]["result"]["state"], "ready") << run.answers[2].dump();
  EXPECT_EQ(run.answers[2]["result"]["provider"], "openai-api");
  ASSERT_EQ(run.answers[3]["ok"], true) << run.answers[3].dump() << run.errors;

  ASSERT_EQ(run.channel.size(), 3u) << json(run.channel).dump();
  EXPECT_EQ(run.channel[0], json::parse(R"({"event":"started","data":{"provider":"openAiApi","task":"respond"}})"));
  EXPECT_EQ(run.channel[1]["data"]["text"], "hello back");
  EXPECT_EQ(run.channel[2], json::parse(R"({"event":"finished","data":{"finish_reason":"completed",
                                            "usage":{"inputTokens":12,"outputTokens":40,"totalTokens":52}}})"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-driver-key");
  // The trimmed prompt is the query of the answer's input JSON.
  const auto prompt = requests[0].json()["input"][0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(prompt.find("\"query\": \"hello\""), std::string::npos) << prompt;
  EXPECT_EQ(run.errors.find("sk-openai-driver-key"), std::string::npos);
  EXPECT_EQ(run.errors.find("hello back"), std::string::npos);
  EXPECT_NE(run.errors.find("[openai-api] execute_structured start call_id="), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace qv::test
