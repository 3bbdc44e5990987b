#pragma once

#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex(std::string_view bytes);
// SHA-1 of the bytes as 40 lowercase hexadecimal digits.
Result<std::string> sha1_hex(std::string_view bytes);
// The digest under an algorithm named as the crypto library names it ("SHA256")
// as lowercase hexadecimal digits. A digest that fails, also for an algorithm
// the library does not know, is an Infrastructure error, never an empty or
// partial hash.
Result<std::string> digest_hex(std::string_view algorithm_name, std::string_view bytes);

}  // namespace qv::shared
