#pragma once

// The OpenAI Responses API adapter. Every operation is one structured call:
// the task prompt goes out with the task's JSON schema as a strict output
// format, and the one JSON value that comes back is decoded whole into the
// task's payload record (the same records the Codex adapter reads). A streamed
// dialogue answer arrives whole, as one text delta holding the answer object.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "llm/infrastructure/codex_cli_payloads.hpp"
#include "llm/infrastructure/openai_api_client.hpp"

namespace qv::llm {

inline constexpr std::string_view kDefaultOpenAiApiModel = "gpt-5.4";

// The parsed JSON answer of one structured call and the usage the API reported.
struct OpenAiStructuredResult {
  nlohmann::json value;
  std::optional<LlmUsage> usage;
};

class OpenAiApiProvider final : public LlmStreamingResponder {
 public:
  // The model defaults to kDefaultOpenAiApiModel; the effort is sent as given.
  OpenAiApiProvider(std::shared_ptr<const OpenAiApiClient> client, std::optional<std::string> model,
                    std::optional<std::string> reasoning_effort);
  // An HTTP client for the key.
  static std::unique_ptr<OpenAiApiProvider> new_with_model_and_effort(std::string api_key,
                                                                      std::optional<std::string> model,
                                                                      std::optional<std::string> reasoning_effort,
                                                                      HttpOpenAiApiClientOptions options = {});

  LlmProviderKind provider_kind() const override { return LlmProviderKind::OpenAiApi; }
  LlmResult<ExtractConceptsResponse> extract(const ExtractConceptsRequest& request) override;
  LlmResult<SummarizeTextResponse> summarize(const SummarizeTextRequest& request) override;
  LlmResult<RespondResponse> respond(const RespondRequest& request) override;
  LlmResult<JudgeDuplicateCandidatesResponse> judge_duplicates(const JudgeDuplicateCandidatesRequest& request) override;
  LlmResult<std::optional<std::string>> stream_respond(const RespondRequest& request,
                                                       LlmStreamEventSink& sink) override;

  // One logged request; the answer text parsed as exactly one JSON value.
  // Context is the source id or session id of the call ("-" when absent).
  LlmResult<OpenAiStructuredResult> execute_structured(LlmTask task, std::optional<std::string_view> context,
                                                       std::string prompt, nlohmann::json schema) const;

  const std::string& model() const noexcept { return model_; }
  const std::optional<std::string>& reasoning_effort() const noexcept { return reasoning_effort_; }

 private:
  std::string model_;
  std::optional<std::string> reasoning_effort_;
  std::shared_ptr<const OpenAiApiClient> client_;
};

namespace openai_api_provider {

// The answer records are those of the Codex adapter, read by the same rules.
using codex_cli_provider::CitationPayload;
using codex_cli_provider::ConceptLinkPayload;
using codex_cli_provider::ConceptRelationshipPayload;
using codex_cli_provider::CustomSectionPayload;
using codex_cli_provider::default_concept_level;
using codex_cli_provider::DuplicateCandidatePayload;
using codex_cli_provider::ExtractConceptPayload;
using codex_cli_provider::ExtractPayload;
using codex_cli_provider::FoldedExamplePayload;
using codex_cli_provider::RespondPayload;
using codex_cli_provider::RespondToolPayload;
using codex_cli_provider::SummarizePayload;
using codex_cli_provider::UpdatedConceptPayload;

nlohmann::json extract_schema();
nlohmann::json summarize_schema();
nlohmann::json respond_schema();

std::string build_extract_prompt(const ExtractConceptsRequest& request);
std::string build_summarize_prompt(const SummarizeTextRequest& request);
std::string build_respond_prompt(const RespondRequest& request);

// The answer values read into the port's records; a value that does not fit
// is InvalidResponse "OpenAI API {task} payload mismatch: {reason}".
LlmResult<ExtractConceptsResponse> read_extract_payload(const nlohmann::json& value);
LlmResult<SummarizeTextResponse> read_summarize_payload(const nlohmann::json& value);
LlmResult<RespondResponse> read_respond_payload(const nlohmann::json& value, std::optional<LlmUsage> usage);
LlmResult<JudgeDuplicateCandidatesResponse> read_duplicate_judgement_payload(const nlohmann::json& value);

}  // namespace openai_api_provider

}  // namespace qv::llm
