/*
 * Checks how a fetched HTML page becomes a title and readable text. Tables of fixed answers pin
 * down tag names, entities, white space, titles and page text. A slow model in step_by_step then
 * applies the same rules with plain searches over the whole string, and the scanner must give
 * equal results for awkward pages shifted across its window edges. The model borrows
 * parse_tag_name and white_space_length_at from the program, so the tables are what fix the
 * answers of parse_tag_name. The last test covers the record that holds a fetched page.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/domain/web_page.hpp"
#include "capture/domain/web_page_text.hpp"

namespace qv::capture {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

// The scanner's rules applied one at a time, a byte search after another:
// what the scanner, which reads the page a window at a time, must agree with.
namespace step_by_step {

// Goes once from left to right and never looks again at what it has put in, so "&amp;amp;" becomes
// "&amp;" and not "&". The searched text must not be empty, or the loop would stay at one place
// for ever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t found = text.find(from); found != std::string::npos; found = text.find(from, done)) {
    out.append(text, done, found - done).append(to);
    done = found + from.size();
  }
  return out.append(text, done);
}

std::string decode(std::string text) {
  // The order is part of the rule. "&amp;" comes before "&lt;", so "&amp;lt;" ends as "<";
  // "&nbsp;" has had its turn before "&amp;", so "&amp;nbsp;" ends as "&nbsp;".
  for (const auto& [from, to] : {std::pair{"&nbsp;", " "},
                                 {"&amp;", "&"},
                                 {"&lt;", "<"},
                                 {"&gt;", ">"},
                                 {"&quot;", "\""},
                                 {"&#39;", "'"},
                                 {"&apos;", "'"}}) {
    text = replace_all(std::move(text), from, to);
  }
  return text;
}

// Cuts the text at each newline, shrinks every run of white space inside a line to one space, and
// drops lines that come out empty.
std::string normalize(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line;
    bool blank = false;
    for (std::size_t at = start; at < end;) {
      if (const std::size_t length = white_space_length_at(text.substr(0, end), at); length > 0) {
        // A run of white space is only remembered here and written when another character follows,
        // so a line neither starts nor ends with a space: "  a \t b  " gives "a b".
        blank = !line.empty();
        at += length;
        continue;
      }
      if (blank) line.push_back(' ');
      blank = false;
      line.push_back(text[at++]);
    }
    // The newline goes between kept lines, not after them, so the result has none at its start or
    // end.
    if (!line.empty()) out.append(out.empty() ? "" : "\n").append(line);
    start = end + 1;
  }
  return out;
}

// One turn of the loop handles either the raw text of a script or style, or the plain text up to
// the next "<" together with the tag or comment found there. Line breaks, entities and white space
// are settled in that order.
std::string text(std::string_view html) {
  static const std::vector<std::string_view> kSkipped{"head", "script", "style", "noscript", "template", "svg"};
  static const std::vector<std::string_view> kBreaks{
      "p",  "br", "div", "li",    "ul",      "ol",      "tr",   "td",     "th",     "h1",    "h2",        "h3",
      "h4", "h5", "h6",  "table", "section", "article", "main", "header", "footer", "aside", "blockquote"};
  // Takes what stands between "<" and ">". parse_tag_name gives the same name for an opening and a
  // closing tag, so the slash has to be looked for separately, after any white space.
  const auto closing = [](std::string_view tag) {
    while (const std::size_t length = tag.empty() ? 0 : white_space_length_at(tag, 0)) tag.remove_prefix(length);
    return tag.starts_with('/');
  };
  // Changes only ASCII letters, so the length stays the same and an offset found in the folded
  // copy is valid in html.
  const auto lowered = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  const std::string folded = lowered(html);
  std::string out;
  // The element whose content is being dropped, empty while text is kept. It holds one name and no
  // depth, so the first matching closing tag ends it: "<svg>in<svg></svg>out" gives "out".
  std::string skipping;
  for (std::size_t at = 0; at < html.size();) {
    if (skipping == "script" || skipping == "style") {
      // Raw text up to "</name" whose name ends there, then past its ">".
      const std::string needle = "</" + skipping;
      // A longer name does not close the element: "</scripts>" is passed over inside a script,
      // while "</script >" ends it.
      std::size_t end = folded.find(needle, at);
      while (end != std::string::npos && end + needle.size() < html.size() &&
             std::isalnum(static_cast<unsigned char>(html[end + needle.size()]))) {
        end = folded.find(needle, end + 1);
      }
      // An element that is never closed hides the rest of the page; what was gathered before it is
      // still returned.
      if (end == std::string::npos) break;
      const std::size_t close = html.find('>', end + needle.size());
      if (close == std::string_view::npos) break;
      skipping.clear();
      at = close + 1;
      continue;
    }
    const std::size_t open = std::min(html.find('<', at), html.size());
    if (skipping.empty()) out.append(html.substr(at, open - at));
    if (open == html.size()) break;
    if (html.substr(open).starts_with("<!--")) {
      // The search starts at the "<", so the dashes of the opening may serve the end too: "<!-->"
      // and "<!--->" are both complete comments.
      const std::size_t end = html.find("-->", open);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    // The tag ends at the first ">", even one inside a quoted attribute. With no ">" left the rest
    // is dropped, which is why "5 < 6" gives "5".
    const std::size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(open + 1, close - open - 1);
    at = close + 1;
    const std::string name = parse_tag_name(tag);
    if (!skipping.empty()) {
      if (closing(tag) && name == skipping) skipping.clear();
    } else if (std::ranges::find(kSkipped, name) != kSkipped.end()) {
      // A stray closing tag must not start skipping, so "</script>still text" keeps its text.
      // "<svg/>" does start it, as its slash is not in front.
      if (!closing(tag)) skipping = name;
    } else if (std::ranges::find(kBreaks, name) != kBreaks.end() && (out.empty() || out.back() != '\n')) {
      out.push_back('\n');
    }
  }
  // Decoding waits until the tags are gone. An entity split by a tag is joined first, so "&l<b>t;"
  // gives "<", and a decoded "<" is not taken for a tag. Normalizing comes last so that the space
  // from "&nbsp;" is folded with its neighbours.
  return normalize(decode(std::move(out)));
}

}  // namespace step_by_step

TEST(WebPageScanner, TagNamesEntitiesAndNormalizedText) {
  for (const Case& c : {Case{"/P", "p"}, Case{" br/", "br"}, Case{"!DOCTYPE html", "doctype"}, Case{"h2 class=x", "h2"},
                        Case{"?xml version", "xml"}, Case{"//!?div", "div"}, Case{"\xE3\x80\x80td\xC2\xA0", "td"},
                        Case{"", ""}, Case{"-x", ""}}) {
    EXPECT_EQ(parse_tag_name(c.input), c.expected) << c.input;
  }
  // Only the listed entities are decoded; "&mdash;" and the hexadecimal "&#x27;" stay as written.
  for (const Case& c :
       {Case{"Tom &amp; Jerry", "Tom & Jerry"}, Case{"&amp;lt;", "<"}, Case{"&amp;nbsp;", "&nbsp;"},
        Case{"a&nbsp;b", "a b"}, Case{"&quot;&#39;&apos;&gt;", "\"''>"}, Case{"&mdash;&#x27;", "&mdash;&#x27;"}}) {
    EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
  }
  for (const Case& c : {Case{"  a \t b  \r\n\n\n c\n", "a b\nc"}, Case{"x\xE2\x80\x83y\xC2\xA0z", "x y z"},
                        Case{"one\r\ntwo", "one\ntwo"}, Case{"\xE3\x80\x80\xE3\x81\x82", "\xE3\x81\x82"}}) {
    EXPECT_EQ(normalize_text(c.input), std::optional<std::string>(c.expected)) << c.input;
  }
  // Text with nothing but white space, here including the line separator U+2028, gives no value
  // rather than an empty string.
  EXPECT_EQ(normalize_text(" \n\t\r\n \xE2\x80\xA8"), std::nullopt);
}

TEST(WebPageScanner, TitleComesFromTheFirstTitleElement) {
  struct TitleCase {
    const char* html;
    std::optional<std::string> title;
  };
  // Tags inside the title are removed and a blank or unclosed title counts as none. A bare ">" is
  // dropped from a title, though page text keeps it.
  for (const auto& c : {
           TitleCase{"<TITLE lang=\"en\">Tom &amp; Jerry</TITLE>", "Tom & Jerry"},
           TitleCase{"<title><b>Bold</b>  plain</title>", "Bold plain"},
           TitleCase{"<title>  </title>", std::nullopt},
           TitleCase{"<p>no title</p>", std::nullopt},
           TitleCase{"<title>never closed", std::nullopt},
           TitleCase{"<title>a > b</title><title>second</title>", "a b"},
       }) {
    EXPECT_EQ(extract_page_title(c.html), c.title) << c.html;
  }
  // Deep in a long page, at every offset around 16 KiB (where a search that
  // reads the page in pieces would cut a tag in two), after a run of "<".
  for (std::size_t pad = 16 * 1024 - 16; pad <= 16 * 1024 + 2; ++pad) {
    EXPECT_EQ(extract_page_title(std::string(pad, '<') + "<TiTle>Far</tItle>"), "Far") << pad;
  }
  // The last "<" completes an opening title tag, but no closing one follows.
  EXPECT_EQ(extract_page_title(std::string(100'000, '<') + "title>"), std::nullopt);
}

TEST(WebPageScanner, TextKeepsReadableTextAndBreaksLinesAtBlocks) {
  for (const Case& c : {
           Case{"<p>One</p><p>Two</p>", "One\nTwo"},
           Case{"a<br>b", "a\nb"},
           Case{"<div><div><div>word</div></div></div>", "word"},
           Case{"<script>var x = '<p>';</script>Hello", "Hello"},
           Case{"<script>if (a<b) { c(); }</script><p>after</p>", "after"},
           Case{"<style>a<b{}</style>styled<script>x<!--y</script>z", "styledz"},
           Case{"<script>s</scripts>t</script >u", "u"},
           Case{"<script>never closed</scrip><p>lost", ""},
           Case{"<head><title>T</title></head>x", "x"},
           Case{"<title>T</title>x", "Tx"},
           Case{"<svg/>text", ""},
           Case{"<svg/>hidden</svg>shown", "shown"},
           Case{"Hi<!-- note -->there", "Hithere"},
           Case{"Hi<!-- never closed <p>more", "Hi"},
           Case{"5 < 6", "5"},
           Case{"a > b", "a > b"},
           Case{"x <span>y</span> z", "x y z"},
           Case{"&amp;lt;", "<"},
           Case{"<style>p{}</style><noscript>n</noscript><template>t</template>ok", "ok"},
           Case{"</script>still text", "still text"},
           Case{"<script>a</SCRIPT >b", "b"},
           Case{"<STYLE>x</style>y", "y"},
           Case{"<li>one<li>two</ul>", "one\ntwo"},
       }) {
    EXPECT_EQ(extract_page_text(c.input), c.expected) << c.input;
  }
}

// Some literals are split after a byte such as "\xA0" because a hex escape would otherwise swallow
// the "e" of "end" as another digit.
TEST(WebPageScanner, AgreesWithTheRulesTakenOneAtATime) {
  // Each input is also tried behind, and inside its first tag's element
  // after, every length of plain text up to past one window of 64 bytes, so
  // each of its bytes falls once at a window's edge.
  for (const std::string_view html : {
           "<<<<<<<<<<<<<<<<x>text "
           "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<y>z",
           "a&amp;lt;b&amp;amp;c&amp;nbsp;d&amp;&lt;e &am",
           "tail &amp",
           "x&l<b>t;y &amp<i>;quot;",
           "caf\xC3<b>\xA9 \xE3\x81<i>\x82\xE3\x80</i>\x80word\xC2<b>\xA0"
           "end",
           "bad \xFF\xFE\xC2 \xE3\x80 \x80\x80 bytes\xC2",
           "<script>1 < 2;</script>hidden</script>shown<p>after",
           "<script>if (a<b) x();</script>kept<style>p<q</STYLE/>y</style>z<script>x</script",
           "<SCRIPT>i<j</scriptx></Script\t>a<script>< /script></script\n>b",
           "<script><!-- </script> --></script>out",
           "<STYLE>x</ STYLE>y</style >z</\xE3\x80\x80style>w",
           "<!---->a<!--->b<!-->c<!-- - -> -- -->d<!--",
           "<svg/><svg>in<svg></svg>out",
           "<noscript>n</noscript ><template>t<//template>k</!template>m",
           "<p>one  two\t\tthree\r\nfour\xE2\x80\x83"
           "five      six                                                  "
           "seven</p><br><br/><div>\n\n<li>eight",
           "a <a href=\"/x?y=1&amp;z=<2>\">link</a> b <> c < d > e",
           "<head><title>T</title></head><body><h1>H</h1>",
       }) {
    for (std::size_t pad = 0; pad <= 70; ++pad) {
      // The offset just after the first ">", or the end of the input when it has none, as with
      // "tail &amp".
      const std::size_t inside = std::min(html.find('>'), html.size() - 1) + 1;
      for (const std::string& page :
           {std::string(pad, 'w') + std::string(html), std::string(html).insert(inside, std::string(pad, 'w'))}) {
        EXPECT_EQ(extract_page_text(page), step_by_step::text(page)) << pad << ": " << page;
        // The model returns an empty string where normalize_text gives no value, so the two are
        // made alike before comparing.
        EXPECT_EQ(normalize_text(page).value_or(""), step_by_step::normalize(page)) << pad << ": " << page;
        EXPECT_EQ(decode_html_entities(page), step_by_step::decode(page)) << pad << ": " << page;
      }
    }
  }
}

TEST(FetchedWebPageRecord, RefusesBlankPartsInOrderAndKeepsTheCanonicalBody) {
  const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000);
  auto page = FetchedWebPage::try_new("https://x.test/a", "  Title  ", "line\r\nnext", at);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->title(), "Title");
  EXPECT_EQ(page->body(), "line\nnext\n");
  // The first row has all three parts blank and must name the url, the second must name the title:
  // the parts are checked in that order.
  for (const auto& [url, title, body, message] :
       {std::tuple{" ", "", "", "fetched web page url must not be empty"},
        std::tuple{"u", " ", "", "fetched web page title must not be empty"},
        std::tuple{"u", "t", "\r\n  ", "fetched web page body must not be empty"}}) {
    auto refused = FetchedWebPage::try_new(url, title, body, at);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_validation());
    EXPECT_EQ(refused.error().message(), message);
  }
}

}  // namespace
}  // namespace qv::capture
