/*
 * Each load function builds a concrete provider from the load request, first fetching a stored key
 * where the provider needs one, and hands it back as an interface pointer. The probe functions
 * turn what a command-line runner reports into a state and a detail text. The descriptor table
 * ties these functions to the models, efforts and links of each provider, and provider_descriptor
 * finds a row by using the enum value as its index. The effort lists serve twice: as the options
 * in the table and as the filter applied when a provider is built.
 */
#include "llm/application/provider_registry.hpp"

// The table of the four providers and the stand-in Mock: how each concrete
// provider and client is built and probed. The registry's users see only the
// descriptors (llm/application/provider_registry.hpp).

#include <array>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_client.hpp"
#include "llm/infrastructure/claude_api_provider.hpp"
#include "llm/infrastructure/claude_code_cli_provider.hpp"
#include "llm/infrastructure/codex_cli_provider.hpp"
#include "llm/infrastructure/openai_api_client.hpp"
#include "llm/infrastructure/openai_api_provider.hpp"

namespace qv::llm {

using shared::DomainError;

namespace {

// Used by the loaders and the probe of the mock, so that both report the same text.
constexpr std::string_view kMockUnavailable = "mock provider is not available in production wiring";

// Returns the concrete type so that the plain and the streaming loader can share one construction
// path and differ only in the pointer type they return.
shared::Result<std::unique_ptr<ClaudeApiProvider>> build_claude_api_provider(const settings::SettingsSecretStore& store,
                                                                             const LlmProviderLoadRequest& request) {
  // The key comes first: when it cannot be loaded the error goes back to the caller and no client
  // is set up.
  auto key = QV_TRY(load_required_secret(LlmProviderKind::ClaudeApi, store));
  HttpClaudeApiClientOptions options;
  options.base_url = request.endpoints.claude_api_base_url;
  // The requested effort is not passed on; the table row of this provider lists no efforts either.
  return ClaudeApiProvider::new_with_model(std::move(key), request.model, std::move(options));
}

// A descriptor holds one loader per interface, and the two return different pointer types, so each
// provider needs this pair of thin wrappers. The conversion hands ownership from the concrete
// pointer to the interface pointer.
shared::Result<std::unique_ptr<LlmProvider>> load_claude_api_provider(const settings::SettingsSecretStore& store,
                                                                      const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmProvider>(QV_TRY(build_claude_api_provider(store, request)));
}
shared::Result<std::unique_ptr<LlmStreamingResponder>> load_claude_api_streaming_provider(
    const settings::SettingsSecretStore& store, const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmStreamingResponder>(QV_TRY(build_claude_api_provider(store, request)));
}

// As with the Claude API, one builder feeds both loaders, and a missing key ends the call before
// the options are filled in.
shared::Result<std::unique_ptr<OpenAiApiProvider>> build_openai_api_provider(const settings::SettingsSecretStore& store,
                                                                             const LlmProviderLoadRequest& request) {
  auto key = QV_TRY(load_required_secret(LlmProviderKind::OpenAiApi, store));
  HttpOpenAiApiClientOptions options;
  options.base_url = request.endpoints.openai_api_base_url;
  // The provider sends the effort as given, so it has to be filtered here. With no model and
  // effort "high" the override is "high"; with model "gpt-5.5" it is empty whatever the effort.
  return OpenAiApiProvider::new_with_model_and_effort(
      std::move(key), request.model, selected_effort_override(request.model, request.effort), std::move(options));
}

shared::Result<std::unique_ptr<LlmProvider>> load_openai_api_provider(const settings::SettingsSecretStore& store,
                                                                      const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmProvider>(QV_TRY(build_openai_api_provider(store, request)));
}
shared::Result<std::unique_ptr<LlmStreamingResponder>> load_openai_api_streaming_provider(
    const settings::SettingsSecretStore& store, const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmStreamingResponder>(QV_TRY(build_openai_api_provider(store, request)));
}

// A template because the mock descriptor has to fill both loader slots, whose return types differ.
// Each instance ignores its arguments and fails with an infrastructure error.
template <class Interface>
shared::Result<std::unique_ptr<Interface>> load_mock_provider(const settings::SettingsSecretStore&,
                                                              const LlmProviderLoadRequest&) {
  return std::unexpected(DomainError::infrastructure(std::string(kMockUnavailable)));
}

// The loader and the probe both resolve the program here, so for the same setting the probe
// examines the program that the provider would run.
std::string claude_code_cli_executable(const std::optional<std::string>& configured) {
  return configured ? *configured : std::string("claude");
}
std::string codex_cli_executable(const std::optional<std::string>& configured) {
  return configured ? *configured : std::string("codex");
}

// Returns a plain pointer rather than a Result because no secret is read and no step here reports
// an error. The provider takes ownership of the runner, which in turn owns its command executor.
// An effort outside kClaudeCodeEfforts, such as "none", is dropped.
std::unique_ptr<ClaudeCodeCliProvider> build_claude_code_cli_provider(const LlmProviderLoadRequest& request) {
  auto runner = std::make_unique<ClaudeCodeCliRunner>(
      claude_code_cli_executable(request.claude_code_cli_executable_path), std::make_unique<SystemCommandExecutor>());
  return ClaudeCodeCliProvider::new_with_model_and_effort(std::move(runner), request.model,
                                                          claude_code_cli_effort(request.effort));
}

// The runner is handed over by value here, not through a pointer. The effort filter is the Codex
// one, so "max", which Claude Code accepts, becomes an empty effort.
std::unique_ptr<CodexCliProvider> build_codex_cli_provider(const LlmProviderLoadRequest& request) {
  return std::make_unique<CodexCliProvider>(CodexCliRunner(codex_cli_executable(request.codex_cli_executable_path)),
                                            request.model, codex_cli_effort(request.effort));
}

// The secret store goes unused but must stay in the signature, since the loaders of all providers
// fill the same descriptor slot. The Result wrapper is there for the same reason.
shared::Result<std::unique_ptr<LlmProvider>> load_claude_code_cli_provider(const settings::SettingsSecretStore&,
                                                                           const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmProvider>(build_claude_code_cli_provider(request));
}
shared::Result<std::unique_ptr<LlmStreamingResponder>> load_claude_code_cli_streaming_provider(
    const settings::SettingsSecretStore&, const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmStreamingResponder>(build_claude_code_cli_provider(request));
}
shared::Result<std::unique_ptr<LlmProvider>> load_codex_cli_provider(const settings::SettingsSecretStore&,
                                                                     const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmProvider>(build_codex_cli_provider(request));
}
shared::Result<std::unique_ptr<LlmStreamingResponder>> load_codex_cli_streaming_provider(
    const settings::SettingsSecretStore&, const LlmProviderLoadRequest& request) {
  return std::unique_ptr<LlmStreamingResponder>(build_codex_cli_provider(request));
}

// Runner errors of the status probes, by kind, with a fixed detail.
template <class Error>
LlmProviderProbeResult probe_failure(LlmProviderKind kind, const Error& error, const std::string& executable,
                                     std::string_view tool_name) {
  using Kind = typename Error::Kind;
  // Works for both runners' error types as long as their Kind has these four enumerators.
  // InvalidResponse leaves the switch and reaches the final return, which also catches a value
  // outside the list. Only the first case names the executable, since that is what the user may
  // have configured; the others name the tool.
  switch (error.kind()) {
    case Kind::NotInstalled:
      return {kind, LlmProviderProbeState::NotInstalled, executable + " is not installed"};
    case Kind::AuthenticationRequired:
      return {kind, LlmProviderProbeState::AuthRequired, fmt::format("{} requires authentication.", tool_name)};
    case Kind::ExecutionFailed:
      return {kind, LlmProviderProbeState::Error, fmt::format("{} is unavailable.", tool_name)};
    case Kind::InvalidResponse:
      break;
  }
  return {kind, LlmProviderProbeState::Error, fmt::format("{} returned an invalid status response.", tool_name)};
}

// Runner failures come back as a successful Result holding a probe state, so a caller sees a
// status to show and not an error. The checks run in order: program found, status readable, logged
// in.
shared::Result<LlmProviderProbeResult> probe_claude_code_cli_provider(
    const LlmProviderDescriptor& descriptor, const settings::SettingsSecretStore&,
    const LlmProviderCliExecutableOverrides& overrides) {
  const auto executable = claude_code_cli_executable(overrides.claude_code_cli_executable_path);
  const ClaudeCodeCliRunner runner(executable, std::make_unique<SystemCommandExecutor>());
  // Detection precedes the login check so that an absent program is reported as not installed and
  // not as a login problem. It also yields the version for the Ready text.
  auto availability = runner.detect();
  if (!availability) return probe_failure(descriptor.kind, availability.error(), executable, "Claude Code CLI");
  auto status = runner.auth_status();
  if (!status) return probe_failure(descriptor.kind, status.error(), executable, "Claude Code CLI");
  // Being logged out is not a runner error: the status was read correctly, so the state is set
  // here and the reported auth method serves as the detail.
  if (!status->logged_in) {
    return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::AuthRequired, status->auth_method};
  }
  return LlmProviderProbeResult{
      descriptor.kind, LlmProviderProbeState::Ready,
      fmt::format("{} detected ({}) and authenticated for print mode.", executable, availability->version)};
}

// Takes the same steps as the Claude Code probe, with the runner built straight from the
// executable name.
shared::Result<LlmProviderProbeResult> probe_codex_cli_provider(const LlmProviderDescriptor& descriptor,
                                                                const settings::SettingsSecretStore&,
                                                                const LlmProviderCliExecutableOverrides& overrides) {
  const auto executable = codex_cli_executable(overrides.codex_cli_executable_path);
  const CodexCliRunner runner(executable);
  auto availability = runner.detect();
  if (!availability) return probe_failure(descriptor.kind, availability.error(), executable, "Codex CLI");
  auto status = runner.auth_status();
  if (!status) return probe_failure(descriptor.kind, status.error(), executable, "Codex CLI");
  if (!status->logged_in)
    return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::AuthRequired, status->detail};
  // Names the program that detection reported, where the Claude Code probe prints the configured
  // executable.
  return LlmProviderProbeResult{
      descriptor.kind, LlmProviderProbeState::Ready,
      fmt::format("{} detected ({}) and authenticated.", availability->program, availability->version)};
}

// Reports the Error state inside a successful Result, while the mock loaders return a failed one.
shared::Result<LlmProviderProbeResult> probe_mock_provider(const LlmProviderDescriptor& descriptor,
                                                           const settings::SettingsSecretStore&,
                                                           const LlmProviderCliExecutableOverrides&) {
  return LlmProviderProbeResult{descriptor.kind, LlmProviderProbeState::Error, std::string(kMockUnavailable)};
}

constexpr std::array<std::string_view, 1> kClaudeApiModels{"claude-sonnet-4-20250514"};
// The first entry is also the default model in the Codex row; keep the two in step.
constexpr std::array<std::string_view, 2> kCodexModels{"gpt-5.4", "gpt-5.5"};
// The same model name is written out in the OpenAI row and in selected_effort_override, so a
// change here has to be made there too.
constexpr std::array<std::string_view, 1> kOpenAiModels{"gpt-5.4"};
// Adding a value here both offers it in the descriptor and lets it through claude_code_cli_effort.
constexpr std::array<LlmEffortOption, 5> kClaudeCodeEfforts{
    {{"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}, {"max", "max"}}};
constexpr std::array<LlmEffortOption, 4> kCodexEfforts{
    {{"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}}};
// "none" is an effort value in its own right and is passed on as text, unlike an absent effort,
// which leaves the override empty.
constexpr std::array<LlmEffortOption, 5> kOpenAiEfforts{
    {{"none", "none"}, {"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}}};

constexpr std::string_view kClaudeCodeModelDocs = "https://docs.anthropic.com/en/docs/claude-code/model-config";

// Row order is a rule, not a matter of taste: provider_descriptor uses the numeric value of either
// enum as the index, so each row must sit at the position of the kind in its last field. The
// fields are filled by position, so a change to the descriptor's member order has to be followed
// in every row. The two key-based providers share one probe.
const std::array<LlmProviderDescriptor, 4> kDescriptors{{
    {load_claude_code_cli_provider,
     load_claude_code_cli_streaming_provider,
     probe_claude_code_cli_provider,
     std::nullopt,
     "xhigh",
     kClaudeCodeModelDocs,
     {},
     kClaudeCodeEfforts,
     kClaudeCodeModelDocs,
     true,
     true,
     0,
     true,
     true,
     LlmProviderRequiredSecret::None,
     LlmProviderKind::ClaudeCodeCli},
    {load_claude_api_provider,
     load_claude_api_streaming_provider,
     probe_secret_backed_provider,
     "claude-sonnet-4-20250514",
     std::nullopt,
     std::nullopt,
     kClaudeApiModels,
     {},
     "https://docs.anthropic.com/en/docs/about-claude/models/overview",
     true,
     false,
     1,
     false,
     false,
     LlmProviderRequiredSecret::ClaudeApiKey,
     LlmProviderKind::ClaudeApi},
    {load_codex_cli_provider, load_codex_cli_streaming_provider, probe_codex_cli_provider, "gpt-5.4", std::nullopt,
     "https://developers.openai.com/codex/config-reference", kCodexModels, kCodexEfforts,
     "https://developers.openai.com/codex/models", true, true, 2, false, true, LlmProviderRequiredSecret::None,
     LlmProviderKind::CodexCli},
    {load_openai_api_provider, load_openai_api_streaming_provider, probe_secret_backed_provider, "gpt-5.4",
     std::nullopt, "https://platform.openai.com/docs/guides/reasoning", kOpenAiModels, kOpenAiEfforts,
     "https://platform.openai.com/docs/models", true, true, 3, false, true, LlmProviderRequiredSecret::OpenAiApiKey,
     LlmProviderKind::OpenAiApi},
}};

// Kept outside the array so that the bounds check in provider_descriptor selects it for an index
// past the four rows. It offers no models and no efforts.
const LlmProviderDescriptor kMockDescriptor{load_mock_provider<LlmProvider>,
                                            load_mock_provider<LlmStreamingResponder>,
                                            probe_mock_provider,
                                            std::nullopt,
                                            std::nullopt,
                                            std::nullopt,
                                            {},
                                            {},
                                            "",
                                            false,
                                            false,
                                            4,
                                            false,
                                            true,
                                            LlmProviderRequiredSecret::None,
                                            LlmProviderKind::Mock};

}  // namespace

// Fills the endpoints from the clients' own defaults. The API builders read their base URLs from
// the request, not from here.
LlmApiEndpoints LlmApiEndpoints::configured() {
  return LlmApiEndpoints{default_claude_api_base_url(), default_openai_api_base_url()};
}

// The cast makes a negative value a huge index, so it too ends at the mock. Index 3 gives the
// OpenAI API row and index 4 the mock. The reference points to an object with static storage, so
// callers need not copy it.
const LlmProviderDescriptor& provider_descriptor(LlmProviderKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kDescriptors.size() ? kDescriptors[index] : kMockDescriptor;
}

// Depends on SettingsProvider numbering its providers in the same order as the table rows; a
// reordering of either enum would silently return the wrong descriptor.
const LlmProviderDescriptor& provider_descriptor(settings::SettingsProvider provider) {
  const auto index = static_cast<std::size_t>(provider);
  return index < kDescriptors.size() ? kDescriptors[index] : kMockDescriptor;
}

namespace {

// Matches exactly and with case, so "High" is not "high". An unknown effort is dropped without an
// error, and the provider is then built as if none had been chosen.
template <std::size_t N>
std::optional<std::string> effort_among(const std::optional<std::string>& effort,
                                        const std::array<LlmEffortOption, N>& allowed) {
  if (!effort) return std::nullopt;
  for (const auto& option : allowed) {
    if (*effort == option.value) return effort;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> claude_code_cli_effort(const std::optional<std::string>& effort) {
  return effort_among(effort, kClaudeCodeEfforts);
}

// Shorter than the Claude Code list: "xhigh" passes, "max" gives an empty result.
std::optional<std::string> codex_cli_effort(const std::optional<std::string>& effort) {
  return effort_among(effort, kCodexEfforts);
}

// Effort applies only to the one model that has effort options here. An absent model counts as
// that model, because the provider falls back to kDefaultOpenAiApiModel, which has the same name;
// if that default changes, this comparison must follow.
std::optional<std::string> selected_effort_override(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& effort) {
  if (model && *model != "gpt-5.4") return std::nullopt;
  return effort_among(effort, kOpenAiEfforts);
}

}  // namespace qv::llm
