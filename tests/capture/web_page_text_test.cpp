#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture/domain/web_page.hpp"
#include "capture/domain/web_page_text.hpp"

namespace qv::capture {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(WebPageScanner, TagNamesEntitiesAndNormalizedText) {
  for (const Case& c : {Case{"/P", "p"}, Case{" br/", "br"}, Case{"!DOCTYPE html", "doctype"}, Case{"h2 class=x", "h2"},
                        Case{"?xml version", "xml"}, Case{"//!?div", "div"}, Case{"\xE3\x80\x80td\xC2\xA0", "td"},
                        Case{"", ""}, Case{"-x", ""}}) {
    EXPECT_EQ(parse_tag_name(c.input), c.expected) << c.input;
  }
  for (const Case& c :
       {Case{"Tom &amp; Jerry", "Tom & Jerry"}, Case{"&amp;lt;", "<"}, Case{"&amp;nbsp;", "&nbsp;"},
        Case{"a&nbsp;b", "a b"}, Case{"&quot;&#39;&apos;&gt;", "\"''>"}, Case{"&mdash;&#x27;", "&mdash;&#x27;"}}) {
    EXPECT_EQ(decode_html_entities(c.input), c.expected) << c.input;
  }
  for (const Case& c : {Case{"  a \t b  \r\n\n\n c\n", "a b\nc"}, Case{"x\xE2\x80\x83y\xC2\xA0z", "x y z"},
                        Case{"one\r\ntwo", "one\ntwo"}, Case{"\xE3\x80\x80\xE3\x81\x82", "\xE3\x81\x82"}}) {
    EXPECT_EQ(normalize_text(c.input), std::optional<std::string>(c.expected)) << c.input;
  }
  EXPECT_EQ(normalize_text(" \n\t\r\n \xE2\x80\xA8"), std::nullopt);
}

TEST(WebPageScanner, TitleComesFromTheFirstTitleElement) {
  struct TitleCase {
    const char* html;
    std::optional<std::string> title;
  };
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
  EXPECT_EQ(extract_page_title(std::string(100'000, '<') + "title>"), std::nullopt);
}

TEST(WebPageScanner, TextKeepsReadableTextAndBreaksLinesAtBlocks) {
  for (const Case& c : {
           Case{"<p>One</p><p>Two</p>", "One\nTwo"},
           Case{"a<br>b", "a\nb"},
           Case{"<div><div><div>word</div></div></div>", "word"},
           Case{"<script>var x = '<p>';</script>Hello", "Hello"},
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

TEST(FetchedWebPageRecord, RefusesBlankPartsInOrderAndKeepsTheCanonicalBody) {
  const auto at = shared::Timestamp::from_unix_seconds(1'700'000'000);
  auto page = FetchedWebPage::try_new("https://x.test/a", "  Title  ", "line\r\nnext", at);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->title(), "Title");
  EXPECT_EQ(page->body(), "line\nnext\n");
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
