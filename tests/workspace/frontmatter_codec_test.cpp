/*
 * Checks the frontmatter codec and its diagnosis against exact texts, from single scalars up to
 * whole documents. Scalar tests drive parse_scalar and render_scalar directly; the document tests
 * then pass text or MarkdownDocument values through MarkdownFrontmatterCodec and compare the
 * frontmatter map, the body or the error message. Round trips pin the two directions to each
 * other, so a change in quoting or number format on one side must be matched on the other. The
 * last test pairs the codec with diagnose_frontmatter: refused text must get a line and a
 * construct, accepted text no diagnosis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "workspace/domain/frontmatter_diagnosis.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"

namespace qv::workspace {
namespace {

using V = FrontmatterValue;

struct ScalarCase {
  std::string text;
  FrontmatterValue expected;
};

TEST(FrontmatterScalarTest, ParsesEachRuleInOrder) {
  // The input is not trimmed here, so "5 " stays a string. 9223372036854775808 is one above the
  // int64 maximum and falls back to a string, not to a float; 1e999 does the same because it
  // exceeds the range of a double. Booleans match in other letter cases, while "NULL" stays a
  // string. In double quotes an unknown escape such as \q keeps its backslash.
  const std::vector<ScalarCase> cases = {
      {"", V::string("")},
      {"5", V::integer(5)},
      {"5 ", V::string("5 ")},
      {"'5'", V::string("5")},
      {"+007", V::integer(7)},
      {"-0", V::integer(0)},
      {"-9223372036854775808", V::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", V::string("9223372036854775808")},
      {"99999999999999999999", V::string("99999999999999999999")},
      {"+", V::string("+")},
      {"TRUE", V::boolean(true)},
      {"False", V::boolean(false)},
      {"null", V::null()},
      {"~", V::null()},
      {"NULL", V::string("NULL")},
      {"2.0", V::floating(2.0)},
      {"1e3", V::floating(1000.0)},
      {".5", V::floating(0.5)},
      {"-1.", V::floating(-1.0)},
      {"1e", V::string("1e")},
      {"e5", V::string("e5")},
      {"1e999", V::string("1e999")},
      {"'it''s'", V::string("it's")},
      {"\"say \\\"hi\\\"\\nnext\"", V::string("say \"hi\"\nnext")},
      {"\"a\\\\n \\t \\r \\q\"", V::string("a\\n \t \r \\q")},
      {"'", V::string("'")},
      {"https://example.org/a:b", V::string("https://example.org/a:b")},
      {"[]", V::sequence({})},
      {"[a, 'b, c', \"d\"]", V::sequence({V::string("a"), V::string("b, c"), V::string("d")})},
      {"[1, true, null, 'x''y']", V::sequence({V::integer(1), V::boolean(true), V::null(), V::string("x'y")})},
      {"[\"a\\\",b\", 'c\"d']", V::sequence({V::string("a\",b"), V::string("c\"d")})},
  };
  for (const ScalarCase& c : cases) {
    auto parsed = parse_scalar(c.text);
    // ASSERT leaves the test on failure, so the dereference below never touches a result that
    // holds an error.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(FrontmatterScalarTest, RefusesWhatTheDialectDoesNotHave) {
  // An opening bracket commits the text to being a sequence: "[draft] notes on things" is refused,
  // not read as a plain string. "[a, 'b]" does end with a bracket, so it gets past that check and
  // fails on the open quote instead. Messages are compared whole, so rewording one breaks this
  // table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[a, b", "inline YAML sequence must start with '[' and end with ']'"},
      {"[", "inline YAML sequence must start with '[' and end with ']'"},
      {"[draft] notes on things", "inline YAML sequence must start with '[' and end with ']'"},
      {"[a, 'b]", "inline YAML sequence contains an unclosed quoted string"},
      {"[, a]", "inline YAML sequence contains an empty item"},
      {"[a,]", "inline YAML sequence contains an empty item"},
      {"[[a], b]", "nested inline YAML sequences are not supported"},
      {"{a: 1}", "inline YAML mappings are not supported in skeleton frontmatter"},
      {"[{a: 1}]", "inline YAML mappings are not supported in skeleton frontmatter"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_scalar(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().is_validation());
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

TEST(FrontmatterScalarTest, RendersEveryScalarSoItReadsBack) {
  EXPECT_EQ(render_scalar(V::string("it's")).value(), "'it''s'");
  // Without the quotes this string would read back as the integer 5.
  EXPECT_EQ(render_scalar(V::string("5")).value(), "'5'");
  EXPECT_EQ(render_scalar(V::integer(-42)).value(), "-42");
  // The fraction keeps the type: a bare 2 would read back as an integer.
  EXPECT_EQ(render_scalar(V::floating(2.0)).value(), "2.0");
  EXPECT_EQ(render_scalar(V::floating(0.1)).value(), "0.1");
  // Written without ".0", these digits would exceed int64 and read back as a string, as
  // 99999999999999999999 does above.
  EXPECT_EQ(render_scalar(V::floating(1e20)).value(), "100000000000000000000.0");
  EXPECT_EQ(render_scalar(V::boolean(false)).value(), "false");
  EXPECT_EQ(render_scalar(V::null()).value(), "null");
  EXPECT_EQ(render_scalar(V::sequence({})).error().message(), "nested frontmatter sequences are not supported");
  EXPECT_FALSE(render_scalar(V::floating(std::numeric_limits<double>::infinity())).has_value());
  // The smallest subnormal and the largest finite double stretch the plain decimal form to its
  // longest. Equality below is exact, so render_scalar has to write enough digits to recover the
  // same double.
  for (const double number : {5e-324, 1.7976931348623157e308, -0.0, 123.456}) {
    const std::string text = render_scalar(V::floating(number)).value();
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(*parse_scalar(text)->as_float(), number) << text;
  }
}

// Strings that could break a line, inject a key or confuse the quoting must come
// back exactly, as values and as sequence items.
TEST(FrontmatterCodecTest, TrickyStringsRoundTripExactly) {
  // Written raw, "x\nid: y" would add an id key and "\n---\n" would close the block early. "a, b,
  // c" would split into three items inside the tags sequence, and "42" or "null" would change
  // type. A backslash followed by n must also stay distinct from a real line break.
  const std::vector<std::string> tricky = {
      "",
      "plain",
      "x\nid: y",
      "line one\r\nline two\rthree",
      "\n---\n",
      "ends with backslash \\",
      "\\n is not a line break",
      "quote \" and 'single' and \\\"",
      "tab\there",
      "  leading and trailing  ",
      "[not a list]",
      "{not a map}",
      "null",
      "true",
      "42",
      "4.5",
      "~",
      "a, b, c",
      "colon: inside",
      "#hash",
      "日本語のタイトル",
      "'",
      "\"",
  };
  MarkdownFrontmatterCodec codec;
  for (const std::string& text : tricky) {
    MarkdownDocument document;
    document.frontmatter.emplace("title", V::string(text));
    document.frontmatter.emplace("tags", V::sequence({V::string(text), V::string("other")}));
    // The body already ends with a newline because render adds a missing one, and the parsed
    // document could then not equal this one.
    document.body = "body\n";
    const std::string rendered = codec.render(document).value();
    auto parsed = codec.parse(rendered);
    ASSERT_TRUE(parsed.has_value()) << rendered << "\n" << parsed.error().message();
    EXPECT_EQ(*parsed, document) << rendered;
    // Exactly title and tags: a line break that escaped its quotes would show up here as a further
    // key.
    EXPECT_EQ(parsed->frontmatter.size(), 2u) << rendered;
  }
}

TEST(FrontmatterCodecTest, RendersKeysInByteOrderWithInlineSequences) {
  MarkdownFrontmatterCodec codec;
  MarkdownDocument document;
  document.frontmatter.emplace("b", V::integer(1));
  document.frontmatter.emplace("a", V::sequence({V::string("x"), V::integer(2)}));
  document.frontmatter.emplace("Z", V::null());
  document.frontmatter.emplace("e", V::sequence({}));
  document.body = "text\r\nmore";
  // Uppercase Z (0x5A) sorts before lowercase a (0x61). The body gets a blank line before it, its
  // CRLF becomes LF and a final newline is added.
  EXPECT_EQ(codec.render(document).value(), "---\nZ: null\na: ['x', 2]\nb: 1\ne: []\n---\n\ntext\nmore\n");

  MarkdownDocument bare;
  bare.body = "---\nlooks: like frontmatter\n---\n";
  // With no frontmatter the body is written as it stands, without delimiters, even when it begins
  // with one itself.
  EXPECT_EQ(codec.render(bare).value(), bare.body);
  MarkdownDocument nested;
  // Such a value can be built, so the refusal comes from render.
  nested.frontmatter.emplace("a", V::sequence({V::sequence({})}));
  EXPECT_EQ(codec.render(nested).error().message(), "nested frontmatter sequences are not supported");
  MarkdownDocument empty_body;
  empty_body.frontmatter.emplace("a", V::integer(1));
  // An empty body gets no blank separator line after the closing delimiter.
  EXPECT_EQ(codec.render(empty_body).value(), "---\na: 1\n---\n");
}

TEST(FrontmatterCodecTest, ParsesDocumentStructure) {
  MarkdownFrontmatterCodec codec;
  struct Case {
    std::string text;
    Frontmatter frontmatter;
    std::string body;
  };
  // The opening delimiter must be the very first line and exactly "---"; a blank line, a byte
  // order mark or a trailing space before its line end turns the whole text into body. Carriage
  // returns directly before a newline are dropped, while others stay. One blank line after the
  // closing delimiter is swallowed, so two leave "\nbody". A repeated key keeps its last value,
  // and a line splits at its first colon, which leaves the one in "https:" alone.
  const std::vector<Case> cases = {
      {"no frontmatter\n", {}, "no frontmatter\n"},
      {"runs\r\r\nof\rreturns\r", {}, "runs\nof\rreturns\r"},
      {"\n---\na: 1\n---\n", {}, "\n---\na: 1\n---\n"},
      {"\xEF\xBB\xBF---\na: 1\n---\n", {}, "\xEF\xBB\xBF---\na: 1\n---\n"},
      {"--- \na: 1\n---\n", {}, "--- \na: 1\n---\n"},
      {"---\n\n---\nbody", {}, "body"},
      {"---\r\na: 1\r\n---\r\nbody\r\n", {{"a", V::integer(1)}}, "body\n"},
      {"---\na: 1\n---\n\n\nbody", {{"a", V::integer(1)}}, "\nbody"},
      {"---\na: 1\n---\nbody\n---\nb: 2\n", {{"a", V::integer(1)}}, "body\n---\nb: 2\n"},
      {"---\na: 1\na: 2\n---\n", {{"a", V::integer(2)}}, ""},
      {"---\nurl:https://x.org/p?q=1\n---\n", {{"url", V::string("https://x.org/p?q=1")}}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto parsed = codec.parse(cases[i].text);
    ASSERT_TRUE(parsed.has_value()) << cases[i].text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->frontmatter, cases[i].frontmatter) << cases[i].text;
    EXPECT_EQ(parsed->body, cases[i].body) << cases[i].text;
  }
  auto spaced = codec.parse("---\nkey :  v \n---\n").value();
  // Spaces around the key and before the value go, but the trailing one stays part of the value.
  EXPECT_EQ(spaced.frontmatter.at("key"), V::string("v "));
}

TEST(FrontmatterCodecTest, ReadsBlockSequences) {
  MarkdownFrontmatterCodec codec;
  // A blank line between items does not end the list, and a key with nothing after it reads as an
  // empty sequence, not as null or an empty string.
  auto parsed = codec.parse("---\ntags:\n  - a\n\n  - 'b c'\nname: x\nempty:\n---\n").value();
  EXPECT_EQ(parsed.frontmatter.at("tags"), V::sequence({V::string("a"), V::string("b c")}));
  EXPECT_EQ(parsed.frontmatter.at("name"), V::string("x"));
  EXPECT_EQ(parsed.frontmatter.at("empty"), V::sequence({}));
  // Block lists are written back inline and the keys sorted, so the layout of the source is not
  // kept.
  EXPECT_EQ(codec.render(parsed).value(), "---\nempty: []\nname: 'x'\ntags: ['a', 'b c']\n---\n");

  // The block item "[a]" parses as a sequence within a sequence, which parse accepts and only
  // render refuses.
  auto nested = codec.parse("---\ntags:\n  - [a]\n---\n").value();
  EXPECT_EQ(codec.render(nested).error().message(), "nested frontmatter sequences are not supported");
}

TEST(FrontmatterCodecTest, ReportsMalformedBlocks) {
  MarkdownFrontmatterCodec codec;
  // A closing delimiter directly after the opening one does not count, though a blank line between
  // them is enough. It also needs its own line end, so "---" at the end of the text leaves the
  // block open. List items are indented by exactly two spaces; three are refused. The last case
  // shows a scalar error coming through with its message unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\n---\nbody", "markdown frontmatter is missing a closing delimiter"},
      {"---\na: 1\n", "markdown frontmatter is missing a closing delimiter"},
      {"---\na: 1\n---", "markdown frontmatter is missing a closing delimiter"},
      {"---\n a: 1\n---\n", "unexpected indentation in frontmatter line ' a: 1'"},
      {"---\ntags:\n   - a\n---\n", "unexpected indentation in frontmatter line '   - a'"},
      {"---\nno separator\n---\n", "frontmatter line must contain ':' separator: 'no separator'"},
      {"---\n: value\n---\n", "frontmatter key must not be empty"},
      {"---\ntitle: [draft] plan\n---\n", "inline YAML sequence must start with '[' and end with ']'"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = codec.parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().is_validation());
    EXPECT_EQ(parsed.error().message(), message) << text;
  }
}

// Front matter as other tools write it: the dialect refuses it, and the
// diagnosis names the line and the shape so that the refusal can say how to
// write it. What the dialect reads gets no diagnosis.
TEST(FrontmatterDiagnosisTest, NamesTheLineAndTheShapeOfWhatTheDialectRefuses) {
  using C = FrontmatterConstruct;
  const std::vector<std::tuple<std::string, std::size_t, C>> refused = {
      {"---\ntitle: 'a'\ntags:\n- one\n- two\n---\nbody\n", 4, C::BlockListAtColumnZero},
      {"---\r\ntags:\r\n- one\r\n---\r\n", 3, C::BlockListAtColumnZero},
      {"---\ntitle: a\ndescription: >\n  folded\n  text\n---\n", 3, C::BlockScalar},
      {"---\nnotes: |\n  literal\n---\n", 2, C::BlockScalar},
      {"---\nmeta:\n  author: me\n---\n", 3, C::NestedMapping},
      {"---\nmeta: {author: me}\n---\n", 2, C::NestedMapping},
      {"---\ntitle: a\nno separator\n---\n", 3, C::Other},
      // A pull's unfinished merge, whatever the sides hold; with diff3's base
      // section; with a side whose name holds a colon.
      {"---\nid: x\n<<<<<<< HEAD\ntitle: mine\n=======\ntitle: theirs\n>>>>>>> origin/main\n---\nbody\n", 3,
       C::MergeConflict},
      {"---\ntags:\n<<<<<<< ours\n- a\n||||||| base\n=======\n  - b\n>>>>>>> theirs\n---\n", 3, C::MergeConflict},
      {"---\r\ntitle: a\r\n=======\r\n>>>>>>> 1a2b3c (title: b)\r\n---\r\n", 3, C::MergeConflict},
  };
  const MarkdownFrontmatterCodec codec;
  for (const auto& [text, line, construct] : refused) {
    // Each text must really be refused by the codec, so the table cannot drift into diagnosing
    // what it reads.
    EXPECT_FALSE(codec.parse(text).has_value()) << text;
    const auto problem = diagnose_frontmatter(text);
    ASSERT_TRUE(problem.has_value()) << text;
    EXPECT_EQ(problem->line, line) << text;
    EXPECT_EQ(problem->construct, construct) << text;
  }
  // Near misses that must stay quiet: a lone > with no indented text below it, conflict markers
  // after the closing delimiter, where they are body, and a quoted value that merely looks like a
  // marker.
  for (const char* text :
       {"no front matter\n", "---\ntags:\n  - a\n  - b\ntitle: x\n---\nbody\n", "---\ntitle: x\n---\n",
        "---\nsummary: >\ntitle: x\n---\n", "---\ntitle: x\n---\n<<<<<<< HEAD\nbody\n=======\nother\n>>>>>>> b\n",
        "---\ntitle: '======='\n---\n"}) {
    EXPECT_TRUE(codec.parse(text).has_value()) << text;
    EXPECT_FALSE(diagnose_frontmatter(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qv::workspace
