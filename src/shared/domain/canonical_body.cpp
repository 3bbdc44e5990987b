#include "shared/domain/canonical_body.hpp"

namespace qv::shared {

std::string normalize_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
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
