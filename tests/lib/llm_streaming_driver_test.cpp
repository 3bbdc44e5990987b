#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_standin.hpp"
#include "support/driver/driver_process.hpp"
#include "support/driver_session.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/process_state.hpp"
#include "support/shell_command.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// Saves the settings (with a key) into a private keyring, probes the provider
// of the mode and streams an answer, with the driver's environment pointing
// one model API at a loopback server.
DriverRun save_probe_and_stream(const json& settings, const std::string& mode, const std::string& address_variable,
                                const std::string& address) {
  const KeyringDriverHome sandbox;
  const auto& work = sandbox.work();
  json saved = settings;
  saved["dataRoot"] = (sandbox.home() / "Documents" / "quorvellin").string();
  const std::vector<json> input = {
      {{"id", 1}, {"cmd", "save_settings"}, {"args", {{"settings", saved}}}},
      {{"id", 2}, {"cmd", "probe_llm_provider_status"}, {"args", {{"llmMode", mode}}}},
      {{"id", 3},
       {"cmd", "llm_streaming_foundation"},
       {"args", {{"prompt", " hello "}, {"onEvent", {{"$channel", "c1"}}}}}},
  };
  std::vector<std::string> lines;
  for (const auto& line : input) lines.push_back(line.dump());
  const std::string driver = redirected_driver(QV_DRIVER_EXECUTABLE, work.path());
  return run_driver_once(work.path(), lines,
                         sandbox.command(driver, {{address_variable, address}}, 120) + " >/dev/null 2>&1");
}

// The settings were saved, the probe found the provider of the mode ready and
// the streamed call succeeded.
void expect_saved_probed_and_streamed(const DriverRun& run, const std::string& mode) {
  ASSERT_EQ(run.answer(1)["ok"], true) << run.answer(1).dump() << run.error_output;
  EXPECT_EQ(run.answer(2)["result"]["state"], "ready") << run.answer(2).dump();
  EXPECT_EQ(run.answer(2)["result"]["provider"], mode);
  ASSERT_EQ(run.answer(3)["ok"], true) << run.answer(3).dump() << run.error_output;
}

json settings_for(const std::string& mode) {
  return {{"llmMode", mode},
          {"locale", "en"},
          {"coreBudgetTokens", 4000},
          {"actrDecay", 0.5},
          {"retrievalWeight", 0.6},
          {"storageWeight", 0.3},
          {"dreamSchedule", "0 3 * * *"},
          {"incrementalIngestThreshold", 10}};
}

// The whole road of a streamed answer, black-box: the driver executable saves
// the Claude API settings with a key into a private keyring, probes the
// provider and streams an answer from the loopback Messages endpoint it was
// pointed at through its environment.
TEST(LlmStreamingThroughTheDriver, SavedKeyProbeAndStreamedAnswerAgainstTheLoopbackEndpoint) {
  if (!keyring_session_tools_installed()) QV_SKIP_UNAVAILABLE() << kKeyringToolsMissing;
  FakeClaudeMessagesServer fake;
  fake.reply_stream(FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":", "\"hello back\"}"}));
  auto settings = settings_for("direct-api");
  settings["claudeApiKey"] = "sk-driver-key";
  const auto run = save_probe_and_stream(settings, "direct-api", "QV_CLAUDE_API_BASE_URL", fake.base_url());
  if (run.exit_status == kKeyringDaemonUnavailable) QV_SKIP_UNAVAILABLE() << kKeyringSessionUnavailable;
  ASSERT_EQ(run.exit_status, 0) << run.error_output;
  ASSERT_NO_FATAL_FAILURE(expect_saved_probed_and_streamed(run, "direct-api"));
  EXPECT_EQ(run.answer(3)["result"], nullptr);

  const auto channel = run.channel_messages("c1");
  const auto& errors = run.error_output;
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
  if (!keyring_session_tools_installed()) QV_SKIP_UNAVAILABLE() << kKeyringToolsMissing;
  FakeOpenAiResponsesServer fake;
  fake.reply_json(200, FakeOpenAiResponsesServer::text_answer(
                           R"({"answerText":"hello back","referencedConceptIds":[],"requestedTools":[]})",
                           FakeOpenAiResponsesServer::Usage{12, 40, 52}));
  auto settings = settings_for("openai-api");
  settings["openaiApiKey"] = "sk-openai-driver-key";
  const auto run = save_probe_and_stream(settings, "openai-api", "QV_OPENAI_API_BASE_URL", fake.base_url());
  if (run.exit_status == kKeyringDaemonUnavailable) QV_SKIP_UNAVAILABLE() << kKeyringSessionUnavailable;
  ASSERT_EQ(run.exit_status, 0) << run.error_output;
  ASSERT_NO_FATAL_FAILURE(expect_saved_probed_and_streamed(run, "openai-api"));

  const auto channel = run.channel_messages("c1");
  ASSERT_EQ(channel.size(), 3u) << json(channel).dump();
  EXPECT_EQ(channel[0], json::parse(R"({"event":"started","data":{"provider":"openAiApi","task":"respond"}})"));
  EXPECT_EQ(channel[1]["data"]["text"], "hello back");
  EXPECT_EQ(channel[2], json::parse(R"({"event":"finished","data":{"finish_reason":"completed",
                                            "usage":{"inputTokens":12,"outputTokens":40,"totalTokens":52}}})"));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-driver-key");
  // The trimmed prompt is the query of the answer's input JSON.
  const auto prompt = requests[0].json()["input"][0]["content"][0]["text"].get<std::string>();
  EXPECT_NE(prompt.find("\"query\": \"hello\""), std::string::npos) << prompt;
  EXPECT_EQ(run.error_output.find("sk-openai-driver-key"), std::string::npos);
  EXPECT_EQ(run.error_output.find("hello back"), std::string::npos);
  EXPECT_NE(run.error_output.find("[openai-api] execute_structured start call_id="), std::string::npos)
      << run.error_output;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Waits for the condition, checked every 20 ms, for at most the given time.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll interval
  }
  return true;
}

// A Claude Code run still going when the program is killed ends with it, and
// so does a command the tool itself started (the tools run commands of their
// own): nothing of the run is left behind under another parent.
TEST(LlmStreamingThroughTheDriver, AModelToolRunAndWhatItStartedEndWhenTheProgramIsKilled) {
  if (!keyring_session_tools_installed()) QV_SKIP_UNAVAILABLE() << kKeyringToolsMissing;
  const KeyringDriverHome sandbox;
  CliStandIn claude("claude");
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  claude.script("run.sh", "sleep 600 &\necho $! > \"$dir/helper.pid\"\necho $$ > \"$dir/tool.pid\"\nwait\n");
  write_file(sandbox.home() / "Documents" / "quorvellin" / ".system" / "config.yaml",
             "version: 1\nprovider: claude-cli\nllm:\n  claude_code_cli_executable_path: \"" +
                 claude.executable().string() + "\"\n");
  const std::string executable =
      shell_quote(QV_DRIVER_EXECUTABLE) + " 2> " + shell_quote((sandbox.work() / "error.txt").string());
  DriverSession driver(sandbox.command(executable, {}, 180));
  driver.send({{"id", 1},
               {"cmd", "llm_streaming_foundation"},
               {"args", {{"prompt", "hello"}, {"onEvent", {{"$channel", "c1"}}}}}});
  const auto helper_file = claude.directory() / "helper.pid";
  const auto tool_file = claude.directory() / "tool.pid";
  if (!eventually([&] { return pid_in(helper_file) > 0 && pid_in(tool_file) > 0; }, std::chrono::seconds(60))) {
    ASSERT_NE(driver.finish(), 0) << read_file(sandbox.work() / "error.txt");
    QV_SKIP_UNAVAILABLE() << kKeyringSessionUnavailable;
  }
  const pid_t tool = pid_in(tool_file);
  const pid_t helper = pid_in(helper_file);
  // The program: the topmost of the tool's ancestors that runs the driver.
  const auto driver_program = std::filesystem::canonical(QV_DRIVER_EXECUTABLE);
  pid_t program = -1;
  for (pid_t up = parent_of(tool); up > 1; up = parent_of(up)) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(up) + "/exe", error) == driver_program) program = up;
  }
  ASSERT_GT(program, 1) << "the tool runs below the program";
  ASSERT_EQ(::kill(program, SIGKILL), 0);

  const bool tool_ended = eventually([&] { return process_has_ended(tool); }, std::chrono::seconds(20));
  const bool helper_ended = eventually([&] { return process_has_ended(helper); }, std::chrono::seconds(20));
  if (!tool_ended) ::kill(tool, SIGKILL);
  if (!helper_ended) ::kill(helper, SIGKILL);
  EXPECT_TRUE(tool_ended) << "the tool outlived the program";
  EXPECT_TRUE(helper_ended) << "a command the tool started outlived the program";
  driver.finish();
}

}  // namespace
}  // namespace qv::test
