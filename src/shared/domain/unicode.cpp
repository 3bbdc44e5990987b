#include "shared/domain/unicode.hpp"

#include <optional>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qv::shared {

namespace {

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Byte offset of the first scalar value without the White_Space property.
size_t leading_white_space_end(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<size_t>(i);
}

size_t trailing_white_space_start(std::string_view text) {
  auto i = static_cast<int32_t>(text.size());
  while (i > 0) {
    int32_t previous = i;
    UChar32 c;
    U8_PREV(text.data(), 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = previous;
  }
  return static_cast<size_t>(i);
}

}  // namespace

namespace {

// ASCII text needs no ICU: both mappings only lower its capital letters.
std::optional<std::string> ascii_lowered(std::string_view text) {
  for (const unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
  icu::UnicodeString unicode = from_utf8(text);
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string fold_case_full(std::string_view text) {
  if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
  icu::UnicodeString unicode = from_utf8(text);
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(unicode);
}

std::string_view trim_start_white_space(std::string_view text) {
  return text.substr(leading_white_space_end(text));
}

std::string_view trim_end_white_space(std::string_view text) {
  return text.substr(0, trailing_white_space_start(text));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::int64_t count_scalar_values(std::string_view text) {
  // Every scalar value of well-formed UTF-8 starts with exactly one byte that is
  // not a continuation byte (10xxxxxx); counting those needs no length limit.
  std::int64_t count = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string nfc_normalize(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized = nfc->normalize(from_utf8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(normalized);
}

bool is_valid_utf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  return out;
}

}  // namespace qv::shared
