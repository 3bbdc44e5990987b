#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "llm/application/provider_registry.hpp"
#include "llm/application/stream_foundation.hpp"
#include "llm/commands/llm_commands.hpp"
#include "llm/infrastructure/claude_code_cli_provider.hpp"
#include "llm/infrastructure/codex_cli_provider.hpp"
#include "llm/llm_test_support.hpp"
#include "support/cli_standin.hpp"
#include "support/fake_claude_messages_server.hpp"
#include "support/fake_openai_responses_server.hpp"
#include "support/settings/in_memory_settings_secret_store.hpp"
#include "support/temp_dir.hpp"

namespace qv::llm {
namespace {

using nlohmann::json;
using settings::InMemorySettingsSecretStore;
using settings::SettingsProvider;
using settings::SettingsSecretKey;

// No model counts as the default model, so both nullopt and "gpt-5.4" keep an allowed effort,
// while "gpt-5.5" loses "high". Effort names are matched exactly: "High" and the unknown "max" are
// dropped silently and do not cause an error.
TEST(ProviderRegistry, SelectsTheOpenAiEffortOnlyForItsDefaultModel) {
  using O = std::optional<std::string>;
  EXPECT_EQ(selected_effort_override(std::nullopt, O("high")), O("high"));
  EXPECT_EQ(selected_effort_override(O("gpt-5.4"), O("none")), O("none"));
  EXPECT_EQ(selected_effort_override(O("gpt-5.5"), O("high")), std::nullopt);
  EXPECT_EQ(selected_effort_override(std::nullopt, O("max")), std::nullopt);
  EXPECT_EQ(selected_effort_override(std::nullopt, O("High")), std::nullopt);
  EXPECT_EQ(selected_effort_override(O("gpt-5.4"), std::nullopt), std::nullopt);
}

// The two tools have different lists: "max" is kept for Claude Code and dropped for Codex, which
// still takes "xhigh". There is no trimming, so " low" with a leading space is treated as unknown.
TEST(ProviderRegistry, CommandLineEffortsAreComparedExactly) {
  using O = std::optional<std::string>;
  EXPECT_EQ(claude_code_cli_effort(O("max")), O("max"));
  EXPECT_EQ(codex_cli_effort(O("max")), std::nullopt);
  EXPECT_EQ(codex_cli_effort(O("xhigh")), O("xhigh"));
  EXPECT_EQ(claude_code_cli_effort(O(" low")), std::nullopt);
  EXPECT_EQ(codex_cli_effort(std::nullopt), std::nullopt);
}

TEST(ProviderRegistry, DescriptorsFollowTheSettingsOrderAndFallBackToMock) {
  EXPECT_EQ(provider_descriptor(SettingsProvider::ClaudeCli).kind, LlmProviderKind::ClaudeCodeCli);
  EXPECT_EQ(provider_descriptor(SettingsProvider::DirectApi).kind, LlmProviderKind::ClaudeApi);
  EXPECT_EQ(provider_descriptor(SettingsProvider::CodexCli).kind, LlmProviderKind::CodexCli);
  EXPECT_EQ(provider_descriptor(SettingsProvider::OpenAiApi).kind, LlmProviderKind::OpenAiApi);
  const auto& mock = provider_descriptor(LlmProviderKind::Mock);
  EXPECT_EQ(mock.kind, LlmProviderKind::Mock);
  // The addresses are compared, not the contents: a kind value of 9 must resolve to the very same
  // row as Mock. Lookups therefore return references to shared rows, and an unexpected value ends
  // in a row whose load fails with a clear message.
  EXPECT_EQ(&provider_descriptor(static_cast<LlmProviderKind>(9)), &mock);
  InMemorySettingsSecretStore store;
  auto loaded = mock.load(store, {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "mock provider is not available in production wiring");
  // These flags steer other layers. respond_text_is_json marks providers whose streamed text is a
  // JSON object, from which the answer text still has to be extracted before it is shown.
  EXPECT_TRUE(provider_descriptor(LlmProviderKind::ClaudeCodeCli).keeps_native_session);
  EXPECT_FALSE(provider_descriptor(LlmProviderKind::ClaudeApi).respond_text_is_json);
  EXPECT_TRUE(provider_descriptor(LlmProviderKind::OpenAiApi).respond_text_is_json);
}

TEST(ProviderRegistry, TheClaudeApiNeedsItsKeyAndTheProbeSaysSo) {
  InMemorySettingsSecretStore store;
  const auto& descriptor = provider_descriptor(LlmProviderKind::ClaudeApi);
  auto missing = descriptor.load(store, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), shared::DomainError::infrastructure("Claude API key is not configured"));
  EXPECT_EQ(shared::sanitize_domain_error(missing.error()), "auth.claude.missing_credentials");
  // The probe receives its own descriptor as the first argument. A missing key is a normal probe
  // result with the state NeedsCredentials, whereas load reports the same situation as an error.
  EXPECT_EQ(*descriptor.probe(descriptor, store, {}),
            (LlmProviderProbeResult{LlmProviderKind::ClaudeApi, LlmProviderProbeState::NeedsCredentials,
                                    "Claude API key is not configured in secure storage."}));

  ASSERT_TRUE(store.save(SettingsSecretKey::ClaudeApiKey, "sk-secret"));
  auto loaded = descriptor.load_streaming(store, LlmProviderLoadRequest{.model = "claude-custom"});
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->provider_kind(), LlmProviderKind::ClaudeApi);
  // Having a key is enough for Ready here. No server is set up in this test, so the state says
  // that the key is stored, not that the service accepts it.
  auto probed = descriptor.probe(descriptor, store, {});
  EXPECT_EQ(probed->state, LlmProviderProbeState::Ready);
  EXPECT_EQ(probed->detail, "Claude API key is configured in secure storage.");

  // A store that cannot be read is different from a store without a key: the probe then returns an
  // error instead of NeedsCredentials, so a locked keychain is not shown to the user as a missing
  // key.
  store.fail(InMemorySettingsSecretStore::Operation::Load, SettingsSecretKey::ClaudeApiKey, "keychain locked");
  EXPECT_FALSE(descriptor.probe(descriptor, store, {}));
}

TEST(ProviderRegistry, TheOpenAiRowBuildsItsProviderWithTheKeyAndTheAllowedEffort) {
  test::FakeOpenAiResponsesServer fake;
  // Four replies are needed: one for each of the three cases and one for the provider from
  // load_streaming.
  for (int i = 0; i < 4; ++i) fake.reply_text(R"({"summary":"s","title":null})");
  InMemorySettingsSecretStore store;
  ASSERT_TRUE(store.save(SettingsSecretKey::OpenAiApiKey, "sk-openai"));
  const auto& descriptor = provider_descriptor(LlmProviderKind::OpenAiApi);
  auto endpoints = LlmApiEndpoints::configured();
  endpoints.openai_api_base_url = fake.base_url();
  const SummarizeTextRequest summarize{{"src", "note", std::nullopt, "text"}, LlmLocale::En};

  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string sent_model;
    std::optional<std::string> sent_effort;
  };
  // With no model, "gpt-5.4" is sent and "xhigh" is kept. With "gpt-5.4" the effort "max" is
  // dropped because it is not an allowed level. With "gpt-4.1" the effort "low" is dropped because
  // the model is not the default one.
  const std::vector<Case> cases = {
      {std::nullopt, "xhigh", "gpt-5.4", "xhigh"},
      {"gpt-5.4", "max", "gpt-5.4", std::nullopt},
      {"gpt-4.1", "low", "gpt-4.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto loaded = descriptor.load(store, {.model = c.model, .effort = c.effort, .endpoints = endpoints});
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ((*loaded)->provider_kind(), LlmProviderKind::OpenAiApi);
    ASSERT_TRUE((*loaded)->summarize(summarize));
  }
  auto streaming = descriptor.load_streaming(store, {.endpoints = endpoints});
  ASSERT_TRUE(streaming) << streaming.error().message();
  EXPECT_TRUE((*streaming)->summarize(summarize));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Runs over the cases, not over the requests, so the fourth request, from the streaming
  // provider, is only counted. A dropped effort must leave out the whole reasoning object instead
  // of sending a null value.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto body = requests[i].json();
    EXPECT_EQ(requests[i].header("authorization"), "Bearer sk-openai");
    EXPECT_EQ(body["model"], cases[i].sent_model) << i;
    if (cases[i].sent_effort) {
      EXPECT_EQ(body["reasoning"]["effort"], *cases[i].sent_effort) << i;
    } else {
      EXPECT_FALSE(body.contains("reasoning")) << i;
    }
  }

  // Both ways of loading check the key up front and fail with the same message, so a provider
  // without a key is not created and the problem does not surface first as a failed request.
  InMemorySettingsSecretStore empty;
  EXPECT_EQ(descriptor.load(empty, {}).error().message(), "OpenAI API key is not configured");
  EXPECT_EQ(descriptor.load_streaming(empty, {}).error().message(), "OpenAI API key is not configured");
  EXPECT_EQ(descriptor.probe(descriptor, empty, {})->state, LlmProviderProbeState::NeedsCredentials);
  EXPECT_EQ(descriptor.probe(descriptor, store, {})->state, LlmProviderProbeState::Ready);
}

// The source builds each role on its own model and effort choice of the
// settings, with the store's key and the endpoints it was given.
TEST(ProviderRegistry, TheSourceLoadsEachRoleWithItsOwnModelAndEffort) {
  test::FakeOpenAiResponsesServer fake;
  for (int i = 0; i < 3; ++i) fake.reply_text(R"({"summary":"s","title":null})");
  InMemorySettingsSecretStore store;
  ASSERT_TRUE(store.save(SettingsSecretKey::OpenAiApiKey, "sk-openai"));
  auto endpoints = LlmApiEndpoints::configured();
  endpoints.openai_api_base_url = fake.base_url();
  const RegistryLlmProviderSource source(store, endpoints);
  auto config = settings::PersistedSettingsConfig::default_for("/workspace");
  config.provider = SettingsProvider::OpenAiApi;
  // Each role gets one deviation from the defaults: conversation a custom effort, background a
  // custom model. If the source mixed up the roles, either the model or the effort in the requests
  // below would change.
  config.conversation_effort = settings::SettingsEffortProfile::custom(*settings::SettingsEffortLevel::try_new("high"));
  config.background_model = settings::SettingsModelProfile::custom(*settings::SettingsModelId::try_new("gpt-4.1"));
  const SummarizeTextRequest summarize{{"src", "note", std::nullopt, "text"}, LlmLocale::En};

  // The call order fixes the request indexes: 0 is the streaming conversation provider, 1 the
  // plain conversation provider and 2 the background provider. The first two must match, because
  // both ways of loading use the same settings for a role.
  auto streaming = source.load_streaming(config, LlmModelRole::Conversation);
  ASSERT_TRUE(streaming) << streaming.error().message();
  ASSERT_TRUE((*streaming)->summarize(summarize));
  for (const auto role : {LlmModelRole::Conversation, LlmModelRole::Background}) {
    auto plain = source.load(config, role);
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE((*plain)->summarize(summarize));
  }
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].json()["model"], "gpt-5.4") << i;
    EXPECT_EQ(requests[i].json()["reasoning"]["effort"], "high") << i;
  }
  EXPECT_EQ(requests[2].json()["model"], "gpt-4.1");
  EXPECT_FALSE(requests[2].json().contains("reasoning"));
  // Traits come from the configuration passed in, so changing config.provider is enough to change
  // them. No provider is loaded for this, and no command line path is configured for the second
  // check.
  EXPECT_EQ(source.traits(config), (LlmProviderTraits{LlmProviderKind::OpenAiApi, false}));
  config.provider = SettingsProvider::ClaudeCli;
  EXPECT_EQ(source.traits(config), (LlmProviderTraits{LlmProviderKind::ClaudeCodeCli, true}));

  const InMemorySettingsSecretStore empty;
  const RegistryLlmProviderSource keyless(empty, endpoints);
  config.provider = SettingsProvider::OpenAiApi;
  EXPECT_EQ(keyless.load(config, LlmModelRole::Background).error().message(), "OpenAI API key is not configured");
}

TEST(ProviderRegistry, TheOpenAiStreamingFoundationShowsTheAnswerTextOfTheJsonDelta) {
  test::FakeOpenAiResponsesServer fake;
  fake.reply_text(R"({"answerText":"Hello there","referencedConceptIds":[],"requestedTools":[]})");
  InMemorySettingsSecretStore store;
  ASSERT_TRUE(store.save(SettingsSecretKey::OpenAiApiKey, "sk-openai"));
  auto endpoints = LlmApiEndpoints::configured();
  endpoints.openai_api_base_url = fake.base_url();
  auto responder = provider_descriptor(LlmProviderKind::OpenAiApi).load_streaming(store, {.endpoints = endpoints});
  ASSERT_TRUE(responder) << responder.error().message();
  testing::RecordingStreamSink sink;
  // The provider emits its answer as one JSON object, and the foundation replaces that delta with
  // the value of answerText. The number of events stays at three: the text inside the delta
  // changes, not the sequence.
  auto answered =
      stream_foundation_response_with_provider(**responder, {"hello", LlmLocale::En, LlmProviderKind::OpenAiApi}, sink);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(std::get<LlmStreamTextDelta>(sink.events.at(1)).text, "Hello there");
}

TEST(ProviderRegistry, CommandLineRowsBuildTheirProvidersWithTheAllowedEffort) {
  InMemorySettingsSecretStore store;
  LlmProviderLoadRequest request;
  request.model = "opus";
  request.effort = "max";
  auto claude = provider_descriptor(LlmProviderKind::ClaudeCodeCli).load(store, request);
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)->provider_kind(), LlmProviderKind::ClaudeCodeCli);
  // The effort is not read through the provider interface, so the concrete type is needed. The
  // pointer check has to stop the test before effort() is called on it.
  auto* claude_code = dynamic_cast<ClaudeCodeCliProvider*>(claude->get());
  ASSERT_NE(claude_code, nullptr);
  EXPECT_EQ(claude_code->effort(), "max");
  // The same request goes to a different tool: "max" survived for Claude Code above but is dropped
  // here, and loading still succeeds. An unsuitable effort does not make a provider unavailable.
  auto codex = provider_descriptor(LlmProviderKind::CodexCli).load_streaming(store, request);
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)->provider_kind(), LlmProviderKind::CodexCli);
  EXPECT_EQ(dynamic_cast<CodexCliProvider*>(codex->get())->run_options().reasoning_effort, std::nullopt);
}

TEST(ProviderRegistry, CommandLineProbesReportVersionAndLogin) {
  test::TempDir dir;
  // PATH points to a directory that was not created and HOME to a fresh temporary one, so a codex
  // installed on the machine running the tests cannot be found. Both must be set before the first
  // probe, because the probe looks the executable up.
  ASSERT_EQ(::setenv("PATH", (dir / "empty").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
  InMemorySettingsSecretStore store;
  const auto& codex = provider_descriptor(LlmProviderKind::CodexCli);
  EXPECT_EQ(*codex.probe(codex, store, {}),
            (LlmProviderProbeResult{LlmProviderKind::CodexCli, LlmProviderProbeState::NotInstalled,
                                    "codex is not installed"}));

  const auto& claude = provider_descriptor(LlmProviderKind::ClaudeCodeCli);
  test::CliStandIn claude_tool("claude");
  const LlmProviderCliExecutableOverrides claude_override{
      .claude_code_cli_executable_path = claude_tool.executable().string(), .codex_cli_executable_path = std::nullopt};
  const auto claude_path = claude_tool.executable().string();
  // Scripted outputs stay in force until they are replaced, so the later steps change just the one
  // output they are about. The version text appears in the detail without its final newline, so it
  // has been trimmed.
  claude_tool.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude_tool.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  EXPECT_EQ(
      *claude.probe(claude, store, claude_override),
      (LlmProviderProbeResult{LlmProviderKind::ClaudeCodeCli, LlmProviderProbeState::Ready,
                              claude_path + " detected (2.1.0 (Claude Code)) and authenticated for print mode."}));
  // When the tool says that it is not logged in, its authMethod value becomes the detail text,
  // here "none".
  claude_tool.script("auth.stdout", R"({"loggedIn": false, "authMethod": "none"})");
  EXPECT_EQ(claude.probe(claude, store, claude_override)->detail, "none");
  EXPECT_EQ(claude.probe(claude, store, claude_override)->state, LlmProviderProbeState::AuthRequired);
  claude_tool.script("auth.stdout", "not json");
  EXPECT_EQ(claude.probe(claude, store, claude_override)->detail,
            "Claude Code CLI returned an invalid status response.");
  // The login status is still the invalid "not json" from the previous step, yet the detail
  // changes to "unavailable". A failing version command therefore takes precedence over whatever
  // the status command would say.
  claude_tool.script("version.exit", "1");
  EXPECT_EQ(claude.probe(claude, store, claude_override)->detail, "Claude Code CLI is unavailable.");

  test::CliStandIn codex_tool("codex");
  const LlmProviderCliExecutableOverrides codex_override{.claude_code_cli_executable_path = std::nullopt,
                                                         .codex_cli_executable_path = codex_tool.executable().string()};
  codex_tool.script("version.stdout", "codex-cli 0.42.0\n");
  codex_tool.script("login.stdout", "Logged in using ChatGPT\n");
  EXPECT_EQ(codex.probe(codex, store, codex_override)->detail,
            codex_tool.executable().string() + " detected (codex-cli 0.42.0) and authenticated.");
  // Codex reports its login as plain text, not JSON. The output is trimmed and reused as the
  // detail, and the state changes to AuthRequired.
  codex_tool.script("login.stdout", "Not logged in\n");
  EXPECT_EQ(*codex.probe(codex, store, codex_override),
            (LlmProviderProbeResult{LlmProviderKind::CodexCli, LlmProviderProbeState::AuthRequired, "Not logged in"}));
  // A failed version command does not have to mean a broken installation: if its error output says
  // "not logged in", the probe still reports AuthRequired. The detail is then a fixed sentence
  // instead of the tool's own text.
  codex_tool.script("version.stderr", "not logged in");
  codex_tool.script("version.exit", "1");
  EXPECT_EQ(*codex.probe(codex, store, codex_override),
            (LlmProviderProbeResult{LlmProviderKind::CodexCli, LlmProviderProbeState::AuthRequired,
                                    "Codex CLI requires authentication."}));
}

TEST(ProviderRegistry, ACommandLineProviderAnswersThroughThePort) {
  test::CliStandIn claude_tool("claude");
  // The payload sits under structured_output of the tool's result object, and the provider has to
  // unwrap it before reading the concept fields. The single id 5 is what proves below that the
  // payload was really used.
  claude_tool.script("run.stdout", json{{"type", "result"},
                                        {"structured_output",
                                         {{"concepts", json::array()},
                                          {"updatedConcepts", json::array()},
                                          {"links", json::array()},
                                          {"resolvedAnnotationIds", json::array({5})}}}}
                                       .dump());
  InMemorySettingsSecretStore store;
  LlmProviderLoadRequest request;
  request.claude_code_cli_executable_path = claude_tool.executable().string();
  auto provider = provider_descriptor(SettingsProvider::ClaudeCli).load(store, request);
  ASSERT_TRUE(provider);
  ExtractConceptsRequest extract;
  extract.source = {"s1", "imported_file", std::nullopt, "Body"};
  auto answer = (*provider)->execute(extract);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(std::get<ExtractConceptsResponse>(answer->answer).resolved_annotation_ids, (std::vector<std::int64_t>{5}));
  const auto args = claude_tool.args("run");
  // Positions are counted from the end, so options added earlier in the command do not break the
  // test. The prompt is the last argument and follows "--", the usual marker for the end of
  // options, so a prompt starting with a dash is not read as an option.
  EXPECT_EQ(args.at(args.size() - 4), "--output-format");
  EXPECT_EQ(args.at(args.size() - 2), "--");
  EXPECT_TRUE(args.back().starts_with("Task: extract concepts for the knowledge pipeline."));
}

// The streaming foundation over the visible-text filter.
class EchoResponder final : public LlmStreamingResponder {
 public:
  // Kind and delta are free to choose, so the filter can be tested with any combination of
  // provider and text without a real provider behind it.
  explicit EchoResponder(LlmProviderKind kind, std::string delta) : kind_(kind), delta_(std::move(delta)) {}
  LlmProviderKind provider_kind() const override { return kind_; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest&) override {
    return ExtractConceptsResponse{};
  }
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest&) override { return SummarizeTextResponse{}; }
  LlmResult<RespondResponse> respond(const RespondRequest&) override { return RespondResponse{}; }
  // Sends the same three events as a real stream, with the delta passed on exactly as given. The
  // request is stored before the first event, so a test can inspect it even if sending fails. The
  // returned session name is a fixed marker.
  LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                       LlmStreamEventSink& sink) override {
    seen = request;
    QV_TRY(sink.send(LlmStreamStarted{kind_, LlmTask::Respond}));
    QV_TRY(sink.send(LlmStreamTextDelta{delta_}));
    QV_TRY(sink.send(LlmStreamFinished{LlmFinishReason::Completed, std::nullopt}));
    return std::optional<std::string>("native-session");
  }
  // Empty until stream_respond runs, so a test must make sure that the stream succeeded before it
  // dereferences this.
  std::optional<RespondRequest> seen;

 private:
  LlmProviderKind kind_;
  std::string delta_;
};

// The kind is used twice, for the responder and for the request, because the foundation refuses to
// stream when the two differ. Index 1 is the delta between the started and the finished event;
// at() throws if the stream ended before it.
std::string visible_delta(LlmProviderKind kind, const std::string& delta) {
  EchoResponder responder(kind, delta);
  testing::RecordingStreamSink sink;
  auto streamed = stream_foundation_response_with_provider(responder, {"prompt", LlmLocale::En, kind}, sink);
  EXPECT_TRUE(streamed);
  return std::get<LlmStreamTextDelta>(sink.events.at(1)).text;
}

// The filter depends on the kind first: the same JSON becomes "Hi" for the OpenAI provider but
// stays as it is for the Claude API. If answerText is not a string, or the text is not JSON, the
// raw delta is shown, so unexpected output is not lost.
TEST(StreamFoundation, ShowsTheAnswerTextOfJsonStreamsOnly) {
  const std::string structured = R"({"answerText":"Hi","referencedConceptIds":[]})";
  EXPECT_EQ(visible_delta(LlmProviderKind::OpenAiApi, structured), "Hi");
  EXPECT_EQ(visible_delta(LlmProviderKind::ClaudeApi, structured), structured);
  EXPECT_EQ(visible_delta(LlmProviderKind::OpenAiApi, R"({"answerText":5})"), R"({"answerText":5})");
  EXPECT_EQ(visible_delta(LlmProviderKind::OpenAiApi, "plain words"), "plain words");
}

TEST(StreamFoundation, ChecksThePromptAndTheProviderKindBeforeStreaming) {
  EchoResponder responder(LlmProviderKind::ClaudeApi, "x");
  testing::RecordingStreamSink sink;
  // The prompt is blank while the kinds match, and the next call has a good prompt but the wrong
  // kind, so each check is tested alone. Both must fail before anything reaches the sink.
  EXPECT_EQ(
      stream_foundation_response_with_provider(responder, {" \n ", LlmLocale::En, LlmProviderKind::ClaudeApi}, sink)
          .error()
          .display(),
      "validation error: prompt must not be empty");
  EXPECT_EQ(stream_foundation_response_with_provider(responder, {"hi", LlmLocale::En, LlmProviderKind::OpenAiApi}, sink)
                .error(),
            LlmProviderError::unavailable(LlmProviderKind::OpenAiApi, "streaming provider is not configured"));
  EXPECT_TRUE(sink.events.empty());

  ASSERT_TRUE(
      stream_foundation_response_with_provider(responder, {"  hi  ", LlmLocale::Ja, LlmProviderKind::ClaudeApi}, sink));
  // The surrounding spaces were removed from "  hi  " before the responder saw it, and the locale
  // was passed on. Web research is switched off for these requests.
  EXPECT_EQ(responder.seen->query, "hi");
  EXPECT_EQ(responder.seen->locale, LlmLocale::Ja);
  EXPECT_FALSE(responder.seen->allow_web_research);
}

namespace commands_test {

using namespace llm::commands;

TEST(LlmModelOptions, CopyTheDescriptorOfEachMode) {
  // ordered_json keeps the fields in the order in which they were written, so the string
  // comparison also pins their order. A plain json object would sort the keys by name. Absent
  // values appear as null instead of being left out.
  EXPECT_EQ(nlohmann::ordered_json(run_list_llm_model_options(SettingsProvider::DirectApi)).dump(),
            R"({"provider":"direct-api","defaultModel":"claude-sonnet-4-20250514","supportsCustom":true,)"
            R"("models":[{"modelId":"claude-sonnet-4-20250514","label":"claude-sonnet-4-20250514"}],)"
            R"("defaultEffort":null,"supportsEffortOverride":false,"effortOptions":[],)"
            R"("officialModelDocsUrl":"https://docs.anthropic.com/en/docs/about-claude/models/overview",)"
            R"("officialEffortDocsUrl":null})");
  // Claude Code has no default model and an empty model list, yet it does have a default effort
  // and five levels. Callers must therefore handle a missing model and a present effort
  // independently.
  const auto claude_cli = run_list_llm_model_options(SettingsProvider::ClaudeCli);
  EXPECT_EQ(claude_cli.default_model, std::nullopt);
  EXPECT_TRUE(claude_cli.models.empty());
  EXPECT_EQ(claude_cli.default_effort, "xhigh");
  EXPECT_EQ(claude_cli.effort_options.size(), 5u);
  const auto codex = run_list_llm_model_options(SettingsProvider::CodexCli);
  ASSERT_EQ(codex.models.size(), 2u);
  EXPECT_EQ(codex.models[1].model_id, "gpt-5.5");
  EXPECT_EQ(codex.models[1].label, "gpt-5.5");
  // The ends of the lists are checked because they differ per provider: Codex stops at "xhigh",
  // without the "max" of Claude Code, and the OpenAI list starts with "none".
  EXPECT_EQ(codex.effort_options.back().effort, "xhigh");
  const auto openai = run_list_llm_model_options(SettingsProvider::OpenAiApi);
  EXPECT_EQ(json(openai)["provider"], "openai-api");
  EXPECT_EQ(openai.effort_options.front().effort, "none");
  EXPECT_TRUE(openai.supports_effort_override);
}

TEST(LlmProviderStatus, ReportsTheProbeWithTheModeAndTheStartTime) {
  InMemorySettingsSecretStore store;
  // The time is passed in, which makes the output repeatable. 1700000000 seconds are 19675 full
  // days plus 80000 seconds, that is 22:13:20 on 2023-11-14 in UTC.
  const auto checked_at = shared::Timestamp::from_unix_seconds(1700000000);
  auto status =
      run_probe_llm_provider_status(SettingsProvider::DirectApi, std::nullopt, std::nullopt, store, checked_at);
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::ordered_json(*status).dump(),
            R"({"provider":"direct-api","state":"needs-credentials","detail":"Claude API key is not configured in )"
            R"(secure storage.","checkedAt":"2023-11-14T22:13:20+00:00"})");

  ASSERT_TRUE(store.save(SettingsSecretKey::OpenAiApiKey, "sk-openai"));
  auto ready =
      run_probe_llm_provider_status(SettingsProvider::OpenAiApi, std::nullopt, std::nullopt, store, checked_at);
  EXPECT_EQ(json(*ready)["state"], "ready");
  EXPECT_EQ(json(*ready)["provider"], "openai-api");

  // The store's own message, "keychain locked", must not reach the caller. The command replaces it
  // with the general code infrastructure.unexpected.
  store.fail(InMemorySettingsSecretStore::Operation::Load, SettingsSecretKey::OpenAiApiKey, "keychain locked");
  auto failed =
      run_probe_llm_provider_status(SettingsProvider::OpenAiApi, std::nullopt, std::nullopt, store, checked_at);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "infrastructure.unexpected");
}

TEST(LlmProviderStatus, ABlankExecutablePathMeansTheAutomaticLookup) {
  test::TempDir dir;
  ASSERT_EQ(::setenv("PATH", (dir / "empty").c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", dir.path().c_str(), 1), 0);
  InMemorySettingsSecretStore store;
  // The three spaces have to be treated as no path at all. If they were taken as a path, the probe
  // would try to run that file; instead it searches as usual, and because of the PATH and HOME set
  // above it finds nothing.
  auto status = run_probe_llm_provider_status(SettingsProvider::CodexCli, std::nullopt, std::string("   "), store,
                                              shared::Timestamp::now());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, LlmProviderProbeState::NotInstalled);
  EXPECT_EQ(status->detail, "codex is not installed");
  // Surrounding space is removed before the emptiness check, so " x " gives "x" and " " gives no
  // value.
  EXPECT_EQ(normalize_command_optional_non_empty(std::string(" x ")), "x");
  EXPECT_EQ(normalize_command_optional_non_empty(std::string(" ")), std::nullopt);
}

TEST(LlmModeArgument, ReadsTheInterfaceSpellings) {
  // The accepted spelling is "open-ai-api", whereas the results above write "openai-api". The two
  // forms are separate, so a value taken from a result cannot be assumed to be the spelling
  // expected here.
  EXPECT_EQ(json("open-ai-api").get<LlmModeDto>().value, SettingsProvider::OpenAiApi);
  EXPECT_EQ(json("direct-api").get<LlmModeDto>().value, SettingsProvider::DirectApi);
  // Unknown names and values that are not strings raise the same std::invalid_argument. A caller
  // that catches just the exceptions of the JSON library would miss both.
  EXPECT_THROW((void)json("claude-api-x").get<LlmModeDto>(), std::invalid_argument);
  EXPECT_THROW((void)json(3).get<LlmModeDto>(), std::invalid_argument);
}

// Gives each test a fresh server, store, runtime state and sink, set to the Claude API, Japanese
// and a custom conversation model. The members exist before the constructor body runs, so the
// server's address is already available there. The store starts without a key, and a test that
// wants to reach the server must save one first.
class StreamingFoundationCommand : public ::testing::Test {
 protected:
  StreamingFoundationCommand() {
    auto config = settings::PersistedSettingsConfig::default_for("/workspace");
    config.provider = SettingsProvider::DirectApi;
    config.locale = settings::SettingsLocale::Ja;
    config.conversation_model =
        settings::SettingsModelProfile::custom(*settings::SettingsModelId::try_new("claude-chosen"));
    runtime.emplace(config);
    endpoints.claude_api_base_url = fake.base_url();
  }

  test::FakeClaudeMessagesServer fake;
  InMemorySettingsSecretStore store;
  // Optional because the state is built from a configuration that is first put together in the
  // constructor body. It is filled there, so the tests can dereference it without a check.
  std::optional<settings::SettingsRuntimeState> runtime;
  LlmApiEndpoints endpoints;
  testing::RecordingStreamSink sink;
};

TEST_F(StreamingFoundationCommand, StreamsTheSelectedProvidersAnswerWithTheConversationModel) {
  ASSERT_TRUE(store.save(SettingsSecretKey::ClaudeApiKey, "sk-stream"));
  // The scripted text looks like an OpenAI answer on purpose. The Claude API does not stream JSON
  // answers, so the text must arrive with its braces instead of being reduced to "hi".
  fake.reply_stream(test::FakeClaudeMessagesServer::streamed_answer({"{\"answerText\":\"hi\"}"}));
  auto streamed = run_llm_streaming_foundation("  hello  ", *runtime, store, endpoints, sink);
  ASSERT_TRUE(streamed) << streamed.error();
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(std::get<LlmStreamTextDelta>(sink.events[1]).text, "{\"answerText\":\"hi\"}");
  const auto request = fake.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), "sk-stream");
  const auto body = request.json();
  // This model comes from the conversation setting and differs from the provider's default, so the
  // check fails if the command ignores the user's choice. The prompt shows two more inputs: the
  // Japanese locale of the settings and the query without its surrounding spaces.
  EXPECT_EQ(body["model"], "claude-chosen");
  const auto message = body["messages"][0]["content"].get<std::string>();
  EXPECT_NE(message.find("- Write `answerText` in Japanese."), std::string::npos);
  EXPECT_NE(message.find("\"query\": \"hello\""), std::string::npos);
}

TEST_F(StreamingFoundationCommand, RepliesWithErrorCodesNeverTheProvidersText) {
  // The steps build on each other. Without a key the command fails while loading the provider, so
  // this call has to come before the key is saved; the later two need the key to get past that
  // point.
  EXPECT_EQ(run_llm_streaming_foundation("hello", *runtime, store, endpoints, sink).error(),
            "auth.claude.missing_credentials");
  ASSERT_TRUE(store.save(SettingsSecretKey::ClaudeApiKey, "sk-stream"));
  EXPECT_EQ(run_llm_streaming_foundation("   ", *runtime, store, endpoints, sink).error(),
            "validation.request.invalid");
  // The server's text "denied" must not appear in the result: a 401 is reduced to the code for
  // required authentication. One sink serves all three calls, so the last check shows that none of
  // them sent an event, not even the started one.
  fake.reply_json(401, "denied");
  EXPECT_EQ(run_llm_streaming_foundation("hello", *runtime, store, endpoints, sink).error(), "auth.provider.required");
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace commands_test

}  // namespace
}  // namespace qv::llm
