#pragma once

#include <string>
#include <string_view>

namespace qv::shared {

// The text with each "%XX" (two hex digits) replaced by its byte, as a server
// or git reads an address; a "%" not followed by two hex digits stays as written.
std::string percent_decode(std::string_view text);

}  // namespace qv::shared
