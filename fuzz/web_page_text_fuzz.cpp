// The page scanner over any bytes: title and text extraction never fail,
// their results are normalized (no blank line, no white space at a line's
// ends, no doubled blank), and valid UTF-8 stays valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/domain/web_page_text.hpp"
#include "shared/domain/unicode.hpp"

namespace {

void check_normalized(std::string_view text, bool input_valid) {
  if (input_valid && !qv::shared::is_valid_utf8(text)) std::abort();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.empty() || line.find("  ") != std::string_view::npos) std::abort();
    if (qv::capture::white_space_length_at(line, 0) > 0) std::abort();
    if (qv::shared::trim_end_white_space(line).size() != line.size() && input_valid) std::abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const bool valid = qv::shared::is_valid_utf8(html);
  if (const auto title = qv::capture::extract_page_title(html)) check_normalized(*title, valid);
  const std::string text = qv::capture::extract_page_text(html);
  if (!text.empty()) check_normalized(text, valid);
  const std::string name = qv::capture::parse_tag_name(html);
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
