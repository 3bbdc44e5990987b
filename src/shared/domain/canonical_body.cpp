#include "shared/domain/canonical_body.hpp"

namespace qv::shared {

std::string normalize_line_breaks(std::string_view text) {
  // Most text has no carriage return at all; copy it in one go.
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A run of carriage returns before a line feed goes as a whole: dropping only
      // the last one would leave a new "\r\n" behind ("\r\r\n" would become "\r\n").
      size_t run_end = i;
      while (run_end < text.size() && text[run_end] == '\r') ++run_end;
      if (run_end < text.size() && text[run_end] == '\n') {
        i = run_end - 1;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string canonicalize_body(std::string_view body) {
  std::string out = normalize_line_breaks(body);
  if (out.empty() || out.back() == '\n') return out;
  while (!out.empty() && out.back() == '\r') out.pop_back();
  out.push_back('\n');
  return out;
}

}  // namespace qv::shared
