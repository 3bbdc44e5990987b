/*
 * Answers the port's four tasks, and a replayed stream, through one structured call to the OpenAI
 * API client. Each task pairs a prompt with a closed schema, runs execute_structured, and hands
 * the parsed JSON to the reader for its payload. Prompts, schemas and decoders are largely shared
 * with the other adapters; what is added here is the adapter sentence, the provider's name in
 * errors and the diagnostic lines. The provider's methods change none of its members, and the only
 * state that calls share is the process-wide counter.
 */
#include "llm/infrastructure/openai_api_provider.hpp"

#include <atomic>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/cli_provider_prompts.hpp"
#include "llm/infrastructure/codex_cli_provider.hpp"
#include "llm/infrastructure/duplicate_judgement.hpp"
#include "llm/infrastructure/structured_answer_support.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {

using nlohmann::json;
namespace oa = openai_api_provider;

namespace {

// Numbers the structured calls of every OpenAI provider of the process; the
// numbers only tie the diagnostic lines of one call together.
std::atomic<std::uint64_t> STRUCTURED_CALL_COUNTER{1};

// Sent as the instructions of every request, and also placed at the head of the extract, summarize
// and respond prompts. The duplicate judgement prompt is passed on without it.
constexpr std::string_view kAdapterSentence =
    "You are quorvellin's structured LLM adapter. Return only JSON that matches the schema exactly.";

// Ties the shared decoders to this provider: a payload that does not decode becomes an error that
// names OpenAI API and the operation.
template <class T>
LlmResult<T> decoded_or_mismatch(codex_cli_provider::Decoded<T> decoded, std::string_view operation) {
  return payload_or_mismatch(std::move(decoded), LlmProviderKind::OpenAiApi, "OpenAI API", operation);
}

}  // namespace

namespace openai_api_provider {

// The same closed schemas as the Codex adapter's: capitalised surprise words,
// every property required, optional values typed as a union with null.
json extract_schema() {
  return codex_cli_provider::extract_schema();
}
json summarize_schema() {
  // The llm:: prefix is needed: an unqualified call would find this very function and recurse
  // without end. The same holds for respond_schema below.
  return llm::summarize_schema();
}
json respond_schema() {
  return llm::respond_schema();
}

std::string build_extract_prompt(const ExtractConceptsRequest& request) {
  return fmt::format("{}\n\n{}", kAdapterSentence, llm::build_extract_prompt(request));
}

std::string build_respond_prompt(const RespondRequest& request) {
  return fmt::format("{}\n\n{}", kAdapterSentence, llm::build_respond_prompt(request));
}

std::string build_summarize_prompt(const SummarizeTextRequest& request) {
  return plain_summarize_prompt(kAdapterSentence, request);
}

LlmResult<ExtractConceptsResponse> read_extract_payload(const json& value) {
  auto payload = QV_TRY(decoded_or_mismatch(codex_cli_provider::decode_extract_payload(value), "extract"));
  // The payload is moved from here and must not be read afterwards.
  return std::move(payload).into_domain();
}

LlmResult<SummarizeTextResponse> read_summarize_payload(const json& value) {
  auto payload = QV_TRY(decoded_or_mismatch(codex_cli_provider::decode_summarize_payload(value), "summarize"));
  return SummarizeTextResponse{std::move(payload.summary), std::move(payload.title)};
}

// The only reader that takes the token usage; the other tasks drop the counts the call returned.
LlmResult<RespondResponse> read_respond_payload(const json& value, std::optional<LlmUsage> usage) {
  auto payload = QV_TRY(decoded_or_mismatch(codex_cli_provider::decode_respond_payload(value), "respond"));
  return respond_response_from_payload(std::move(payload), usage);
}

LlmResult<JudgeDuplicateCandidatesResponse> read_duplicate_judgement_payload(const json& value) {
  return decoded_or_mismatch(codex_cli_provider::decode_duplicate_judgements(value), "duplicate judgement");
}

}  // namespace openai_api_provider

// Only an absent model selects the default; an empty string counts as given and is sent as it is.
OpenAiApiProvider::OpenAiApiProvider(std::shared_ptr<const OpenAiApiClient> client, std::optional<std::string> model,
                                     std::optional<std::string> reasoning_effort)
    : model_(model ? std::move(*model) : std::string(kDefaultOpenAiApiModel)),
      reasoning_effort_(std::move(reasoning_effort)),
      client_(std::move(client)) {}

std::unique_ptr<OpenAiApiProvider> OpenAiApiProvider::new_with_model_and_effort(
    std::string api_key, std::optional<std::string> model, std::optional<std::string> reasoning_effort,
    HttpOpenAiApiClientOptions options) {
  return std::make_unique<OpenAiApiProvider>(
      std::make_shared<HttpOpenAiApiClient>(std::move(api_key), std::move(options)), std::move(model),
      std::move(reasoning_effort));
}

// The one path to the service for all tasks. Transport and service errors are mapped to the port's
// form, and text that is not JSON becomes InvalidResponse. Whether the JSON fits the task is left
// to the payload readers. The context serves only as a label in the diagnostic lines and is not
// part of the request.
LlmResult<OpenAiStructuredResult> OpenAiApiProvider::execute_structured(LlmTask task,
                                                                        std::optional<std::string_view> context,
                                                                        std::string prompt, json schema) const {
  // Relaxed order is enough: the increment is atomic, so numbers are not handed out twice, and no
  // other data is published through the counter.
  const auto call_id = STRUCTURED_CALL_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const std::string label = context ? std::string(*context) : std::string("-");
  const auto task_name = variant_name(task);
  // Must come before the request is built, because that moves the prompt away and its length could
  // no longer be counted. The line gives the length, not the text.
  write_diagnostic_line(fmt::format(
      "[openai-api] execute_structured start call_id={} task={} context={} model={} prompt_chars={} thread_id={}",
      call_id, task_name, label, model_, shared::count_scalar_values(prompt), current_thread_label()));
  // Filled by position, in the order model, instructions, input, effort, schema. The first three
  // are all strings, so the compiler would not notice a swap.
  const OpenAiApiRequest request{model_, std::string(kAdapterSentence), std::move(prompt), reasoning_effort_,
                                 std::move(schema)};
  auto answer = client_->send_message(request);
  if (!answer) {
    write_diagnostic_line(fmt::format("[openai-api] execute_structured failed call_id={} task={} context={} error={}",
                                      call_id, task_name, label, answer.error().debug()));
    return std::unexpected(answer.error().to_provider_error());
  }
  write_diagnostic_line(
      fmt::format("[openai-api] execute_structured raw result call_id={} task={} context={} text_chars={}", call_id,
                  task_name, label, shared::count_scalar_values(answer->text)));
  // White space around the object is dropped before the strict parse. Anything else around it,
  // such as a Markdown fence, makes the answer invalid JSON.
  auto parsed = shared::parse_json_strict(shared::trim_white_space(answer->text));
  if (!parsed) {
    write_diagnostic_line(
        fmt::format("[openai-api] execute_structured parse failed call_id={} task={} context={} error={}", call_id,
                    task_name, label, parsed.error()));
    return std::unexpected(LlmProviderError::invalid_response(LlmProviderKind::OpenAiApi,
                                                              "OpenAI API returned invalid JSON: " + parsed.error()));
  }
  return OpenAiStructuredResult{std::move(*parsed), answer->usage};
}

LlmResult<ExtractConceptsResponse> OpenAiApiProvider::extract(const ExtractConceptsRequest& request) {
  // A source that fails this check is turned away before any request is made, so it costs no call.
  QV_TRY(require_source_content(request.source));
  auto result = QV_TRY(execute_structured(LlmTask::Extract, request.source.source_id, oa::build_extract_prompt(request),
                                          oa::extract_schema()));
  return oa::read_extract_payload(result.value);
}

LlmResult<SummarizeTextResponse> OpenAiApiProvider::summarize(const SummarizeTextRequest& request) {
  QV_TRY(require_source_content(request.source));
  auto result = QV_TRY(execute_structured(LlmTask::Summarize, request.source.source_id,
                                          oa::build_summarize_prompt(request), oa::summarize_schema()));
  return oa::read_summarize_payload(result.value);
}

LlmResult<RespondResponse> OpenAiApiProvider::respond(const RespondRequest& request) {
  QV_TRY(require_query(request));
  // A view into the request's own session id; the request outlives the call, so the view stays
  // valid. Without a session to resume, the diagnostic lines show "-".
  std::optional<std::string_view> context;
  if (request.resume_session_id) context = *request.resume_session_id;
  auto result =
      QV_TRY(execute_structured(LlmTask::Respond, context, oa::build_respond_prompt(request), oa::respond_schema()));
  return oa::read_respond_payload(result.value, result.usage);
}

LlmResult<JudgeDuplicateCandidatesResponse> OpenAiApiProvider::judge_duplicates(
    const JudgeDuplicateCandidatesRequest& request) {
  // There is no check ahead of this call and no context to show, so the request goes out whatever
  // the number of candidates. The prompt and schema are the ones every provider shares, with no
  // prefix from this adapter.
  auto result = QV_TRY(execute_structured(LlmTask::JudgeDuplicates, std::nullopt,
                                          build_duplicate_judgement_prompt(request), duplicate_judgement_schema()));
  return oa::read_duplicate_judgement_payload(result.value);
}

// Not a stream on the wire: the finished answer is replayed as started, one
// delta holding the whole answer object, and finished. A failed answer sends
// nothing, so the sink never sees an error event from this responder.
LlmResult<std::optional<std::string>> OpenAiApiProvider::stream_respond(const RespondRequest& request,
                                                                        LlmStreamEventSink& sink) {
  // Blocks until the whole answer has been read and decoded, so the sink gets nothing while the
  // model is at work.
  auto response = QV_TRY(respond(request));
  return replay_respond_as_stream(response, LlmProviderKind::OpenAiApi, "OpenAI API", sink);
}

}  // namespace qv::llm
