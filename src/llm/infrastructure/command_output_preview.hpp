#pragma once

#include <string>
#include <string_view>

namespace qv::llm {

// A one-line preview of a command's output or an HTTP body for diagnostic lines:
// line feeds written as the two characters backslash and n, "-" for an empty
// text, and for more than 1200 characters the first 600, "...[{n} chars
// omitted]..." and the last 600. Characters are Unicode scalar values; bytes
// that are not UTF-8 are shown as replacement characters.
std::string preview_command_output(std::string_view text);

}  // namespace qv::llm
