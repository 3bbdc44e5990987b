/*
 * Answers the port's operations by sending the Claude Messages API a prompt joined to a JSON
 * schema and turning the reply into port records. One-shot operations pass through
 * execute_structured, which sends the request, logs its progress and parses the reply; a reader
 * for the task then maps the JSON. The streaming operation bypasses that path: it forwards text to
 * the sink as it arrives and gathers token counts, stop reason and first failure in locals that
 * are judged once the client returns. Failures travel as LlmProviderError values, and calls share
 * only the fixed model, the client and a counter for log lines.
 */
#include "llm/infrastructure/claude_api_provider.hpp"

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/duplicate_judgement.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm {

using nlohmann::json;

namespace {

// Numbers the structured calls of this adapter in its diagnostic lines.
std::atomic<std::uint64_t> STRUCTURED_CALL_COUNTER{1};

constexpr std::string_view kSystemText =
    "You are the Claude API adapter for quorvellin. Follow the requested JSON schema exactly, never wrap JSON in "
    "markdown, and do not invent facts that are not supported by the supplied input.";

void log_line(const std::string& line) {
  shared::report(line);
}

// std::thread::id gives no direct access to its number, so its text is taken through operator<<.
std::string thread_label() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// The trimmed text serves the test alone; the request keeps its query as given. A query of only
// spaces is rejected here, before any API call is made.
LlmResult<void> query_is_present(const RespondRequest& request) {
  if (shared::trim_white_space(request.query).empty()) {
    return std::unexpected(LlmProviderError::validation("query must not be empty"));
  }
  return {};
}

}  // namespace

std::string_view claude_api_system_text() {
  return kSystemText;
}

// Prompt and schema are format arguments, not part of the format string, so braces inside either
// are copied literally.
std::string claude_api_user_message(std::string_view prompt, const json& schema) {
  return fmt::format("{}\n\nReturn only raw JSON that matches this schema exactly:\n{}", prompt, pretty_json(schema));
}

// An absent model selects the default; a model that is present is taken as it is, even when empty.
ClaudeApiProvider::ClaudeApiProvider(std::shared_ptr<const ClaudeApiClient> client, std::optional<std::string> model)
    : model_(model ? std::move(*model) : std::string(kDefaultClaudeApiModel)), client_(std::move(client)) {}

// The key moves into the HTTP client; the provider keeps no copy of it.
std::unique_ptr<ClaudeApiProvider> ClaudeApiProvider::new_with_model(std::string api_key,
                                                                     std::optional<std::string> model,
                                                                     HttpClaudeApiClientOptions options) {
  return std::make_unique<ClaudeApiProvider>(
      std::make_shared<HttpClaudeApiClient>(std::move(api_key), std::move(options)), std::move(model));
}

// Success means the reply was well-formed JSON, not that it matches the schema: checking the shape
// is left to the reader each caller applies to the value.
LlmResult<ClaudeStructuredResult> ClaudeApiProvider::execute_structured(LlmTask task, LlmLocale locale,
                                                                        std::optional<std::string_view> context,
                                                                        std::string prompt, json schema) const {
  // fetch_add returns the value before the increment, so the first call is 1 and concurrent calls
  // get distinct ids that tie their interleaved log lines together.
  const auto call_id = STRUCTURED_CALL_COUNTER.fetch_add(1);
  const std::string label = context ? std::string(*context) : std::string("-");
  // prompt_chars covers the caller's prompt alone; the schema and instruction are joined to it
  // afterwards.
  log_line(fmt::format(
      "[claude-api] execute_structured start call_id={} task={} locale={} context={} model={} prompt_chars={} "
      "thread_id={}",
      call_id, variant_name(task), variant_name(locale), label, model_, shared::count_scalar_values(prompt),
      thread_label()));
  const ClaudeApiRequest request{model_, std::string(kSystemText), claude_api_user_message(prompt, schema)};
  auto answer = client_->send_message(request);
  if (!answer) {
    log_line(fmt::format("[claude-api] execute_structured failed call_id={} task={} context={} error={}", call_id,
                         variant_name(task), label, answer.error().debug()));
    return std::unexpected(answer.error().to_provider_error());
  }
  log_line(fmt::format("[claude-api] execute_structured raw result call_id={} task={} context={} text_chars={}",
                       call_id, variant_name(task), label, shared::count_scalar_values(answer->text)));
  // The system text forbids markdown, but a model can still fence its JSON, so the text passes
  // through strip_json_fence before the strict parse.
  auto parsed = shared::parse_json_strict(strip_json_fence(answer->text));
  if (!parsed) {
    auto error = LlmProviderError::invalid_response(
        LlmProviderKind::ClaudeApi,
        fmt::format("failed to parse structured result for task `{}`: {}", variant_name(task), parsed.error()));
    log_line(fmt::format("[claude-api] execute_structured parse failed call_id={} task={} context={} error={}", call_id,
                         variant_name(task), label, error.display()));
    return std::unexpected(std::move(error));
  }
  return ClaudeStructuredResult{answer->usage, std::move(*parsed)};
}

LlmResult<ExtractConceptsResponse> ClaudeApiProvider::extract(const ExtractConceptsRequest& request) {
  // Validation comes first so that a rejected document costs no API request.
  QV_TRY(validate_source_document(request.source));
  auto result = QV_TRY(execute_structured(LlmTask::Extract, request.locale, request.source.source_id,
                                          build_extract_prompt(request), extract_schema()));
  return read_extract_answer(result.value);
}

LlmResult<SummarizeTextResponse> ClaudeApiProvider::summarize(const SummarizeTextRequest& request) {
  QV_TRY(validate_source_document(request.source));
  auto result = QV_TRY(execute_structured(LlmTask::Summarize, request.locale, request.source.source_id,
                                          build_summarize_prompt(request), summarize_schema()));
  return read_summarize_answer(result.value);
}

LlmResult<RespondResponse> ClaudeApiProvider::respond(const RespondRequest& request) {
  QV_TRY(query_is_present(request));
  // The view points into the request, which outlives the call. execute_structured uses it only as
  // the label of its log lines.
  std::optional<std::string_view> context;
  if (request.resume_session_id) context = *request.resume_session_id;
  auto result = QV_TRY(
      execute_structured(LlmTask::Respond, request.locale, context, build_respond_prompt(request), respond_schema()));
  // Of the one-shot operations, this alone hands the token usage on to its reader.
  return read_respond_answer(result.value, result.usage);
}

LlmResult<JudgeDuplicateCandidatesResponse> ClaudeApiProvider::judge_duplicates(
    const JudgeDuplicateCandidatesRequest& request) {
  auto result = QV_TRY(execute_structured(LlmTask::JudgeDuplicates, request.locale, std::nullopt,
                                          build_duplicate_judgement_prompt(request), duplicate_judgement_schema()));
  // The reader reports a mismatch as plain text, so it is wrapped here into the port's error type.
  auto judgements = read_duplicate_judgement_response(result.value);
  if (!judgements) {
    return std::unexpected(LlmProviderError::invalid_response(
        LlmProviderKind::ClaudeApi, "Claude API duplicate judgement payload mismatch: " + judgements.error()));
  }
  return std::move(*judgements);
}

// The sink sees a start event, the text deltas, then a finish or an error event. A failure is also
// returned, so a caller need not watch the sink to learn of it.
LlmResult<std::optional<std::string>> ClaudeApiProvider::stream_respond(const RespondRequest& request,
                                                                        LlmStreamEventSink& sink) {
  QV_TRY(query_is_present(request));
  const ClaudeApiRequest api_request{model_, std::string(kSystemText),
                                     claude_api_user_message(build_respond_prompt(request), respond_schema())};
  // The callback captures these locals by reference and fills them while send_message_stream runs;
  // they are read only after it returns.
  bool started = false;
  std::optional<LlmProviderError> failure;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<LlmFinishReason> stop_reason;

  // The stream is always read to its end; after a failure the later events are dropped.
  const ClaudeApiStreamCallback on_event = [&](ClaudeApiStreamEvent event) -> ClaudeApiResult<void> {
    // Returning success keeps the client reading, and the early exit keeps the first failure from
    // being overwritten by a later one.
    if (failure) return {};
    // The start event waits for the first stream event, so a call refused outright sends nothing
    // to the sink. The flag is set only after a successful send, so a sink that refused the start
    // gets no error event either.
    if (!started) {
      if (auto sent = sink.send(LlmStreamStarted{LlmProviderKind::ClaudeApi, LlmTask::Respond}); !sent) {
        failure = std::move(sent).error();
        return {};
      }
      started = true;
    }
    std::visit(
        [&](auto& value) {
          using Event = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Event, ClaudeStreamTextDelta>) {
            // The text is forwarded unparsed: a delta is a fragment of the JSON reply and need not
            // be valid JSON by itself.
            if (auto sent = sink.send(LlmStreamTextDelta{std::move(value.text)}); !sent)
              failure = std::move(sent).error();
          } else if constexpr (std::is_same_v<Event, ClaudeStreamUsage>) {
            // Counts may be spread over several frames, and a missing one must not erase an
            // earlier one. Input 25 and output 1, followed by output 40 alone, ends as 25 and 40.
            if (value.input_tokens) input_tokens = value.input_tokens;
            if (value.output_tokens) output_tokens = value.output_tokens;
          } else if constexpr (std::is_same_v<Event, ClaudeStreamStop>) {
            // The closing frame carries the sentinel instead of a reason, so it leaves stop_reason
            // as it was.
            if (value.reason == kMessageStopSentinel) return;
            // A cut answer holds only the start of the reply, and a declined one
            // none: neither is finished as an answer, whatever text came first.
            if (const auto state = service_state_of_stop_reason(value.reason);
                state != LlmProviderError::ServiceState::Unstated) {
              failure = LlmProviderError::execution_failed(
                            LlmProviderKind::ClaudeApi,
                            fmt::format("{} (stop_reason {})", service_state_words(state), value.reason))
                            .with_service_state(state);
              return;
            }
            stop_reason = LlmFinishReason::Completed;
          } else {
            // The frame's type says what the service is in; its text is the service's own.
            const auto state = service_state_of_error_type(value.type);
            // A type with no matching words yields the message alone, without a leading colon.
            const auto words = service_state_words(state);
            failure = LlmProviderError::execution_failed(
                          LlmProviderKind::ClaudeApi,
                          words.empty() ? value.message : fmt::format("{}: {}", words, value.message))
                          .with_service_state(state);
          }
        },
        event);
    return {};
  };

  // The page gets the failure's code; its text (the service's own) goes to the log.
  auto streamed = client_->send_message_stream(api_request, on_event);
  // This is checked before the client's own result, so a recorded failure wins when both exist.
  // The callback never returns an error, so one in streamed comes from the client.
  if (failure) {
    shared::report("[claude-api] stream failed: {}", failure->display());
    // The failure is returned either way; a closed sink only misses the error event.
    if (started) (void)sink.send(LlmStreamError{provider_error_code(*failure)});
    return std::unexpected(std::move(*failure));
  }
  if (!streamed) {
    auto error = streamed.error().to_provider_error();
    shared::report("[claude-api] stream failed: {}", error.display());
    // The failure is returned either way; a closed sink only misses the error event.
    if (started) (void)sink.send(LlmStreamError{provider_error_code(error)});
    return std::unexpected(std::move(error));
  }
  // A stream that ended well without a single event still gets its start before its finish.
  if (!started) QV_TRY(sink.send(LlmStreamStarted{LlmProviderKind::ClaudeApi, LlmTask::Respond}));
  std::optional<LlmUsage> usage;
  // One missing count becomes 0, so output 40 alone gives 0 and 40; with both missing, usage stays
  // absent rather than reading as zero.
  if (input_tokens || output_tokens) usage = usage_from_counts(input_tokens.value_or(0), output_tokens.value_or(0));
  QV_TRY(sink.send(LlmStreamFinished{stop_reason.value_or(LlmFinishReason::Completed), usage}));
  // The empty optional is the success value here; the reply's text went out through the sink
  // alone.
  return std::optional<std::string>();
}

}  // namespace qv::llm
