#pragma once

// The Codex provider: every port operation is one structured `codex exec` run
// whose answer, written to a file against a strict schema, is read into the
// records of codex_cli_payloads. A streamed dialogue answer arrives whole, as
// one text delta holding the JSON answer object.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/codex_cli_payloads.hpp"
#include "llm/infrastructure/codex_cli_runner.hpp"

namespace qv::llm {

class CodexCliProvider final : public LlmStreamingResponder {
 public:
  CodexCliProvider(CodexCliRunner runner, std::optional<std::string> model,
                   std::optional<std::string> reasoning_effort);

  LlmProviderKind provider_kind() const override { return LlmProviderKind::CodexCli; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest& request) override;
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) override;
  LlmResult<RespondResponse> respond(const RespondRequest& request) override;
  LlmResult<JudgeDuplicateCandidatesResponse> judge_duplicates(const JudgeDuplicateCandidatesRequest& request) override;
  LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                       LlmStreamEventSink& sink) override;

  CodexCliRunOptions run_options() const;
  // One logged run; the parsed JSON answer (this tool reports no usage).
  LlmResult<nlohmann::json> execute_structured(LlmTask task, std::optional<std::string_view> context,
                                               const std::string& prompt, const nlohmann::json& schema,
                                               CodexCliRunOptions options) const;

  // Where the private work directories of this provider's runs are made.
  void set_work_base_directory(std::filesystem::path directory) { work_base_directory_ = std::move(directory); }

 private:
  CodexCliRunner runner_;
  std::optional<std::string> model_;
  std::optional<std::string> reasoning_effort_;
  std::optional<std::filesystem::path> work_base_directory_;
};

namespace codex_cli_provider {

nlohmann::json citation_schema();
nlohmann::json concept_schema();
nlohmann::json extract_schema();
nlohmann::json summarize_schema();
nlohmann::json respond_schema();
std::string build_extract_prompt(const ExtractConceptsRequest& request);
std::string build_summarize_prompt(const SummarizeTextRequest& request);
std::string build_respond_prompt(const RespondRequest& request);
LlmProviderError to_provider_error(const CodexCliError& error);

}  // namespace codex_cli_provider

}  // namespace qv::llm
