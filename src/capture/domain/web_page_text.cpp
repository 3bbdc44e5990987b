#include "capture/domain/web_page_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::capture {
namespace {

using u8 = unsigned char;

// The byte length of the white-space character that starts at `at`, or 0. The
// White_Space characters outside ASCII are U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; matching their UTF-8
// forms byte by byte needs no decoding of the rest of the text.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const u8 lead = static_cast<u8>(text[at]);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) return 1;
  if (lead < 0xC2) return 0;
  const std::size_t left = text.size() - at;
  if (lead == 0xC2) {
    if (left < 2) return 0;
    const u8 next = static_cast<u8>(text[at + 1]);
    return next == 0x85 || next == 0xA0 ? 2 : 0;
  }
  if (left < 3 || lead < 0xE1 || lead > 0xE3) return 0;
  const u8 second = static_cast<u8>(text[at + 1]);
  const u8 third = static_cast<u8>(text[at + 2]);
  if (lead == 0xE1) return second == 0x9A && third == 0x80 ? 3 : 0;
  if (lead == 0xE3) return second == 0x80 && third == 0x80 ? 3 : 0;
  if (second == 0x80)
    return (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF ? 3 : 0;
  if (second == 0x81) return third == 0x9F ? 3 : 0;
  return 0;
}

// Whether a byte can begin a white-space character (a line feed included).
constexpr bool may_start_white_space(u8 byte) {
  return byte <= 0x20 || byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3);
}

// The byte length of a white-space character that ends the text, or 0.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::size_t at = text.size() - length;
    if (white_space_at(text, at) == length) return length;
  }
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = white_space_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    const std::size_t length = white_space_before_end(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

constexpr bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// 0x80 in each byte of `word` that equals the byte repeated in `pattern`, 0
// in every other (exact, so the lowest set bit marks the first match).
std::uint64_t bytes_equal(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The first place of `byte` at or after `from` (at most the size), or the
// size when there is none. Most searches here (a comment's end, the next "&")
// end within a few bytes, so the first 32 are looked at here, eight at a
// time, and only a longer run is handed to memchr.
std::size_t find_byte(std::string_view text, std::size_t from, char byte) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<u8>(byte);
    for (int word_count = 0; word_count < 4 && size - from >= sizeof(std::uint64_t); ++word_count) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + from, sizeof word);
      if (const std::uint64_t hits = bytes_equal(word, pattern); hits != 0) {
        return from + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      }
      from += sizeof word;
    }
  }
  const void* found = std::memchr(data + from, byte, size - from);
  return found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - data);
}

constexpr std::size_t kWindow = 64;

// Bit i set where byte i of a window of 64 bytes is "<" and where it is ">".
// When an element is skipped (its name starts with `skipped_first`), also bit
// i set where a tag that starts at byte i may matter: its "<" is followed by
// the "!" of a comment, by white space or by a "/" that is not followed by a
// letter other than `skipped_first` (so the tag may close the element). Bytes
// past `length` are none of these.
struct WindowMarks {
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
  std::uint64_t may_close = 0;
};

WindowMarks window_marks(const char* window, std::size_t length, char skipped_first) {
  std::array<char, kWindow> padded;
  if (length < kWindow) {
    padded.fill(0);
    std::memcpy(padded.data(), window, length);
    window = padded.data();
  }
  WindowMarks marks;
  std::uint64_t comment_or_space = 0;
  std::uint64_t slashes = 0;
  std::uint64_t other_letters = 0;
#if defined(__SSE2__)
  const auto bits = [](__m128i flags) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(flags)));
  };
  for (unsigned part = 0; part < kWindow / 16; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 * part));
    const unsigned shift = 16 * part;
    marks.opens |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))) << shift;
    marks.closes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'))) << shift;
    if (skipped_first == 0) continue;
    // White space may start at a byte up to " " or from 0x80.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes);
    comment_or_space |= (bits(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('!')))) | bits(bytes)) << shift;
    slashes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'))) << shift;
    const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    const __m128i from_a = _mm_sub_epi8(folded, _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
    const __m128i first = _mm_cmpeq_epi8(folded, _mm_set1_epi8(skipped_first));
    other_letters |= bits(_mm_andnot_si128(first, letter)) << shift;
  }
#else
  for (unsigned i = 0; i < kWindow; ++i) {
    const u8 byte = static_cast<u8>(window[i]);
    marks.opens |= static_cast<std::uint64_t>(byte == '<') << i;
    marks.closes |= static_cast<std::uint64_t>(byte == '>') << i;
    const u8 folded = byte | 0x20;
    comment_or_space |= static_cast<std::uint64_t>(byte == '!' || byte <= ' ' || byte >= 0x80) << i;
    slashes |= static_cast<std::uint64_t>(byte == '/') << i;
    other_letters |= static_cast<std::uint64_t>(folded >= 'a' && folded <= 'z' && folded != skipped_first) << i;
  }
#endif
  if (skipped_first != 0) {
    // A tag that ends in the window has the two bytes after its "<" in it
    // (or is "<>"); the others are read in the next window.
    marks.may_close = (comment_or_space >> 1) | ((slashes >> 1) & ~(other_letters >> 2));
  }
  return marks;
}

// Bits above `bit`.
std::uint64_t above(std::uint64_t marks, unsigned bit) {
  return marks & ~((std::uint64_t{2} << bit) - 1);
}

// Bit i set where byte i of the 64 bytes at `window` equals `first` or
// `second`.
std::uint64_t equal_marks(const char* window, char first, char second) {
  std::uint64_t marks = 0;
#if defined(__SSE2__)
  for (unsigned part = 0; part < kWindow / 16; ++part) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 16 * part));
    const __m128i equal =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(first)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(second)));
    marks |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(equal))) << (16 * part);
  }
#else
  for (unsigned i = 0; i < kWindow; ++i) {
    marks |= static_cast<std::uint64_t>(window[i] == first || window[i] == second) << i;
  }
#endif
  return marks;
}

char upper_ascii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The first place at or after `from` where the text, with ASCII letters taken
// as lower case, holds the lower-case needle (of two bytes or more); npos
// when there is none. The places where its first two bytes stand together
// are marked 64 at a time, so runs of the first byte alone cost no more than
// any other text, and only those places are compared whole.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  const auto matches_at = [&](std::size_t at) {
    if (text.size() - at < needle.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i) {
      if (lower_ascii(text[at + i]) != needle[i]) return false;
    }
    return true;
  };
  for (std::size_t at = from; at < text.size(); at += kWindow) {
    // The window and the byte after it, padded past the text's end.
    std::array<char, kWindow + 1> padded;
    const char* window = text.data() + at;
    if (text.size() - at < kWindow + 1) {
      padded.fill(0);
      std::memcpy(padded.data(), window, text.size() - at);
      window = padded.data();
    }
    std::uint64_t candidates = equal_marks(window, needle[0], upper_ascii(needle[0])) &
                               equal_marks(window + 1, needle[1], upper_ascii(needle[1]));
    while (candidates != 0) {
      const std::size_t found = at + static_cast<std::size_t>(std::countr_zero(candidates));
      if (matches_at(found)) return found;
      candidates &= candidates - 1;
    }
  }
  return std::string_view::npos;
}

// The entity at the front of `text` (which starts with "&"): how many bytes it
// takes and the character it stands for, or {0, 0} when none is there.
struct Entity {
  std::size_t length;
  char replacement;
};

Entity entity_at(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kLater{
      {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}}};
  if (text.starts_with("&nbsp;")) return {6, ' '};
  if (text.starts_with("&amp;")) {
    // "&amp;" is replaced before the entities after it in the order, so the
    // "&" it leaves can begin one of those with the text that follows.
    const std::string_view rest = text.substr(5);
    for (const auto& [name, replacement] : kLater) {
      if (rest.starts_with(name.substr(1))) return {4 + name.size(), replacement};
    }
    return {5, '&'};
  }
  for (const auto& [name, replacement] : kLater) {
    if (text.starts_with(name)) return {name.size(), replacement};
  }
  return {0, 0};
}

// The replacements of decode_html_entities made in one pass, in place. The
// passes one after another give the same: every entity holds one "&", at its
// front, so no two places overlap, and of the characters put in only the "&"
// of "&amp;" can start a later entity.
void decode_in_place(std::string& text) {
  std::size_t read = text.find('&');
  if (read == std::string::npos) return;
  char* data = text.data();
  const std::string_view view(text);
  std::size_t write = read;
  while (read < view.size()) {
    if (const Entity entity = entity_at(view.substr(read)); entity.length > 0) {
      data[write++] = entity.replacement;
      read += entity.length;
    } else {
      data[write++] = '&';
      ++read;
    }
    // The plain run up to the next "&", moved whole.
    const std::size_t next = find_byte(view, read, '&');
    if (write != read) std::memmove(data + write, data + read, next - read);
    write += next - read;
    read = next;
  }
  text.resize(write);
}

// How far from `at` the text stays as normalizing leaves it, looked at 64
// bytes at a time: bytes that cannot start white space, and single " "s
// followed by one of those. Whatever may need a closer look (other white
// space, a " " before white space or the window's end, any byte from 0x80)
// ends the stretch; so does the text's end.
std::size_t plain_stretch_end(std::string_view text, std::size_t at) {
  while (text.size() - at > kWindow) {
    std::uint64_t spaces = 0;
    std::uint64_t others = 0;  // bytes up to " " but " ", and from 0x80
#if defined(__SSE2__)
    for (unsigned part = 0; part < kWindow / 16; ++part) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + 16 * part));
      const __m128i space = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes);
      const auto shift = 16 * part;
      spaces |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(space))) << shift;
      others |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_andnot_si128(space, low)) |
                                                                      _mm_movemask_epi8(bytes)))
                << shift;
    }
#else
    for (unsigned i = 0; i < kWindow; ++i) {
      const u8 byte = static_cast<u8>(text[at + i]);
      spaces |= static_cast<std::uint64_t>(byte == ' ') << i;
      others |= static_cast<std::uint64_t>(byte < ' ' || byte >= 0x80) << i;
    }
#endif
    // A " " is plain when the byte after it is neither; the last one of the
    // window is not known to be.
    const std::uint64_t stops = others | (spaces & ((spaces | others) >> 1)) | (spaces & (std::uint64_t{1} << 63));
    if (stops != 0) return at + static_cast<std::size_t>(std::countr_zero(stops));
    at += kWindow;
  }
  return at;
}

// normalize_text in place: its result is never longer than what it has read.
void normalize_in_place(std::string& text) {
  char* data = text.data();
  const std::string_view view(text);
  std::size_t write = 0;
  bool line_has_text = false;
  bool pending_blank = false;
  for (std::size_t at = 0; at < view.size();) {
    const char c = view[at];
    if (c == '\n') {
      line_has_text = false;
      pending_blank = false;
      ++at;
      continue;
    }
    if (const std::size_t length = white_space_at(view, at); length > 0) {
      pending_blank = line_has_text;
      at += length;
      continue;
    }
    if (!line_has_text) {
      if (write > 0) data[write++] = '\n';
      line_has_text = true;
    } else if (pending_blank) {
      data[write++] = ' ';
    }
    pending_blank = false;
    // The run of characters up to the next white space or line end, whole,
    // with the stretches of words apart by one " " that follow it, which
    // stay as they are.
    std::size_t end = at + 1;
    while (end < view.size()) {
      end = plain_stretch_end(view, end);
      if (end == view.size() || (may_start_white_space(static_cast<u8>(view[end])) && white_space_at(view, end) > 0)) {
        break;
      }
      ++end;
    }
    if (write != at) std::memmove(data + write, data + at, end - at);
    write += end - at;
    at = end;
  }
  text.resize(write);
}

std::optional<std::string> decoded_and_normalized(std::string text) {
  decode_in_place(text);
  normalize_in_place(text);
  if (text.empty()) return std::nullopt;
  return text;
}

enum class TagKind { Skipped, LineBreak, Other };

// The kind of a lowered tag name, and for a skipped element its name as a
// constant (the text stays valid after the tag is gone).
struct Classified {
  TagKind kind;
  std::string_view skipped;
};

Classified classify(std::string_view name) {
  const auto line_break_if = [](bool is) { return Classified{is ? TagKind::LineBreak : TagKind::Other, {}}; };
  const auto one_of = [name](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, name) != names.end();
  };
  switch (name.size()) {
    case 1:
      return line_break_if(name == "p");
    case 2:
      return line_break_if((name[0] == 'h' && name[1] >= '1' && name[1] <= '6') ||
                           one_of({"br", "li", "ul", "ol", "tr", "td", "th"}));
    case 3:
      if (name == "svg") return {TagKind::Skipped, "svg"};
      return line_break_if(name == "div");
    case 4:
      if (name == "head") return {TagKind::Skipped, "head"};
      return line_break_if(name == "main");
    case 5:
      if (name == "style") return {TagKind::Skipped, "style"};
      return line_break_if(one_of({"table", "aside"}));
    case 6:
      if (name == "script") return {TagKind::Skipped, "script"};
      return line_break_if(one_of({"header", "footer"}));
    case 7:
      return line_break_if(one_of({"section", "article"}));
    case 8:
      if (name == "noscript") return {TagKind::Skipped, "noscript"};
      if (name == "template") return {TagKind::Skipped, "template"};
      return line_break_if(false);
    case 10:
      return line_break_if(name == "blockquote");
    default:
      return line_break_if(false);
  }
}

// What the scanner needs of a tag text: whether it closes an element and its
// name as parse_tag_name gives it, held here rather than in a string. A name
// longer than any the scanner knows is cut to kLongest + 1 letters, which
// still matches none.
class ScannedTag {
 public:
  static constexpr std::size_t kLongest = 10;

  explicit ScannedTag(std::string_view tag_text) {
    // Trimming the end, as parse_tag_name does, never reaches the name: no
    // white space holds a letter or a digit.
    std::string_view rest = tag_text;
    if (!rest.empty() && may_start_white_space(static_cast<u8>(rest.front()))) rest = trim_start(rest);
    closing_ = !rest.empty() && rest.front() == '/';
    std::size_t at = 0;
    for (const char skipped : {'/', '!', '?'}) {
      while (at < rest.size() && rest[at] == skipped) ++at;
    }
    while (at < rest.size() && size_ <= kLongest && is_ascii_alphanumeric(rest[at])) {
      name_[size_++] = lower_ascii(rest[at++]);
    }
  }

  bool closing() const { return closing_; }
  std::string_view name() const { return {name_.data(), size_}; }

 private:
  std::array<char, kLongest + 1> name_{};
  std::size_t size_ = 0;
  bool closing_ = false;
};

// Whether a tag text that starts with this byte may have a name: white space,
// "/", "!" and "?" before it, or its first letter or digit.
bool may_begin_tag_name(u8 byte) {
  static constexpr auto kMay = [] {
    std::array<bool, 256> may{};
    for (unsigned b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      may[b] =
          is_ascii_alphanumeric(c) || c == '/' || c == '!' || c == '?' || may_start_white_space(static_cast<u8>(b));
    }
    return may;
  }();
  return kMay[byte];
}

// The page's text before entities are decoded and the text normalized,
// written to `buffer`, which has room for the page and 16 bytes more; returns
// its length.
std::size_t scan_page_text(std::string_view html, char* buffer) {
  std::size_t written = 0;
  // Appends the page's bytes from `begin` to `end`.
  const auto append = [&](std::size_t begin, std::size_t end) {
    const std::size_t length = end - begin;
    if (length <= 16 && html.size() - begin >= 16) {
      std::memcpy(buffer + written, html.data() + begin, 16);
    } else {
      std::memcpy(buffer + written, html.data() + begin, length);
    }
    written += length;
  };
  std::string_view skipping;  // the element being skipped, empty for none
  const std::size_t size = html.size();
  const auto line_break = [&] {
    if (written == 0 || buffer[written - 1] != '\n') buffer[written++] = '\n';
  };
  // Reads the tag whose "<" is at `open` and whose ">" is at `close`, and
  // returns whether the skipping changed.
  const auto read_tag = [&](std::size_t open, std::size_t close) {
    const ScannedTag tag(html.substr(open + 1, close - open - 1));
    if (!skipping.empty()) {
      if (!tag.closing() || tag.name() != skipping) return false;
      skipping = {};
      return true;
    }
    const Classified classified = classify(tag.name());
    if (classified.kind == TagKind::Skipped && !tag.closing()) {
      skipping = classified.skipped;
      return true;
    }
    if (classified.kind == TagKind::LineBreak) line_break();
    return false;
  };
  // The end of the comment whose "<" is at `open`: past the first "-->"
  // after "<!", which may share the dashes of "<!--", or the page's size.
  const auto comment_end = [&](std::size_t open) {
    std::size_t end = open + 4;
    while ((end = find_byte(html, end, '>')) < size && (html[end - 1] != '-' || html[end - 2] != '-')) ++end;
    return end == size ? size : end + 1;
  };
  // Script and style content is raw text: a "<" or a comment in it is
  // script or style, and only the element's own closing tag ("</script" or
  // "</style", any case, its name ending there) ends it. Leaves the element
  // and gives the place past that tag's ">", or the page's size when the
  // element or the tag is never closed.
  const auto raw_text = [&] { return skipping == "script" || skipping == "style"; };
  const auto leave_raw_text = [&](std::size_t from) {
    const std::string_view needle = skipping == "script" ? "</script" : "</style";
    skipping = {};
    for (std::size_t at = find_folded(html, needle, from); at != std::string_view::npos;
         at = find_folded(html, needle, at + 1)) {
      const std::size_t after = at + needle.size();
      if (after < size && is_ascii_alphanumeric(html[after])) continue;
      const std::size_t close = find_byte(html, after, '>');
      return close == size ? size : close + 1;
    }
    return size;
  };
  const auto is_comment = [&](std::size_t open) {
    return size - open >= 4 && html[open + 1] == '!' && html[open + 2] == '-' && html[open + 3] == '-';
  };
  // The page is read a window of 64 bytes at a time, each starting outside
  // any tag. From a place outside any tag, a tag starts at the first "<"
  // after a ">" (or after that place) and ends at the first ">" after that,
  // so the marks of both give every tag of the window at once. Past a
  // comment the window is read again from its end; a tag that runs past the
  // window and a change of what is skipped start a new window.
  std::size_t from = 0;
  while (from < size) {
    const std::size_t length = std::min(kWindow, size - from);
    const WindowMarks marks = window_marks(html.data() + from, length, skipping.empty() ? '\0' : skipping.front());
    std::size_t next = from + length;  // where the next window starts
    unsigned outside = 0;              // the first bit known to be outside any tag
    while (outside < length) {
      const std::uint64_t live = ~std::uint64_t{0} << outside;
      const std::uint64_t opens = marks.opens & live;
      const std::uint64_t closes = marks.closes & live;
      const std::uint64_t starts = (~(opens | closes) + ((closes << 1) | (std::uint64_t{1} << outside))) & opens;
      const std::uint64_t ends = (~closes + (starts << 1)) & closes;
      std::uint64_t whole = starts;
      std::size_t text_end = from + length;
      if (starts != 0) {
        const auto last = static_cast<unsigned>(63 - std::countl_zero(starts));
        if (above(ends, last) == 0) {
          // The last tag runs past the window: the next one starts with it.
          whole &= ~(std::uint64_t{1} << last);
          text_end = from + last;
        }
      }
      next = text_end;
      if (text_end == from + outside) {
        // A tag from here to past the window, read alone.
        const std::size_t open = text_end;
        if (is_comment(open)) {
          next = comment_end(open);
        } else {
          const std::size_t close = find_byte(html, open + 1, '>');
          if (close == size) return written;
          read_tag(open, close);
          next = raw_text() ? leave_raw_text(close + 1) : close + 1;
        }
        break;
      }
      std::size_t text_from = from + outside;
      std::uint64_t tags = skipping.empty() ? whole : whole & marks.may_close;
      bool again = false;  // the window is read again from `outside`
      bool leave = false;  // the window is left for `next`
      while (tags != 0) {
        const auto bit = static_cast<unsigned>(std::countr_zero(tags));
        tags &= tags - 1;
        const std::size_t open = from + bit;
        if (skipping.empty()) append(text_from, open);
        if (is_comment(open)) {
          const std::size_t end = comment_end(open);
          text_from = end;
          if (end < from + length) {
            outside = static_cast<unsigned>(end - from);
            again = true;
          } else {
            next = end;
            leave = true;
          }
          break;
        }
        const std::size_t close = from + static_cast<std::size_t>(std::countr_zero(above(ends, bit)));
        text_from = close + 1;
        // A tag whose text cannot begin a name does nothing.
        if (skipping.empty() && !may_begin_tag_name(static_cast<u8>(html[open + 1]))) continue;
        if (read_tag(open, close)) {
          next = raw_text() ? leave_raw_text(close + 1) : close + 1;
          leave = true;
          break;
        }
      }
      if (again) continue;
      if (!leave && skipping.empty() && text_end > text_from) append(text_from, text_end);
      break;
    }
    from = next;
  }
  return written;
}

}  // namespace

std::size_t white_space_length_at(std::string_view text, std::size_t at) {
  return white_space_at(text, at);
}

std::string parse_tag_name(std::string_view tag_text) {
  std::string_view rest = trim(tag_text);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '!') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '?') rest.remove_prefix(1);
  std::string name;
  for (const char c : rest) {
    if (!is_ascii_alphanumeric(c)) break;
    name.push_back(lower_ascii(c));
  }
  return name;
}

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  decode_in_place(out);
  return out;
}

std::optional<std::string> normalize_text(std::string_view text) {
  std::string out(text);
  normalize_in_place(out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract_page_title(std::string_view html) {
  const std::size_t open = find_folded(html, "<title", 0);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t open_end = html.find('>', open);
  if (open_end == std::string::npos) return std::nullopt;
  const std::size_t close = find_folded(html, "</title>", open_end + 1);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view raw = html.substr(open_end + 1, close - open_end - 1);
  std::string plain;
  plain.reserve(raw.size());
  bool in_tag = false;
  for (const char c : raw) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      plain.push_back(c);
    }
  }
  return decoded_and_normalized(std::move(plain));
}

std::string extract_page_text(std::string_view html) {
  // The text never outgrows the page: every line break stands for a tag.
  // The room past it lets a short run be copied as one block of 16 bytes.
  constexpr std::size_t kSlack = 16;
  std::string out;
  out.resize_and_overwrite(html.size() + kSlack,
                           [html](char* buffer, std::size_t) { return scan_page_text(html, buffer); });
  return decoded_and_normalized(std::move(out)).value_or(std::string());
}

}  // namespace qv::capture
