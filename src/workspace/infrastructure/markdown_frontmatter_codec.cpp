/*
 * Converts between the text of a Markdown file and a MarkdownDocument made of frontmatter values
 * and a body. Reading starts in parse, which cuts out the delimited block and splits it into
 * lines; parse_scalar then tries the value forms in a fixed order and hands bracketed text to
 * parse_inline_sequence, which calls parse_scalar again for its items. Writing goes from render
 * through render_scalar to render_string and render_float. The two directions depend on each
 * other: quoting and number formats are chosen so that parse_scalar gives back the same type. The
 * functions share no state, and malformed input comes back as an invalid result.
 */
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "shared/domain/canonical_body.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::workspace {

namespace {

constexpr std::string_view kDelimiterLine = "---\n";
// The leading line break makes the dashes count only at the start of a line, the trailing one only
// when nothing follows them, so neither "a---" nor "----" closes the block. A string value cannot
// close it by accident, since render_string writes line breaks as escapes.
constexpr std::string_view kClosingDelimiter = "\n---\n";
constexpr std::string_view kBlockItemPrefix = "  - ";

using shared::invalid;

bool is_blank(std::string_view text) {
  return shared::trim_white_space(text).empty();
}

bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns pos unchanged when no digit stands there, which is how parse_float notices a missing run
// of digits.
size_t skip_digits(std::string_view text, size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // All characters after the sign must be digits before from_chars runs, so "+-5" is refused here
  // instead of being read as -5 once the plus sign is cut off. Empty text stops here too, which
  // keeps the text[0] below within bounds.
  if (start == text.size() || skip_digits(text, start) != text.size()) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number past the range, such as 9223372036854775808, sets error and yields nothing, so
  // parse_scalar goes on to keep it as a string.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal float with a point or an exponent: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits].
// A value beyond the range of a double stays text, so that it is written back unchanged
// rather than as an infinity that could not be read again.
std::optional<double> parse_float(std::string_view text) {
  // An integer that parse_integer refused for its size has neither a point nor an exponent; it
  // stops here and stays text instead of becoming a rounded double.
  if (text.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  size_t pos = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const size_t mantissa_start = pos;
  pos = skip_digits(text, pos);
  bool has_digits = pos > mantissa_start;
  if (pos < text.size() && text[pos] == '.') {
    const size_t fraction_start = ++pos;
    pos = skip_digits(text, pos);
    has_digits = has_digits || pos > fraction_start;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, while "." and "e5" do not.
  if (!has_digits) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const size_t exponent_start = pos;
    pos = skip_digits(text, pos);
    if (pos == exponent_start) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The text between double quotes: \\, \", \n, \r and \t are escapes; any other
// backslash stays as it is.
std::string unescape_double_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '\\' && i + 1 < inner.size()) {
      const char next = inner[i + 1];
      // Zero marks a backslash that starts no known escape; only the backslash is copied then, and
      // the next character takes its own turn.
      char replacement = 0;
      switch (next) {
        case '\\':
          replacement = '\\';
          break;
        case '"':
          replacement = '"';
          break;
        case 'n':
          replacement = '\n';
          break;
        case 'r':
          replacement = '\r';
          break;
        case 't':
          replacement = '\t';
          break;
        default:
          break;
      }
      if (replacement != 0) {
        out.push_back(replacement);
        // Skips the character already used, so two backslashes followed by n give one backslash
        // and the letter n, not a line break.
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Undoes the doubling done by render_string: a pair of quotes gives one, so it''s becomes it's. A
// quote without a partner is kept.
std::string unescape_single_quoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out.push_back(inner[i]);
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

shared::Result<FrontmatterValue> parse_inline_sequence(std::string_view text) {
  if (text.size() < 2 || text.back() != ']') {
    return invalid("inline YAML sequence must start with '[' and end with ']'");
  }
  const std::string_view inner = shared::trim_white_space(text.substr(1, text.size() - 2));
  // Empty brackets have to be handled before the split, which would produce one empty item and
  // fail.
  if (inner.empty()) return FrontmatterValue::sequence({});

  // Split at commas outside quotes. Inside a double-quoted stretch a backslash
  // escapes the next character, so an escaped quote does not end the stretch.
  std::vector<std::string_view> items_text;
  char open_quote = 0;
  size_t item_start = 0;
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (open_quote == '"') {
      if (c == '\\') {
        // Steps over the escaped character. When the backslash is the last character, the loop
        // ends with the quote still open and the text is refused below.
        ++i;
      } else if (c == '"') {
        open_quote = 0;
      }
    } else if (open_quote == '\'') {
      // A doubled quote needs no case of its own: in 'it''s' the first closes the stretch and the
      // second reopens it at once, so no comma can slip in between.
      if (c == '\'') open_quote = 0;
    } else if (c == '"' || c == '\'') {
      open_quote = c;
    } else if (c == ',') {
      items_text.push_back(inner.substr(item_start, i - item_start));
      item_start = i + 1;
    }
  }
  // The last item has no comma behind it. After a trailing comma, as in "[a,]", it is empty and
  // the loop below refuses it.
  items_text.push_back(inner.substr(item_start));
  if (open_quote != 0) return invalid("inline YAML sequence contains an unclosed quoted string");
  for (std::string_view& item_text : items_text) {
    item_text = shared::trim_white_space(item_text);
    if (item_text.empty()) return invalid("inline YAML sequence contains an empty item");
  }
  FrontmatterValue::Sequence items;
  items.reserve(items_text.size());
  for (std::string_view item_text : items_text) {
    FrontmatterValue item = QV_TRY(parse_scalar(item_text));
    if (item.is_sequence()) return invalid("nested inline YAML sequences are not supported");
    items.push_back(std::move(item));
  }
  return FrontmatterValue::sequence(std::move(items));
}

// Strings are quoted without exception, so the text 42 is written as '42' and parse_scalar returns
// a string, not a number. On a single line only the quote itself needs care: it's becomes 'it''s'.
std::string render_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    // A line break inside single quotes would end the key's line; the escaped
    // double-quoted form keeps the value on one line.
    out.push_back('"');
    // These escapes are the ones unescape_double_quoted understands; a new one has to be added in
    // both places.
    for (const char c : text) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out.push_back(c);
      }
    }
    out.push_back('"');
    return out;
  }
  out.push_back('\'');
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

shared::Result<std::string> render_float(double value) {
  if (!std::isfinite(value)) return invalid("frontmatter float values must be finite");
  // The shortest fixed-notation text that reads back as the same double; the
  // longest (the smallest subnormal) has a little over 1074 digits.
  std::array<char, 1200> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return invalid("frontmatter float value could not be rendered");
  std::string text(buffer.data(), end);
  // Fixed notation writes 5.0 as "5", which would read back as an integer; the added ".0" keeps it
  // a float.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// The order of the checks decides the type. Quoted forms come before words and numbers, so quotes
// force a string: 007 reads as the integer 7, while '007' keeps its zeros. Text that fits no form
// is a string as it stands.
shared::Result<FrontmatterValue> parse_scalar(std::string_view text) {
  if (text.empty()) return FrontmatterValue::string("");
  if (text.front() == '[') return parse_inline_sequence(text);
  if (text.front() == '{') return invalid("inline YAML mappings are not supported in skeleton frontmatter");
  // The length check stops a lone quote from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return FrontmatterValue::string(unescape_double_quoted(text.substr(1, text.size() - 2)));
  }
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return FrontmatterValue::string(unescape_single_quoted(text.substr(1, text.size() - 2)));
  }
  if (ascii_iequals(text, "true")) return FrontmatterValue::boolean(true);
  if (ascii_iequals(text, "false")) return FrontmatterValue::boolean(false);
  // Unlike true and false, null is matched in lower case only, so "Null" is a string.
  if (text == "null" || text == "~") return FrontmatterValue::null();
  if (auto integer = parse_integer(text)) return FrontmatterValue::integer(*integer);
  if (auto number = parse_float(text)) return FrontmatterValue::floating(*number);
  return FrontmatterValue::string(std::string(text));
}

shared::Result<std::string> render_scalar(const FrontmatterValue& value) {
  if (const std::string* text = value.as_string()) return render_string(*text);
  if (const std::int64_t* integer = value.as_integer()) return fmt::format("{}", *integer);
  if (const double* number = value.as_float()) return render_float(*number);
  if (const bool* flag = value.as_bool()) return std::string(*flag ? "true" : "false");
  if (value.is_null()) return std::string("null");
  return invalid("nested frontmatter sequences are not supported");
}

shared::Result<MarkdownDocument> MarkdownFrontmatterCodec::parse(std::string_view input) const {
  // Most files have no carriage return: they are read in place, not copied.
  std::string normalized;
  std::string_view text = input;
  if (input.find('\r') != std::string_view::npos) {
    normalized = shared::normalize_line_breaks(input);
    // From here on text and the views cut from it point into normalized, which is why that string
    // is declared outside this block.
    text = normalized;
  }
  MarkdownDocument document;
  // Without the opening line at the very start, the whole text is the body and the frontmatter
  // stays empty.
  if (!text.starts_with(kDelimiterLine)) {
    document.body = normalized.empty() ? std::string(text) : std::move(normalized);
    return document;
  }
  // The first match ends the block, so a later line of three dashes in the body is left alone.
  const size_t close = text.find(kClosingDelimiter, kDelimiterLine.size());
  if (close == std::string::npos) return invalid("markdown frontmatter is missing a closing delimiter");
  const std::string_view block = text.substr(kDelimiterLine.size(), close - kDelimiterLine.size());

  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= block.size();) {
    const size_t end = block.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < block.size()) lines.push_back(block.substr(start));
      break;
    }
    lines.push_back(block.substr(start, end - start));
    start = end + 1;
  }

  for (size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i++];
    if (is_blank(line)) continue;
    // Indented items are consumed by the inner loop below, right after their key; an indented line
    // that gets here belongs to no open sequence.
    if (line.front() == ' ' || line.front() == '\t') {
      return invalid(fmt::format("unexpected indentation in frontmatter line '{}'", line));
    }
    // The first colon splits the line, so "title: a: b" has the key title and the value "a: b".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return invalid(fmt::format("frontmatter line must contain ':' separator: '{}'", line));
    }
    const std::string_view key = shared::trim_white_space(line.substr(0, colon));
    if (key.empty()) return invalid("frontmatter key must not be empty");
    const std::string_view value_text = shared::trim_start_white_space(line.substr(colon + 1));
    if (!value_text.empty()) {
      FrontmatterValue value = QV_TRY(parse_scalar(value_text));
      // A repeated key ends up with the value of its last occurrence.
      document.frontmatter.insert_or_assign(std::string(key), std::move(value));
      continue;
    }
    // An empty value opens a block sequence of "  - item" lines.
    FrontmatterValue::Sequence items;
    while (i < lines.size()) {
      const std::string_view item_line = lines[i];
      if (is_blank(item_line)) {
        ++i;
      } else if (item_line.starts_with(kBlockItemPrefix)) {
        items.push_back(QV_TRY(parse_scalar(item_line.substr(kBlockItemPrefix.size()))));
        ++i;
      } else {
        // The line is not consumed, so the outer loop handles it next. A key followed by no items
        // at all gets an empty sequence, not null or an empty string.
        break;
      }
    }
    document.frontmatter.insert_or_assign(std::string(key), FrontmatterValue::sequence(std::move(items)));
  }

  std::string_view body = text.substr(close + kClosingDelimiter.size());
  // Drops the one blank line that render puts before a body; a body that itself starts with a line
  // break keeps its own.
  if (body.starts_with('\n')) body.remove_prefix(1);
  document.body = std::string(body);
  return document;
}

shared::Result<std::string> MarkdownFrontmatterCodec::render(const MarkdownDocument& document) const {
  if (document.frontmatter.empty()) return shared::normalize_line_breaks(document.body);
  std::string out(kDelimiterLine);
  for (const auto& [key, value] : document.frontmatter) {
    out += key;
    out += ": ";
    if (const FrontmatterValue::Sequence* items = value.as_sequence()) {
      out.push_back('[');
      for (size_t i = 0; i < items->size(); ++i) {
        if (i > 0) out += ", ";
        // render_scalar refuses sequences, so an item that is itself a sequence fails the whole
        // render.
        out += QV_TRY(render_scalar((*items)[i]));
      }
      out.push_back(']');
    } else {
      out += QV_TRY(render_scalar(value));
    }
    out.push_back('\n');
  }
  out += kDelimiterLine;
  if (!document.body.empty()) {
    out.push_back('\n');
    // The canonical form adds the final line break without leaving a "\r\n"
    // behind a trailing "\r", so rendering what was read back gives the same text.
    out += shared::canonicalize_body(document.body);
  }
  return out;
}

}  // namespace qv::workspace
