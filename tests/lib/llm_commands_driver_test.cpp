#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/application/provider_registry.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

TEST(LlmCommandsThroughTheDispatcher, ModelOptionsAnswerForEveryModeAndRefuseAnUnknownOne) {
  TempDir home;
  auto driver = started_driver(home.path());
  // Both "openai-api" and "open-ai-api" are accepted as mode names, while "mock" below is refused
  // with a message that names the argument.
  for (const char* mode : {"claude-cli", "direct-api", "codex-cli", "openai-api", "open-ai-api"}) {
    auto reply = driver->call("list_llm_model_options", json{{"llmMode", mode}});
    ASSERT_TRUE(reply.ok) << mode << ": " << reply.error_text();
    EXPECT_TRUE(reply.value.contains("officialModelDocsUrl")) << mode;
  }
  EXPECT_EQ(driver->call("list_llm_model_options", json{{"llmMode", "openai-api"}}).value["provider"], "openai-api");
  auto unknown = driver->call("list_llm_model_options", json{{"llmMode", "mock"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.error_text().find("invalid args `llmMode`"), std::string::npos) << unknown.error_text();
}

TEST(LlmCommandsThroughTheDispatcher, TheStreamingFoundationAnswersThroughTheClaudeCodeTool) {
  TempDir home;
  // A new workspace selects the Claude Code command-line tool, looked up in PATH.
  CliStandIn claude("claude");
  // The tool prints one JSON object per line. The answer text sits in the structured output of the
  // result line and is expected to arrive on channel c1.
  claude.script("run.stdout",
                "{\"type\":\"system\",\"session_id\":\"s1\"}\n"
                "{\"type\":\"result\",\"structured_output\":{\"answerText\":\"Hello\",\"referencedConceptIds\":[],"
                "\"requestedTools\":[]}}\n");
  // getenv returns null for an unset variable, which must not reach the std::string constructor.
  // The copy is needed because setenv may invalidate the pointer.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // PATH is replaced, not extended, so a real tool of the same name on the machine cannot be
  // picked up instead.
  ASSERT_EQ(::setenv("PATH", claude.directory().c_str(), 1), 0);
  auto driver = started_driver(home.path());
  auto reply = driver->call("llm_streaming_foundation", json{{"prompt", "hello"}, {"onEvent", {{"$channel", "c1"}}}});
  ::setenv("PATH", saved_path.c_str(), 1);
  // Asserted only once PATH is restored, since a failing ASSERT leaves the test at once and would
  // pass the changed PATH on to later tests in the process.
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_FALSE(driver->channel_messages("c1").empty());
  EXPECT_NE(json(driver->channel_messages("c1")).dump().find("Hello"), std::string::npos)
      << json(driver->channel_messages("c1")).dump();
  EXPECT_EQ(claude.calls("run"), 1);
}

TEST(LlmCommandsThroughTheDispatcher, TheStatusProbeRunsTheConfiguredCodexTool) {
  TempDir home;
  CliStandIn codex("codex");
  codex.script("version.stdout", "codex-cli 0.42.0\n");
  codex.script("login.stdout", "Not logged in\n");
  // The login check ends with exit code 1, yet the probe itself succeeds: it reports the state
  // "auth-required" with the tool's own line as the detail.
  codex.script("login.exit", "1");
  auto driver = started_driver(home.path());
  // The executable is named in the request, so PATH is left alone here.
  auto reply = driver->call("probe_llm_provider_status",
                            json{{"llmMode", "codex-cli"}, {"codexCliExecutablePath", codex.executable().string()}});
  ASSERT_TRUE(reply.ok) << reply.error_text();
  EXPECT_EQ(reply.value["state"], "auth-required") << reply.value.dump();
  EXPECT_EQ(reply.value["detail"], "Not logged in");
  EXPECT_EQ(codex.calls("version"), 1);
}

TEST(LlmCommandsThroughTheDispatcher, TheStreamingFoundationAnswersAnErrorCodeNotTheProvidersText) {
  TempDir home;
  // One empty directory serves as both PATH and HOME, so the tool can be found neither through the
  // search path nor under the home directory.
  TempDir empty;
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_EQ(::setenv("PATH", empty.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", empty.path().c_str(), 1), 0);
  auto driver = started_driver(home.path());
  auto reply = driver->call("llm_streaming_foundation", json{{"prompt", "hello"}, {"onEvent", {{"$channel", "c1"}}}});
  ::setenv("PATH", saved_path.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.error_text(), "provider.unavailable");
  // A failed call sends nothing on the channel, so the error reply is the only signal the caller
  // gets.
  EXPECT_TRUE(driver->channel_messages("c1").empty());
}

TEST(LlmCommandsThroughTheDispatcher, TheDriverPointsEachModelApiAtTheAddressOfItsEnvironment) {
  // Read before either variable is set, to serve as the baseline for the endpoint a case leaves
  // alone.
  const auto configured = llm::LlmApiEndpoints::configured();
  struct Case {
    const char* variable;
    std::string claude;
    std::string openai;
  };
  // Each case overrides one variable and expects the other endpoint to keep its configured value,
  // so swapped variables would fail both cases.
  const std::vector<Case> cases = {
      {"QV_CLAUDE_API_BASE_URL", "http://127.0.0.1:9", configured.openai_api_base_url},
      {"QV_OPENAI_API_BASE_URL", configured.claude_api_base_url, "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ASSERT_EQ(::setenv(c.variable, "http://127.0.0.1:9", 1), 0);
    auto driver = started_driver(home.path());
    ::unsetenv(c.variable);
    // The variable is already unset at this point, so the address found here was taken while the
    // driver was starting.
    auto endpoints = driver->shell().state().try_get<llm::LlmApiEndpoints>();
    ASSERT_TRUE(endpoints) << c.variable;
    EXPECT_EQ(endpoints->claude_api_base_url, c.claude) << c.variable;
    EXPECT_EQ(endpoints->openai_api_base_url, c.openai) << c.variable;
  }

  // With both variables unset again, a new driver must come up with the configured addresses,
  // which shows that no override outlives the driver it was set for.
  TempDir other_home;
  auto plain = started_driver(other_home.path());
  EXPECT_EQ(plain->shell().state().try_get<llm::LlmApiEndpoints>()->claude_api_base_url,
            configured.claude_api_base_url);
  EXPECT_EQ(plain->shell().state().try_get<llm::LlmApiEndpoints>()->openai_api_base_url,
            configured.openai_api_base_url);
}

}  // namespace
}  // namespace qv::test
