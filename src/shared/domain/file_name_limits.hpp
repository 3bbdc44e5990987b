#pragma once

#include <cstddef>
#include <string_view>

namespace qv::shared {

// The longest file name, in bytes, that the file systems the notes live on take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The longest prefix of the text that is at most max_bytes long and ends on a
// UTF-8 character boundary (the whole text when it fits).
inline std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace qv::shared
