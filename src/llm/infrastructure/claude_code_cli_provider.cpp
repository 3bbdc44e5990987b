/*
 * Answers the port's operations by running the `claude` tool through a client and reading what it
 * prints. Extraction, summary and duplicate judgement go through execute_structured, which logs
 * one run and unwraps its envelope; the dialogue builds its own options, since it may resume a
 * session or search the web. The streaming dialogue feeds the tool's JSON lines one by one through
 * a StreamRespondState, which remembers the session id and whether the answer was sent, so that
 * the sink gets the answer text at most once. Runner errors are turned into port errors by
 * to_provider_error before they leave the provider.
 */
#include "llm/infrastructure/claude_code_cli_provider.hpp"

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "llm/infrastructure/cli_command.hpp"
#include "llm/infrastructure/cli_provider_prompts.hpp"
#include "llm/infrastructure/duplicate_judgement.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::llm {

using nlohmann::json;
namespace cc = claude_code_cli_provider;

namespace {

// Numbers the structured calls of every Claude Code provider of the process.
std::atomic<std::uint64_t> STRUCTURED_CALL_COUNTER{1};

constexpr std::string_view kAdapterSystemPrompt =
    "You are the Claude Code CLI adapter for quorvellin. Follow the requested JSON schema exactly, never wrap JSON "
    "in markdown, and do not invent facts that are not supported by the supplied input.";

// Passed to the shared prompt builder for the dialogue. The lines keep two kinds of tool apart:
// the search that the tool runs itself, and the app's own tools, which the answer can only ask for
// by name.
constexpr std::array<std::string_view, 3> kWebSearchLines{
    "- Claude Code built-in `WebSearch` is available in this dialogue. Use it yourself when external or current web "
    "information is genuinely needed.",
    "- `requestedTools` is only for app-managed tools listed in `availableTools` (for example `wiki_search`). Keep it "
    "empty unless one of those app-managed tools is clearly required.",
    "- Do not put built-in `WebSearch` into `requestedTools`; execute built-in `WebSearch` yourself when needed.",
};

// Every built-in tool but web search, so that a dialogue with web search can
// search and do nothing else.
constexpr std::array<std::string_view, 34> kDeniedTools{
    "Agent",     "AskUserQuestion",      "Bash",          "CronCreate",   "CronDelete",   "CronList",
    "Edit",      "EnterPlanMode",        "EnterWorktree", "ExitPlanMode", "ExitWorktree", "Glob",
    "Grep",      "ListMcpResourcesTool", "LSP",           "Monitor",      "NotebookEdit", "PowerShell",
    "Read",      "ReadMcpResourceTool",  "SendMessage",   "Skill",        "TaskCreate",   "TaskGet",
    "TaskList",  "TaskOutput",           "TaskStop",      "TaskUpdate",   "TeamCreate",   "TeamDelete",
    "TodoWrite", "ToolSearch",           "WebFetch",      "Write",
};

// Text for the log. Invalid UTF-8 is replaced while dumping, because the strict handler would
// throw, and a log line must not break the error path that wants it.
std::string payload_preview(const json& payload) {
  const auto text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  if (shared::count_scalar_values(text) <= 1200) return text;
  // Cut after 1200 characters, never inside one.
  std::size_t index = 0;
  for (int characters = 0; characters < 1200 && index < text.size(); ++characters) {
    const auto lead = static_cast<unsigned char>(text[index]);
    // The lead byte tells the length of the character: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, else four. For example 0xC3 steps over two bytes. This holds because the dump is
    // valid UTF-8 and index starts at a lead byte each time.
    index += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, index) + "...";
}

}  // namespace

namespace claude_code_cli_provider {

std::string_view adapter_system_prompt() {
  return kAdapterSystemPrompt;
}

// Base options shared by the structured tasks and the dialogue. `tools` is set, not left unset, so
// build_command_args writes the flag; respond_run_options unsets it for web search. The schema
// travels as compact JSON text in one argument.
ClaudeCodeCliRunOptions run_options(json schema, bool streaming, std::optional<std::string> model,
                                    std::optional<std::string> effort) {
  ClaudeCodeCliRunOptions options;
  options.model = std::move(model);
  options.effort = std::move(effort);
  options.append_system_prompt = std::string(kAdapterSystemPrompt);
  options.json_schema = schema.dump();
  options.tools = std::string();
  options.stream_json_output = streaming;
  // The tool accepts line-by-line JSON output in print mode only together with the verbose flag,
  // so the two are switched as a pair.
  options.verbose = streaming;
  return options;
}

std::string build_respond_prompt(const RespondRequest& request) {
  return build_cli_respond_prompt(request, kWebSearchLines);
}

// The `llm::` is needed: without it the name would find this very function and call itself without
// end.
json respond_schema() {
  return llm::respond_schema();
}

// The list names the denied tools one by one, so it has to be kept in step with the tool's
// built-in set. The text becomes the settings argument of a dialogue with web search.
std::string web_search_settings() {
  json deny = json::array();
  for (const auto tool : kDeniedTools) deny.push_back(tool);
  return json{{"permissions", json{{"deny", std::move(deny)}}}}.dump();
}

// Both word groups must match, whatever the case of the letters. "Session abc not found"
// qualifies; "Invalid model" does not, since it names neither a session nor a resume, and a new
// run without the session would not cure it.
bool should_repair_resume_session(const ClaudeCodeCliError& error) {
  if (error.kind() != ClaudeCodeCliError::Kind::ExecutionFailed) return false;
  const auto detail = ascii_lower(error.text());
  return contains_any(detail, {"resume", "session"}) &&
         contains_any(detail, {"not found", "invalid", "missing", "unknown", "cannot"});
}

LlmProviderError to_provider_error(const ClaudeCodeCliError& error) {
  constexpr auto kind = LlmProviderKind::ClaudeCodeCli;
  switch (error.kind()) {
    case ClaudeCodeCliError::Kind::NotInstalled:
      // from_io_error builds this kind from the executable alone, so the rest of the sentence is
      // added here.
      return LlmProviderError::unavailable(kind, error.text() + " is not installed");
    case ClaudeCodeCliError::Kind::AuthenticationRequired:
      return LlmProviderError::authentication_required(kind, error.text());
    case ClaudeCodeCliError::Kind::ExecutionFailed:
      return LlmProviderError::execution_failed(kind, error.text());
    case ClaudeCodeCliError::Kind::InvalidResponse:
      break;
  }
  return LlmProviderError::invalid_response(kind, error.text());
}

// The same answer can turn up in a stream event, in the assistant message and in the result line;
// the flag lets the first one through and drops the others. It is set only after the sink took the
// text, so a failed send does not count as sent.
LlmResult<void> emit_structured_payload_once(const json& answer, StreamRespondState& state, LlmStreamEventSink& sink) {
  if (state.structured_output_emitted) return {};
  QV_TRY(sink.send(LlmStreamTextDelta{answer.dump(-1, ' ', false, json::error_handler_t::replace)}));
  state.structured_output_emitted = true;
  return {};
}

LlmResult<void> maybe_emit_structured_output_from_tool_use_block(const json& block, StreamRespondState& state,
                                                                 LlmStreamEventSink& sink) {
  if (state.structured_output_emitted || !block.is_object()) return {};
  const auto type = block.find("type");
  const auto name = block.find("name");
  const auto input = block.find("input");
  // Comparing a JSON value with a text is false for other types, so a numeric `type` or `name` is
  // skipped here without a separate type check.
  if (type == block.end() || *type != "tool_use" || name == block.end() || *name != "StructuredOutput" ||
      input == block.end()) {
    return {};
  }
  // A partial or malformed tool input is skipped; the result line still follows.
  auto answer = parse_json_from_result_value(*input, LlmTask::Respond);
  // A refused block returns success and leaves the flag unset, so a later block or the result line
  // can still deliver the answer. The same reader checks the answer here as in the call without
  // streaming.
  if (!answer || !validate_respond_structured_payload(*answer)) return {};
  return emit_structured_payload_once(*answer, state, sink);
}

// Only the start of a content block is looked at. Later events that carry pieces of the input are
// ignored, so nothing is put together from fragments.
LlmResult<void> emit_structured_output_from_anthropic_event(const json& event, StreamRespondState& state,
                                                            LlmStreamEventSink& sink) {
  if (!event.is_object()) return {};
  const auto type = event.find("type");
  const auto block = event.find("content_block");
  if (type == event.end() || *type != "content_block_start" || block == event.end()) return {};
  return maybe_emit_structured_output_from_tool_use_block(*block, state, sink);
}

namespace {

LlmResult<void> process_stream_json_line(const json& line, std::optional<LlmUsage>& usage, StreamRespondState& state,
                                         LlmStreamEventSink& sink) {
  if (!line.is_object()) return {};
  // The session id is taken before the line's type is looked at, so an object line of whatever
  // type can supply it. The first usable id stays; a blank one is passed over so that a later line
  // may still give it.
  if (!state.session_id) {
    auto id = line.find("session_id");
    if (id == line.end()) id = line.find("sessionId");
    if (id != line.end() && id->is_string() && !shared::trim_white_space(id->get_ref<const std::string&>()).empty()) {
      state.session_id = id->get<std::string>();
    }
  }
  const auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return {};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "result") {
    const auto is_error = line.find("is_error");
    // Checked even when an answer has already gone out: a run that ends in an error fails the call
    // all the same.
    if (is_error != line.end() && is_error->is_boolean() && is_error->get<bool>()) {
      return std::unexpected(
          LlmProviderError::execution_failed(LlmProviderKind::ClaudeCodeCli, error_detail_from_payload(line)));
    }
    // Read before the early return below, because the finishing event needs the counts also when
    // the answer was sent from an earlier line.
    usage = usage_from_payload(line);
    if (state.structured_output_emitted) return {};
    auto outcome = QV_TRY(parse_structured_result(LlmTask::Respond, line));
    return emit_structured_payload_once(outcome.answer, state, sink);
  }
  if (kind == "assistant") {
    const auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return {};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return {};
    // A message may hold several blocks. The first one that is accepted is sent and the flag makes
    // the later ones do nothing; a sink failure ends the loop through QV_TRY.
    for (const auto& item : *content) QV_TRY(maybe_emit_structured_output_from_tool_use_block(item, state, sink));
    return {};
  }
  if (kind == "stream_event") {
    const auto event = line.find("event");
    if (event != line.end()) return emit_structured_output_from_anthropic_event(*event, state, sink);
  }
  return {};
}

}  // namespace

// Adds the error event to a failed line, so the caller must not send a second one for the same
// failure. A failure of the sink itself also comes through here.
LlmResult<void> process_stream_json_line_with_error_event(const json& line, std::optional<LlmUsage>& usage,
                                                          StreamRespondState& state, LlmStreamEventSink& sink) {
  auto processed = process_stream_json_line(line, usage, state, sink);
  // The failure is returned either way; a closed sink only misses the error event.
  if (!processed) (void)sink.send(LlmStreamError{processed.error().display()});
  return processed;
}

}  // namespace claude_code_cli_provider

ClaudeCodeCliProvider::ClaudeCodeCliProvider(std::unique_ptr<ClaudeCodeCliClient> client,
                                             std::optional<std::string> model, std::optional<std::string> effort)
    : model_(std::move(model)), effort_(std::move(effort)), client_(std::move(client)) {}

std::unique_ptr<ClaudeCodeCliProvider> ClaudeCodeCliProvider::new_with_model_and_effort(
    std::unique_ptr<ClaudeCodeCliRunner> runner, std::optional<std::string> model, std::optional<std::string> effort) {
  return std::make_unique<ClaudeCodeCliProvider>(std::move(runner), std::move(model), std::move(effort));
}

// Runs the tool without streaming and unwraps the envelope; turning the answer into a record is
// left to the caller. Both ways to fail are logged with the same call id, which ties the lines of
// one run together when several runs overlap.
LlmResult<cc::StructuredOutcome> ClaudeCodeCliProvider::execute_structured(LlmTask task, LlmLocale locale,
                                                                           std::optional<std::string_view> context,
                                                                           const std::string& prompt,
                                                                           json schema) const {
  // Relaxed order is enough: the number has to be unique, and no other memory is published through
  // it.
  const auto call_id = STRUCTURED_CALL_COUNTER.fetch_add(1, std::memory_order_relaxed);
  const std::string label = context ? std::string(*context) : std::string("-");
  const auto task_name = variant_name(task);
  // Sizes are logged, not the prompt. The start line comes before the blocking run, so a run that
  // hangs still leaves a trace.
  write_diagnostic_line(fmt::format(
      "[claude-cli] execute_structured start call_id={} task={} locale={} context={} prompt_chars={} thread_id={}",
      call_id, task_name, variant_name(locale), label, shared::count_scalar_values(prompt), current_thread_label()));
  auto run = client_->run_once(prompt, cc::run_options(std::move(schema), false, model_, effort_));
  if (!run) {
    write_diagnostic_line(fmt::format("[claude-cli] execute_structured failed call_id={} task={} context={} error={}",
                                      call_id, task_name, label, run.error().debug()));
    return std::unexpected(cc::to_provider_error(run.error()));
  }
  write_diagnostic_line(fmt::format(
      "[claude-cli] execute_structured raw result call_id={} task={} context={} stdout_chars={} stderr_chars={}",
      call_id, task_name, label, shared::count_scalar_values(run->stdout_text),
      shared::count_scalar_values(run->stderr_text)));
  auto outcome = cc::parse_structured_result(task, run->payload);
  // Reached when the process succeeded but its envelope did not, which includes a payload with
  // `is_error` true. The preview is logged for this case alone, and the error is then returned
  // unchanged.
  if (!outcome) {
    write_diagnostic_line(
        fmt::format("[claude-cli] execute_structured parse failed call_id={} task={} context={} error={}", call_id,
                    task_name, label, outcome.error().display()));
    write_diagnostic_line(
        fmt::format("[claude-cli] execute_structured payload preview call_id={} task={} context={} preview={}", call_id,
                    task_name, label, payload_preview(run->payload)));
  }
  return outcome;
}

// The source is checked before the prompt is built, so a refused document starts no process. The
// usage in the outcome is not passed on.
LlmResult<ExtractConceptsResponse> ClaudeCodeCliProvider::extract(const ExtractConceptsRequest& request) {
  QV_TRY(validate_source_document(request.source));
  auto outcome = QV_TRY(execute_structured(LlmTask::Extract, request.locale, request.source.source_id,
                                           build_extract_prompt(request), extract_schema()));
  return cc::read_extract_answer(outcome.answer);
}

LlmResult<SummarizeTextResponse> ClaudeCodeCliProvider::summarize(const SummarizeTextRequest& request) {
  QV_TRY(validate_source_document(request.source));
  auto outcome = QV_TRY(execute_structured(LlmTask::Summarize, request.locale, request.source.source_id,
                                           build_summarize_prompt(request), summarize_schema()));
  return cc::read_summarize_answer(outcome.answer);
}

// No single source belongs to this task, so the context is empty and the log shows "-".
LlmResult<JudgeDuplicateCandidatesResponse> ClaudeCodeCliProvider::judge_duplicates(
    const JudgeDuplicateCandidatesRequest& request) {
  auto outcome = QV_TRY(execute_structured(LlmTask::JudgeDuplicates, request.locale, std::nullopt,
                                           build_duplicate_judgement_prompt(request), duplicate_judgement_schema()));
  // This reader reports a plain text instead of a port error, so the provider kind and a prefix
  // are added here.
  auto judgements = read_duplicate_judgement_response(outcome.answer);
  if (!judgements) {
    return std::unexpected(LlmProviderError::invalid_response(
        LlmProviderKind::ClaudeCodeCli, "Claude Code CLI duplicate judgement payload mismatch: " + judgements.error()));
  }
  return std::move(*judgements);
}

ClaudeCodeCliRunOptions ClaudeCodeCliProvider::respond_run_options(const RespondRequest& request,
                                                                   bool streaming) const {
  auto options = cc::run_options(cc::respond_schema(), streaming, model_, effort_);
  options.resume_session_id = request.resume_session_id;
  if (request.allow_web_research) {
    // These four settings work together. Unsetting `tools` leaves its flag off the command line,
    // which makes the built-in tools available again; the deny list then takes away the named
    // ones, and WebSearch is allowed in advance, since nobody can answer a permission question in
    // print mode.
    options.tools.reset();
    options.settings = cc::web_search_settings();
    options.permission_mode = "dontAsk";
    options.allowed_tools = "WebSearch";
  }
  return options;
}

LlmResult<RespondResponse> ClaudeCodeCliProvider::respond(const RespondRequest& request) {
  QV_TRY(require_query(request));
  const auto prompt = cc::build_respond_prompt(request);
  auto options = respond_run_options(request, false);
  auto run = client_->run_once(prompt, options);
  // The retry happens at most once and only when a session id was sent, so an error that merely
  // reads like a session problem cannot start a second run. Other failures keep their first error.
  if (!run && options.resume_session_id && cc::should_repair_resume_session(run.error())) {
    // The tool forgot the session: answer once more without it.
    options.resume_session_id.reset();
    run = client_->run_once(prompt, options);
  }
  if (!run) return std::unexpected(cc::to_provider_error(run.error()));
  auto outcome = QV_TRY(cc::parse_structured_result(LlmTask::Respond, run->payload));
  return cc::read_respond_answer(outcome.answer, outcome.usage);
}

// The options come by value so that the session can be dropped here without touching the caller's
// copy. This covers a failure to start; stream_respond handles a session that fails on the first
// read.
LlmResult<std::unique_ptr<ClaudeCodeCliJsonStream>> ClaudeCodeCliProvider::start_stream(
    const std::string& prompt, ClaudeCodeCliRunOptions options) const {
  auto stream = client_->stream_json(prompt, options);
  if (!stream && options.resume_session_id && cc::should_repair_resume_session(stream.error())) {
    options.resume_session_id.reset();
    stream = client_->stream_json(prompt, options);
  }
  if (!stream) return std::unexpected(cc::to_provider_error(stream.error()));
  return std::move(*stream);
}

LlmResult<std::optional<std::string>> ClaudeCodeCliProvider::stream_respond(const RespondRequest& request,
                                                                            LlmStreamEventSink& sink) {
  QV_TRY(require_query(request));
  const auto prompt = cc::build_respond_prompt(request);
  auto stream = QV_TRY(start_stream(prompt, respond_run_options(request, true)));
  // The first line is read before an event is sent. Until then a stale session can be replaced
  // unseen by the sink, and a run that fails at once returns its error without a started event.
  auto first = stream->next_json();
  if (!first && request.resume_session_id && cc::should_repair_resume_session(first.error())) {
    // A stale session often shows only once the tool has started: begin a new
    // run without it; the first child is left to end by itself.
    auto options = respond_run_options(request, true);
    options.resume_session_id.reset();
    auto fresh = client_->stream_json(cc::build_respond_prompt(request), options);
    if (!fresh) return std::unexpected(cc::to_provider_error(fresh.error()));
    // Assigning destroys the first stream together with its command handle.
    stream = std::move(*fresh);
    first = stream->next_json();
  }
  if (!first) return std::unexpected(cc::to_provider_error(first.error()));

  QV_TRY(sink.send(LlmStreamStarted{LlmProviderKind::ClaudeCodeCli, LlmTask::Respond}));
  std::optional<LlmUsage> usage;
  cc::StreamRespondState state;
  // An empty first value means the run ended cleanly without a line. The loop then reads once
  // more, gets the end again and stops.
  if (*first) QV_TRY(cc::process_stream_json_line_with_error_event(**first, usage, state, sink));
  for (;;) {
    auto line = stream->next_json();
    // Errors of the stream itself get their event here; errors found inside a line already got
    // theirs from process_stream_json_line_with_error_event.
    if (!line) {
      auto error = cc::to_provider_error(line.error());
      // The failure is returned either way; a closed sink only misses the error event.
      (void)sink.send(LlmStreamError{error.display()});
      return std::unexpected(std::move(error));
    }
    if (!*line) break;
    QV_TRY(cc::process_stream_json_line_with_error_event(**line, usage, state, sink));
  }
  // Reached only after the stream reported a clean end. `usage` stays empty unless a result line
  // set it.
  QV_TRY(sink.send(LlmStreamFinished{LlmFinishReason::Completed, usage}));
  return state.session_id;
}

}  // namespace qv::llm
