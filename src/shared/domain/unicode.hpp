#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv::shared {

// Texts of any length are accepted. Underneath, the library these helpers use
// takes 32-bit lengths, so long texts are handed to it in windows of this many
// bytes, split so that no result depends on where a window ends.
inline constexpr std::size_t kUnicodeWindowBytes = std::size_t{1} << 24;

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

// One decoded code point: its byte range in the text and its value, which is
// negative for an ill-formed sequence.
struct CodePoint {
  std::size_t start;
  std::size_t end;
  std::int32_t value;
};
// Calls visit for each code point of a text of any length, front to back,
// until visit returns false.
void for_each_code_point(std::string_view text, const std::function<bool(const CodePoint&)>& visit);
// Replaces ill-formed UTF-8 sequences with U+FFFD.
std::string to_valid_utf8_lossy(std::string_view text);

// The byte length of the format character (general category Cf: the
// bidirectional controls, zero-width joiners, the byte order mark, the soft
// hyphen) that starts at `at`, or 0 when none does.
std::size_t format_control_length_at(std::string_view text, std::size_t at);

// Whether the text holds a control character: U+0000 to U+001F or U+007F to
// U+009F (a NUL included, which would cut a path short at the system call).
bool contains_control_character(std::string_view text);

}  // namespace qv::shared
