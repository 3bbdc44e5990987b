#pragma once

// The Claude Code provider: every port operation is one run of the local
// `claude` tool in print mode with a JSON schema the answer must follow. The
// dialogue answer continues the tool's own session when the request carries
// one, and starts afresh once when the tool no longer knows it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/claude_code_cli_answers.hpp"
#include "llm/infrastructure/claude_code_cli_runner.hpp"

namespace qv::llm {

class ClaudeCodeCliProvider final : public LlmStreamingResponder {
 public:
  ClaudeCodeCliProvider(std::unique_ptr<ClaudeCodeCliClient> client, std::optional<std::string> model,
                        std::optional<std::string> effort);
  static std::unique_ptr<ClaudeCodeCliProvider> new_with_model_and_effort(std::unique_ptr<ClaudeCodeCliRunner> runner,
                                                                          std::optional<std::string> model,
                                                                          std::optional<std::string> effort);

  LlmProviderKind provider_kind() const override { return LlmProviderKind::ClaudeCodeCli; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest& request) override;
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) override;
  LlmResult<RespondResponse> respond(const RespondRequest& request) override;
  LlmResult<JudgeDuplicateCandidatesResponse> judge_duplicates(const JudgeDuplicateCandidatesRequest& request) override;
  LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                       LlmStreamEventSink& sink) override;

  // One logged run with the schema. The context only labels the log lines.
  LlmResult<claude_code_cli_provider::StructuredOutcome> execute_structured(LlmTask task, LlmLocale locale,
                                                                            std::optional<std::string_view> context,
                                                                            const std::string& prompt,
                                                                            nlohmann::json schema) const;
  // The structured options plus the tool session and, with web search, the tool permissions.
  ClaudeCodeCliRunOptions respond_run_options(const RespondRequest& request, bool streaming) const;

  const std::optional<std::string>& model() const noexcept { return model_; }
  const std::optional<std::string>& effort() const noexcept { return effort_; }

 private:
  LlmResult<std::unique_ptr<ClaudeCodeCliJsonStream>> start_stream(const std::string& prompt,
                                                                   ClaudeCodeCliRunOptions options) const;

  std::optional<std::string> model_;
  std::optional<std::string> effort_;
  std::unique_ptr<ClaudeCodeCliClient> client_;
};

namespace claude_code_cli_provider {

// The 192-character sentence appended to the tool's system prompt.
std::string_view adapter_system_prompt();
ClaudeCodeCliRunOptions run_options(nlohmann::json schema, bool streaming, std::optional<std::string> model,
                                    std::optional<std::string> effort);
std::string build_respond_prompt(const RespondRequest& request);
nlohmann::json respond_schema();
// {"permissions":{"deny":[the 34 built-in tools other than web search]}} as compact JSON.
std::string web_search_settings();
// Only ExecutionFailed whose detail names a resume or session together with
// not found, invalid, missing, unknown or cannot.
bool should_repair_resume_session(const ClaudeCodeCliError& error);
// The runner's error as the port's, variant for variant.
LlmProviderError to_provider_error(const ClaudeCodeCliError& error);

struct StreamRespondState {
  std::optional<std::string> session_id;
  bool structured_output_emitted = false;
};

LlmResult<void> process_stream_json_line_with_error_event(const nlohmann::json& line, std::optional<LlmUsage>& usage,
                                                          StreamRespondState& state, LlmStreamEventSink& sink);
LlmResult<void> emit_structured_output_from_anthropic_event(const nlohmann::json& event, StreamRespondState& state,
                                                            LlmStreamEventSink& sink);
LlmResult<void> maybe_emit_structured_output_from_tool_use_block(const nlohmann::json& block, StreamRespondState& state,
                                                                 LlmStreamEventSink& sink);
LlmResult<void> emit_structured_payload_once(const nlohmann::json& answer, StreamRespondState& state,
                                             LlmStreamEventSink& sink);

}  // namespace claude_code_cli_provider

}  // namespace qv::llm
