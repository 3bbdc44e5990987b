#include "shared/domain/unicode.hpp"

#include <optional>

#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qv::shared {

namespace {

// ICU takes lengths and offsets as 32-bit integers, and texts here can be
// larger. The helpers below walk a text of any length through windows of at
// most kWindowBytes, each small enough for ICU.
constexpr size_t kWindowBytes = kUnicodeWindowBytes;
static_assert(kWindowBytes < (size_t{1} << 30), "a window's UTF-16 form must fit ICU's 32-bit lengths");
// The longest UTF-8 sequence: a window stops this far before its end (unless
// it is the last), so no sequence is ever split between two windows.
constexpr size_t kMaxSequenceBytes = 4;

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Only for texts shorter than kWindowBytes.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Calls visit(start, end, c) for every code point of the text, front to back,
// with byte offsets into the whole text; c is negative for an ill-formed
// sequence. Stops when visit returns false.
template <class Visit>
void walk_code_points(std::string_view text, Visit&& visit) {
  size_t base = 0;
  while (base < text.size()) {
    const size_t remaining = text.size() - base;
    const bool last = remaining <= kWindowBytes;
    const auto length = static_cast<int32_t>(last ? remaining : kWindowBytes);
    const int32_t stop = last ? length : length - static_cast<int32_t>(kMaxSequenceBytes);
    const char* window = text.data() + base;
    int32_t i = 0;
    while (i < stop) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(window, i, length, c);
      if (!visit(base + static_cast<size_t>(start), base + static_cast<size_t>(i), c)) return;
    }
    base += static_cast<size_t>(i);
  }
}

// Byte offset of the first scalar value without the White_Space property.
size_t leading_white_space_end(std::string_view text) {
  size_t end = text.size();
  walk_code_points(text, [&](size_t start, size_t, UChar32 c) {
    if (c < 0 || !u_isUWhiteSpace(c)) {
      end = start;
      return false;
    }
    return true;
  });
  return end;
}

// Byte offset just after the last scalar value without the White_Space property.
size_t trailing_white_space_start(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t base = end > kWindowBytes ? end - kWindowBytes : 0;
    const char* window = text.data() + base;
    auto i = static_cast<int32_t>(end - base);
    // As going forwards: stop short of the window's start unless it is the text's.
    const int32_t floor = base == 0 ? 0 : static_cast<int32_t>(kMaxSequenceBytes);
    while (i > floor) {
      int32_t previous = i;
      UChar32 c;
      U8_PREV(window, 0, previous, c);
      if (c < 0 || !u_isUWhiteSpace(c)) return base + static_cast<size_t>(i);
      i = previous;
    }
    end = base + static_cast<size_t>(i);
    if (base == 0) break;
  }
  return 0;
}

// Splits a text into consecutive pieces shorter than kWindowBytes, each ending
// where is_boundary(offset) holds when such an offset exists near the window's
// end, else at a code point boundary, and calls each_piece on each piece.
template <class IsBoundary, class EachPiece>
void for_each_piece(std::string_view text, IsBoundary&& is_boundary, EachPiece&& each_piece) {
  constexpr size_t kSearchBytes = kWindowBytes / 16;
  size_t begin = 0;
  while (text.size() - begin >= kWindowBytes) {
    size_t end = begin + kWindowBytes - kMaxSequenceBytes;
    // Back to the start of a code point.
    while (end > begin && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    for (size_t candidate = end; candidate > end - kSearchBytes; --candidate) {
      if ((static_cast<unsigned char>(text[candidate]) & 0xC0) != 0x80 && is_boundary(candidate)) {
        end = candidate;
        break;
      }
    }
    each_piece(text.substr(begin, end - begin));
    begin = end;
  }
  each_piece(text.substr(begin));
}

// The code point starting at a byte offset, negative when none starts there.
UChar32 code_point_at(std::string_view text, size_t offset) {
  const size_t length = std::min(text.size() - offset, kMaxSequenceBytes);
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data() + offset, i, static_cast<int32_t>(length), c);
  return c;
}

// The code point ending just before a byte offset, negative when none ends there.
UChar32 code_point_before(std::string_view text, size_t offset) {
  const size_t start = offset > kMaxSequenceBytes ? offset - kMaxSequenceBytes : 0;
  auto i = static_cast<int32_t>(offset - start);
  UChar32 c;
  U8_PREV(text.data() + start, 0, i, c);
  return c;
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
  // Lower-casing looks at the letters around a capital sigma, so pieces end
  // after white space, which is neither a letter nor ignored around one.
  std::string out;
  for_each_piece(
      text,
      [&](size_t offset) {
        const UChar32 c = code_point_before(text, offset);
        return c >= 0 && u_isUWhiteSpace(c);
      },
      [&](std::string_view piece) {
        icu::UnicodeString unicode = from_utf8(piece);
        unicode.toLower(icu::Locale::getRoot());
        out += to_utf8(unicode);
      });
  return out;
}

std::string fold_case_full(std::string_view text) {
  if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
  // Case folding maps each character on its own, so any character boundary ends a piece.
  std::string out;
  for_each_piece(
      text, [](size_t) { return true; },
      [&](std::string_view piece) {
        icu::UnicodeString unicode = from_utf8(piece);
        unicode.foldCase(U_FOLD_CASE_DEFAULT);
        out += to_utf8(unicode);
      });
  return out;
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
  // Composition never reaches back across a character that starts a new
  // composition unit, so pieces end before one.
  std::string out;
  bool failed = false;
  for_each_piece(
      text,
      [&](size_t offset) {
        const UChar32 c = code_point_at(text, offset);
        return c >= 0 && nfc->hasBoundaryBefore(c);
      },
      [&](std::string_view piece) {
        if (failed) return;
        icu::UnicodeString normalized = nfc->normalize(from_utf8(piece), status);
        if (U_FAILURE(status)) {
          failed = true;
          return;
        }
        out += to_utf8(normalized);
      });
  if (failed) return std::string(text);
  return out;
}

void for_each_code_point(std::string_view text, const std::function<bool(const CodePoint&)>& visit) {
  walk_code_points(text, [&](size_t start, size_t end, UChar32 c) { return visit(CodePoint{start, end, c}); });
}

bool is_valid_utf8(std::string_view text) {
  // Every file the program reads is checked: simdjson's validator takes the
  // widest vector instructions the processor has, chosen as it runs.
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string to_valid_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk_code_points(text, [&](size_t start, size_t end, UChar32 c) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, end - start);
    }
    return true;
  });
  return out;
}

std::size_t format_control_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) return 0;
  std::int32_t offset = 0;
  UChar32 value = 0;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + at), offset, length, value);
  if (value < 0 || u_charType(value) != U_FORMAT_CHAR) return 0;
  return static_cast<std::size_t>(offset);
}

bool contains_control_character(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](const CodePoint& point) {
    found = (point.value >= 0 && point.value < 0x20) || (point.value >= 0x7F && point.value <= 0x9F);
    return !found;
  });
  return found;
}

}  // namespace qv::shared
