#pragma once

#include <string>
#include <string_view>

namespace qv::shared {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-1 of the bytes as 40 lowercase hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace qv::shared
