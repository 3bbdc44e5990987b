/*
 * Runs the provider operations through the Codex command-line tool. An operation builds its prompt
 * and schema, passes both to execute_structured, and decodes the returned JSON into a payload or
 * response type; runner, parse and decode failures become provider errors on the way. Runs get
 * fresh options made from the provider's settings, and only the dialogue changes them, to set web
 * search. The one state shared between providers is the call counter, which ties the diagnostic
 * lines of a call together. Streaming is a finished dialogue answer replayed as events.
 */
#include "llm/infrastructure/codex_cli_provider.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/cli_provider_prompts.hpp"
#include "llm/infrastructure/duplicate_judgement.hpp"
#include "llm/infrastructure/structured_answer_support.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {

using nlohmann::json;
namespace cx = codex_cli_provider;

namespace {

// Numbers the structured calls of every Codex provider of the process.
std::atomic<std::uint64_t> STRUCTURED_CALL_COUNTER{1};

// Opens the extract, summarize and respond prompts; the duplicate-judgement prompt is passed on
// without it.
constexpr std::string_view kSystemLine = "You are quorvellin's structured LLM adapter. Follow the schema exactly.";

// Each entry is one rule without a line break, because build_cli_respond_prompt puts one before
// every line it adds.
constexpr std::array<std::string_view, 3> kWebSearchLines{
    "- Codex built-in web search is available in this dialogue. Use it yourself when external or current web "
    "information is genuinely needed.",
    "- `requestedTools` is only for app-managed tools listed in `availableTools` (for example `wiki_search`). Keep it "
    "empty unless one of those app-managed tools is clearly required.",
    "- Do not put built-in web search into `requestedTools`; execute built-in web search yourself when needed.",
};

template <class T>
LlmResult<T> decoded_or_mismatch(cx::Decoded<T> decoded, std::string_view operation) {
  return payload_or_mismatch(std::move(decoded), LlmProviderKind::CodexCli, "Codex CLI", operation);
}

}  // namespace

namespace codex_cli_provider {

// The shared extraction schema with the surprise choice this tool is asked for.
json extract_schema() {
  json schema = llm::extract_schema();
  // operator[] adds a missing key instead of failing, so this path must match the shared schema's
  // layout; after a rename there, the choices would land in a new branch of their own. Medium is
  // listed although surprise_from_payload reaches it only as its fallback.
  schema["properties"]["concepts"]["items"]["properties"]["surprise"]["enum"] = json::array({"High", "Medium", "Low"});
  return schema;
}

// Goes through this namespace's extract_schema(), so the surprise choices above are included.
json concept_schema() {
  return extract_schema()["properties"]["concepts"]["items"];
}
json citation_schema() {
  return concept_schema()["properties"]["citations"]["items"];
}
json summarize_schema() {
  return llm::summarize_schema();
}
json respond_schema() {
  return llm::respond_schema();
}

std::string build_extract_prompt(const ExtractConceptsRequest& request) {
  return fmt::format("{}\n\n{}", kSystemLine, llm::build_extract_prompt(request));
}

std::string build_summarize_prompt(const SummarizeTextRequest& request) {
  return plain_summarize_prompt(kSystemLine, request);
}

std::string build_respond_prompt(const RespondRequest& request) {
  return fmt::format("{}\n\n{}", kSystemLine, build_cli_respond_prompt(request, kWebSearchLines));
}

// InvalidResponse leaves the switch for the final return. That gives each path a result without a
// default case, which would keep the compiler from warning about a kind that has no case.
LlmProviderError to_provider_error(const CodexCliError& error) {
  constexpr auto kind = LlmProviderKind::CodexCli;
  switch (error.kind()) {
    case CodexCliError::Kind::NotInstalled:
      return LlmProviderError::unavailable(kind, error.text() + " is not installed");
    case CodexCliError::Kind::AuthenticationRequired:
      return LlmProviderError::authentication_required(kind, error.text());
    case CodexCliError::Kind::ExecutionFailed:
      return LlmProviderError::execution_failed(kind, error.text());
    case CodexCliError::Kind::InvalidResponse:
      break;
  }
  return LlmProviderError::invalid_response(kind, error.text());
}

}  // namespace codex_cli_provider

CodexCliProvider::CodexCliProvider(CodexCliRunner runner, std::optional<std::string> model,
                                   std::optional<std::string> reasoning_effort)
    : runner_(std::move(runner)), model_(std::move(model)), reasoning_effort_(std::move(reasoning_effort)) {}

// Made anew for each call, so respond() can set web search without affecting other calls. An unset
// model keeps the default one, whereas the reasoning effort is assigned even when unset.
CodexCliRunOptions CodexCliProvider::run_options() const {
  auto options = CodexCliRunOptions::defaults();
  if (model_) options.model = *model_;
  options.reasoning_effort = reasoning_effort_;
  options.working_directory = work_base_directory_;
  return options;
}

// Returns the answer as parsed JSON, not yet checked against a payload type. The diagnostic lines
// repeat call_id because calls running at the same time may interleave, and they give the prompt
// and the answer as lengths rather than as text.
LlmResult<json> CodexCliProvider::execute_structured(LlmTask task, std::optional<std::string_view> context,
                                                     const std::string& prompt, const json& schema,
                                                     CodexCliRunOptions options) const {
  // fetch_add returns the value before the increment, so the first call of the process is number
  // 1, and no two concurrent calls share a number.
  const auto call_id = STRUCTURED_CALL_COUNTER.fetch_add(1);
  const std::string label = context ? std::string(*context) : std::string("-");
  const auto task_name = variant_name(task);
  write_diagnostic_line(
      fmt::format("[codex-cli] execute_structured start call_id={} task={} context={} prompt_chars={} thread_id={}",
                  call_id, task_name, label, shared::count_scalar_values(prompt), current_thread_label()));
  auto run = runner_.run_with_schema(prompt, schema, options);
  if (!run) {
    write_diagnostic_line(fmt::format("[codex-cli] execute_structured failed call_id={} task={} context={} error={}",
                                      call_id, task_name, label, run.error().debug()));
    return std::unexpected(cx::to_provider_error(run.error()));
  }
  write_diagnostic_line(
      fmt::format("[codex-cli] execute_structured raw result call_id={} task={} context={} text_chars={}", call_id,
                  task_name, label, shared::count_scalar_values(run->output)));
  auto parsed = shared::parse_json_strict(shared::trim_white_space(run->output));
  if (!parsed) {
    write_diagnostic_line(
        fmt::format("[codex-cli] execute_structured parse failed call_id={} task={} context={} error={}", call_id,
                    task_name, label, parsed.error()));
    return std::unexpected(LlmProviderError::invalid_response(LlmProviderKind::CodexCli,
                                                              "Codex CLI returned invalid JSON: " + parsed.error()));
  }
  return std::move(*parsed);
}

// The source check comes first, so a rejected source costs no tool run. Prompt, schema and decoder
// belong together: a required key renamed only in the schema would make answers that follow it
// fail in the decoder.
LlmResult<ExtractConceptsResponse> CodexCliProvider::extract(const ExtractConceptsRequest& request) {
  QV_TRY(require_source_content(request.source));
  const auto answer =
      QV_TRY(execute_structured(LlmTask::Extract, request.source.source_id, cx::build_extract_prompt(request),
                                cx::extract_schema(), run_options()));
  auto payload = QV_TRY(decoded_or_mismatch(cx::decode_extract_payload(answer), "extract"));
  return std::move(payload).into_domain();
}

LlmResult<SummarizeTextResponse> CodexCliProvider::summarize(const SummarizeTextRequest& request) {
  QV_TRY(require_source_content(request.source));
  const auto answer =
      QV_TRY(execute_structured(LlmTask::Summarize, request.source.source_id, cx::build_summarize_prompt(request),
                                cx::summarize_schema(), run_options()));
  auto payload = QV_TRY(decoded_or_mismatch(cx::decode_summarize_payload(answer), "summarize"));
  return SummarizeTextResponse{std::move(payload.summary), std::move(payload.title)};
}

LlmResult<RespondResponse> CodexCliProvider::respond(const RespondRequest& request) {
  QV_TRY(require_query(request));
  auto options = run_options();
  options.web_search = request.allow_web_research;
  std::optional<std::string_view> context;
  // The view borrows the text from the request, which outlives the call. Here the session id
  // serves as the context label of the diagnostic lines.
  if (request.resume_session_id) context = *request.resume_session_id;
  const auto answer = QV_TRY(
      execute_structured(LlmTask::Respond, context, cx::build_respond_prompt(request), cx::respond_schema(), options));
  auto payload = QV_TRY(decoded_or_mismatch(cx::decode_respond_payload(answer), "respond"));
  // This tool reports no token usage.
  return respond_response_from_payload(std::move(payload), std::nullopt);
}

LlmResult<JudgeDuplicateCandidatesResponse> CodexCliProvider::judge_duplicates(
    const JudgeDuplicateCandidatesRequest& request) {
  // No single source stands behind this call, so its diagnostic lines show "-" as the context.
  const auto answer =
      QV_TRY(execute_structured(LlmTask::JudgeDuplicates, std::nullopt, build_duplicate_judgement_prompt(request),
                                duplicate_judgement_schema(), run_options()));
  return decoded_or_mismatch(cx::decode_duplicate_judgements(answer), "duplicate judgement");
}

LlmResult<std::optional<std::string>> CodexCliProvider::stream_respond(const RespondRequest& request,
                                                                       LlmStreamEventSink& sink) {
  // The whole answer is fetched before the sink is used, so a failed call returns its error
  // without having sent an event.
  auto response = QV_TRY(respond(request));
  return replay_respond_as_stream(response, LlmProviderKind::CodexCli, "Codex CLI", sink);
}

}  // namespace qv::llm
