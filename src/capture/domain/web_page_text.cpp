#include "capture/domain/web_page_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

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
bool may_start_white_space(u8 byte) {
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

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Finds one needle in texts, forward only. Unlike string_view::find, which
// tries every occurrence of the needle's first byte, the Horspool search
// stays linear on runs of that byte ("<<<<" against "<title").
class TextFinder {
 public:
  explicit TextFinder(std::string_view needle)
      : needle_size_(needle.size()), searcher_(needle.data(), needle.data() + needle.size()) {}

  // The first place of the needle at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::string_view::npos;
    const char* end = text.data() + text.size();
    const auto [found, found_end] = searcher_(text.data() + from, end);
    if (found == end && needle_size_ > 0) return std::string_view::npos;
    return static_cast<std::size_t>(found - text.data());
  }

 private:
  std::size_t needle_size_;
  std::boyer_moore_horspool_searcher<const char*> searcher_;
};

// The first place at or after `from` where the text, with ASCII letters taken
// as lower case, holds the lower-case needle; npos when there is none. The text
// is folded a block at a time, so a large page is never copied whole, and each
// block is searched with memmem, which skips on pairs of bytes and so stays
// fast on runs of the needle's first byte.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  constexpr std::size_t kBlock = 16 * 1024;
  if (needle.empty() || needle.size() > kBlock) return from <= text.size() ? from : std::string_view::npos;
  std::array<char, kBlock> folded;
  // Each block starts needle.size() - 1 bytes before the last one ended, so a
  // match across a block boundary is seen whole in the next block.
  for (std::size_t at = from; at + needle.size() <= text.size(); at += kBlock - (needle.size() - 1)) {
    const std::size_t length = std::min(kBlock, text.size() - at);
    std::transform(text.begin() + static_cast<std::ptrdiff_t>(at),
                   text.begin() + static_cast<std::ptrdiff_t>(at + length), folded.begin(), lower_ascii);
    if (const void* found = ::memmem(folded.data(), length, needle.data(), needle.size()); found != nullptr) {
      return at + static_cast<std::size_t>(static_cast<const char*>(found) - folded.data());
    }
    if (at + length == text.size()) break;
  }
  return std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  const TextFinder finder(from);
  std::size_t found = finder.find(text, 0);
  if (found == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (found != std::string::npos) {
    out.append(text, done, found - done);
    out.append(to);
    done = found + from.size();
    found = finder.find(text, done);
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string decode_owned(std::string out) {
  // Nothing to replace in a text without "&": no pass needs to look.
  if (out.find('&') == std::string::npos) return out;
  out = replace_all(std::move(out), "&nbsp;", " ");
  out = replace_all(std::move(out), "&amp;", "&");
  out = replace_all(std::move(out), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&quot;", "\"");
  out = replace_all(std::move(out), "&#39;", "'");
  out = replace_all(std::move(out), "&apos;", "'");
  return out;
}

enum class TagKind { Skipped, LineBreak, Other };

TagKind kind_of(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSkipped{"head", "script", "style", "noscript", "template", "svg"};
  static constexpr std::array<std::string_view, 23> kLineBreaks{
      "p",  "br", "div", "li",    "ul",      "ol",      "tr",   "td",     "th",     "h1",    "h2",        "h3",
      "h4", "h5", "h6",  "table", "section", "article", "main", "header", "footer", "aside", "blockquote"};
  for (const auto skipped : kSkipped) {
    if (name == skipped) return TagKind::Skipped;
  }
  if (name.empty()) return TagKind::Other;
  for (const auto line_break : kLineBreaks) {
    if (name == line_break) return TagKind::LineBreak;
  }
  return TagKind::Other;
}

bool is_closing(std::string_view tag_text) {
  const std::string_view rest = trim_start(tag_text);
  return !rest.empty() && rest.front() == '/';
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
  return decode_owned(std::string(text));
}

std::optional<std::string> normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_has_text = false;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '\n') {
      line_has_text = false;
      pending_blank = false;
      ++at;
      continue;
    }
    if (const std::size_t length = white_space_at(text, at); length > 0) {
      pending_blank = line_has_text;
      at += length;
      continue;
    }
    if (!line_has_text) {
      if (!out.empty()) out.push_back('\n');
      line_has_text = true;
    } else if (pending_blank) {
      out.push_back(' ');
    }
    pending_blank = false;
    // The run of characters up to the next white space or line end, whole.
    std::size_t end = at + 1;
    while (end < text.size() &&
           (!may_start_white_space(static_cast<u8>(text[end])) || white_space_at(text, end) == 0)) {
      ++end;
    }
    out.append(text, at, end - at);
    at = end;
  }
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
  return normalize_text(decode_owned(std::move(plain)));
}

std::string extract_page_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::string skipping;  // the element being skipped, empty for none
  const TextFinder comment_end("-->");
  const auto line_break = [&out] {
    if (out.empty() || out.back() != '\n') out.push_back('\n');
  };
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t next_tag = html.find('<', at);
    const std::size_t text_end = next_tag == std::string_view::npos ? html.size() : next_tag;
    if (skipping.empty()) out.append(html.substr(at, text_end - at));
    if (next_tag == std::string_view::npos) break;
    at = next_tag;
    if (html.size() - at >= 4 && html[at + 1] == '!' && html[at + 2] == '-' && html[at + 3] == '-') {
      const std::size_t end = comment_end.find(html, at);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    const std::size_t close = html.find('>', at + 1);
    if (close == std::string_view::npos) break;
    const std::string_view tag_text = html.substr(at + 1, close - at - 1);
    at = close + 1;
    if (!skipping.empty()) {
      if (is_closing(tag_text) && parse_tag_name(tag_text) == skipping) skipping.clear();
      continue;
    }
    std::string name = parse_tag_name(tag_text);
    switch (kind_of(name)) {
      case TagKind::Skipped:
        if (!is_closing(tag_text)) skipping = std::move(name);
        break;
      case TagKind::LineBreak:
        line_break();
        break;
      case TagKind::Other:
        break;
    }
  }
  return normalize_text(decode_owned(std::move(out))).value_or(std::string());
}

}  // namespace qv::capture
