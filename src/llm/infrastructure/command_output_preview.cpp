/*
 * Shortens text by Unicode scalar values rather than bytes: it repairs the UTF-8, indexes where
 * characters start, and cuts only at those offsets.
 */
#include "llm/infrastructure/command_output_preview.hpp"

#include <vector>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::llm {

namespace {

// kLimit is twice kPart, so head and tail cannot overlap and the omitted count is exact.
constexpr std::size_t kLimit = 1200;
constexpr std::size_t kPart = 600;

std::string escape_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Byte offsets where each scalar value of valid UTF-8 text begins.
std::vector<std::size_t> scalar_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and start no character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string preview_command_output(std::string_view text) {
  const std::string valid = shared::to_valid_utf8_lossy(text);
  const auto starts = scalar_starts(valid);
  if (starts.size() <= kLimit) {
    auto escaped = escape_line_feeds(valid);
    return escaped.empty() ? std::string("-") : escaped;
  }
  const std::string_view all(valid);
  // With 1500 characters the head is 0 to 599, the tail starts at 900 and 300 are omitted.
  // Escaping comes after the cut, so it doesn't affect the counts.
  const auto head = all.substr(0, starts[kPart]);
  const auto tail = all.substr(starts[starts.size() - kPart]);
  return fmt::format("{}...[{} chars omitted]...{}", escape_line_feeds(head), starts.size() - kLimit,
                     escape_line_feeds(tail));
}

}  // namespace qv::llm
