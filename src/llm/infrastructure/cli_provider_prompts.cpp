/*
 * Builds the dialogue prompt for the command-line providers: fixed rules, then the workspace
 * schema section, then the request as pretty-printed JSON. Which tool rules go in depends on
 * whether the request allows web research, and the caller supplies the wording for that case. The
 * other functions serve the same calls: a query check and the parts of a diagnostic line.
 */
#include "llm/infrastructure/cli_provider_prompts.hpp"

#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "llm/infrastructure/claude_api_answers.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::llm {

using nlohmann::json;

json respond_input_json(const RespondRequest& request) {
  json tools = json::array();
  for (const auto& tool : request.available_tools) tools.push_back(tool_json(tool));
  json messages = json::array();
  for (const auto& message : request.messages) {
    messages.push_back(json{{"role", json_text(message.role)}, {"content", message.content}});
  }
  // The default json object keeps its keys sorted, so the prompt shows them alphabetically
  // whatever order they are listed in here.
  return json{{"availableTools", std::move(tools)},
              {"context", json{{"coreText", request.context.core_text},
                               {"relatedWikiTexts", request.context.related_wiki_texts},
                               {"mentionedSourceTexts", request.context.mentioned_source_texts},
                               {"tokenCount", request.context.token_count}}},
              {"mentionedConceptIds", request.mentioned_concept_ids},
              {"messages", std::move(messages)},
              {"query", request.query}};
}

std::string build_cli_respond_prompt(const RespondRequest& request,
                                     std::span<const std::string_view> web_search_lines) {
  // This text ends without a line break, so each rule added below brings its own.
  std::string prompt = fmt::format(
      "Task: answer the user's question for the dialogue context.\nRules:\n- Write `answerText` in {}.\n"
      "- Ground the answer in the provided context and message history.\n"
      "- `referencedConceptIds` may only include IDs that are explicitly present in the provided text.",
      language_name(request.locale));
  // The branches exclude each other: the rule against executing tools would contradict lines that
  // tell the tool to search by itself.
  if (request.allow_web_research) {
    for (const auto line : web_search_lines) {
      prompt += '\n';
      prompt += line;
    }
  } else {
    prompt +=
        "\n- `requestedTools` should stay empty unless more information is clearly required."
        "\n- Do not execute any tool yourself.";
  }
  prompt += "\n- If `requestedTools` is used, return valid JSON in `argumentsJson`.";
  prompt += schema_policy_fragment(request.workspace_schema_prompt);
  prompt += "\n\nInput JSON:\n";
  prompt += pretty_json(respond_input_json(request));
  return prompt;
}

// Trimming serves the test alone: a query of only spaces is rejected, while an accepted one enters
// the prompt untrimmed.
LlmResult<void> require_query(const RespondRequest& request) {
  if (shared::trim_white_space(request.query).empty()) {
    return std::unexpected(LlmProviderError::validation("query must not be empty"));
  }
  return {};
}

void write_diagnostic_line(const std::string& line) {
  // One call, so the stdio lock keeps lines of concurrent calls apart.
  shared::report(line);
}

// std::thread::id offers stream output but no number, hence the string stream.
std::string current_thread_label() {
  std::ostringstream out;
  out << "ThreadId(" << std::this_thread::get_id() << ")";
  return out.str();
}

}  // namespace qv::llm
