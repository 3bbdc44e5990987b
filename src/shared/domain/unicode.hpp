#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::shared {

// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇".
std::string to_lower_full(std::string_view text);
// Full Unicode case folding (default mapping), e.g. "Straße" becomes "strasse":
// two texts that differ only in case fold to the same text.
std::string fold_case_full(std::string_view text);
// Removes leading and trailing characters with the White_Space property.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// Number of Unicode scalar values of well-formed UTF-8 text.
std::int64_t count_scalar_values(std::string_view text);
// Canonical composition (NFC).
std::string nfc_normalize(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Replaces ill-formed UTF-8 sequences with U+FFFD.
std::string to_valid_utf8_lossy(std::string_view text);

}  // namespace qv::shared
