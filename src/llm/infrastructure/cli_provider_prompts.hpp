#pragma once

// What the two command-line providers share: the dialogue prompt (its rules
// differ only in how they name the tool's own web search), the blank-query
// check and the diagnostic line writer.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"

namespace qv::llm {

// The dialogue prompt: the task and rules (the web-search lines when the
// request enables web search, else the two no-tool lines), the workspace
// schema section, "\n\nInput JSON:\n" and the input object pretty-printed.
std::string build_cli_respond_prompt(const RespondRequest& request, std::span<const std::string_view> web_search_lines);
// availableTools, context, mentionedConceptIds, messages, query.
nlohmann::json respond_input_json(const RespondRequest& request);

// Validation "query must not be empty" for a blank query.
LlmResult<void> require_query(const RespondRequest& request);

// One diagnostic line on standard error, written whole.
void write_diagnostic_line(const std::string& line);
// The calling thread's identifier as the diagnostic lines show it.
std::string current_thread_label();

}  // namespace qv::llm
