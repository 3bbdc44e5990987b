#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::shared {

// How much of an outside value an error text repeats: enough to recognise it,
// never so much that a huge argument comes back in its own error.
inline constexpr std::size_t kMaxQuotedBytes = 64;

// The text itself when it is at most max_bytes long; otherwise its longest
// prefix of whole UTF-8 characters within max_bytes followed by "…".
std::string quoted_prefix(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

}  // namespace qv::shared
