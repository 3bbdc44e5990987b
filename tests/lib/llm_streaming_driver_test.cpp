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
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

constexpr int kDaemonUnavailable = kKeyringDaemonUnavailable;

// The whole road of a streamed answer, black-box: the driver executable saves
// the Claude API settings with a key into a private keyring, probes the
// provider and streams an answer from the loopback Messages endpoint it was
// pointed at through its environment.
TEST(LlmStreamingThroughTheDriver, SavedKeyProbeAndStreamedAnswerAgainstTheLoopbackEndpoint) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  FakeClaudeMessagesServer fake;
  fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":", "\"hello back\"}"}));

  TempDir work;
  const auto home = work / "home";
  const auto runtime = work / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const auto root = (home / "Documents" / "quorvellin").string();
  const json settings = {{"llmMode", "direct-api"},
                         {"locale", "en"},
                         {"claudeApiKey", "sk-driver-key"},
                         {"coreBudgetTokens", 4000},
                         {"actrDecay", 0.5},
                         {"retrievalWeight", 0.6},
                         {"storageWeight", 0.3},
                         {"dreamSchedule", "0 3 * * *"},
                         {"dataRoot", root},
                         {"incrementalIngestThreshold", 10}};
  const std::vector<json> input = {
      {{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", settings}}}},
      {{"id", 2}, {"cmd", "probe_llm_provider_status"}, {"args", {{"llmMode", "direct-api"}}}},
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
                              " XDG_RUNTIME_DIR=" + shell_quote(runtime.string()) +
                              " QV_CLAUDE_API_BASE_URL=" + shell_quote(fake.base_url()) +
                              " timeout 120 dbus-run-session -- sh -c " + shell_quote(script) + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kDaemonUnavailable) GTEST_SKIP() << "could not start gnome-keyring in a private D-Bus session";
  ASSERT_EQ(code, 0) << read_file(work / "error.txt");

  std::vector<json> answers(4);
  std::vector<json> channel;
  std::istringstream output(read_file(work / "output.jsonl"));
  for (std::string line; std::getline(output, line);) {
    auto parsed = json::parse(line);
    if (parsed.contains("channel")) {
      channel.push_back(parsed["message"]);
    } else if (parsed.contains("id") && parsed["id"].is_number_integer()) {
      answers.at(parsed["id"].get<int>()) = parsed;
    }
  }
  const auto errors = read_file(work / "error.txt");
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

}  // namespace
}  // namespace qv::test
