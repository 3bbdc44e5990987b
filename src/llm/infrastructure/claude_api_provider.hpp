#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/claude_api_client.hpp"

namespace qv::llm {

inline constexpr std::string_view kDefaultClaudeApiModel = "claude-sonnet-4-20250514";

// The parsed JSON answer of one structured call and the usage the API reported.
struct ClaudeStructuredResult {
  std::optional<LlmUsage> usage;
  nlohmann::json value;
};

// The Claude Messages API adapter. Each operation makes one structured call:
// the task prompt plus the answer schema as one request, the JSON answer read
// back into the port's records. Neither the prompt nor the answer is logged.
class ClaudeApiProvider final : public LlmStreamingResponder {
 public:
  ClaudeApiProvider(std::shared_ptr<const ClaudeApiClient> client, std::optional<std::string> model);
  // An HTTP client for the key; the model defaults to kDefaultClaudeApiModel.
  static std::unique_ptr<ClaudeApiProvider> new_with_model(std::string api_key, std::optional<std::string> model,
                                                           HttpClaudeApiClientOptions options = {});

  LlmProviderKind provider_kind() const override { return LlmProviderKind::ClaudeApi; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest& request) override;
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) override;
  LlmResult<RespondResponse> respond(const RespondRequest& request) override;
  LlmResult<JudgeDuplicateCandidatesResponse> judge_duplicates(const JudgeDuplicateCandidatesRequest& request) override;
  LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                       LlmStreamEventSink& sink) override;

  // Task and locale only label the diagnostic lines; context is the source id
  // or session id of the call ("-" when absent).
  LlmResult<ClaudeStructuredResult> execute_structured(LlmTask task, LlmLocale locale,
                                                       std::optional<std::string_view> context, std::string prompt,
                                                       nlohmann::json schema) const;

  const std::string& model() const noexcept { return model_; }

 private:
  std::string model_;
  std::shared_ptr<const ClaudeApiClient> client_;
};

// The fixed system text of every request.
std::string_view claude_api_system_text();
// The prompt, then the instruction and the pretty schema the answer must match.
std::string claude_api_user_message(std::string_view prompt, const nlohmann::json& schema);

}  // namespace qv::llm
