/*
 * Checks the YAML reader and writer around YamlValue, and the decimal formatter. Text is parsed
 * into a tree of values, which tests inspect by key, edit, or write out and parse again to see
 * that nothing changed. Equality compares kind and content but not the position where a value was
 * read, which is what lets built and parsed trees be compared. Input that is broken, too deep or
 * repeats a key comes back as an error and not as a partial tree.
 */
#include <gtest/gtest.h>

#include "shared/domain/decimal_text.hpp"
#include "shared/infrastructure/yaml_document.hpp"

namespace qv::shared {
namespace {

// Googletest's ASSERT macros need a void function, so a failed parse is recorded with EXPECT and
// the test goes on with a default value. The error text is read only when there is one.
YamlValue parse(std::string_view text) {
  auto parsed = parse_yaml_document(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : YamlValue();
}

TEST(YamlDocumentTest, TypesPlainScalarsByTheCoreSchema) {
  // Only plain scalars are typed by their look: quotes and block style always give a string, so
  // the block holding 12 is not a number. A tag overrides the look, as with !!str 5 and !!float 2.
  // In the core schema 'yes' is a plain word and not a boolean.
  const auto doc = parse(
      "int: 12\nhex: 0x1F\noct: 0o17\nneg: -3\nquoted: \"1\"\nsingle: '2'\nyes_word: yes\nbool: True\n"
      "nul: ~\nempty:\nnull_word: NULL\nfloat: 1.5\nexp: 1e3\ninf: -.inf\ntagged: !!str 5\nforced: !!float 2\n"
      "block: |\n  12\nword: hello\n");
  const auto kind = [&](const char* key) { return doc.find(key)->kind(); };
  using K = YamlValue::Kind;
  EXPECT_EQ(kind("int"), K::Integer);
  EXPECT_EQ(doc.find("hex")->as_unsigned(), 31u);
  EXPECT_EQ(doc.find("oct")->as_unsigned(), 15u);
  EXPECT_EQ(kind("neg"), K::Integer);
  // A negative integer has no unsigned value, so the result is empty and does not wrap around;
  // as_double still answers for integers.
  EXPECT_FALSE(doc.find("neg")->as_unsigned());
  EXPECT_EQ(doc.find("neg")->as_double(), -3.0);
  EXPECT_EQ(kind("quoted"), K::String);
  EXPECT_EQ(kind("single"), K::String);
  EXPECT_EQ(kind("yes_word"), K::String);
  EXPECT_EQ(kind("bool"), K::Boolean);
  EXPECT_TRUE(doc.find("bool")->as_boolean());
  EXPECT_EQ(kind("nul"), K::Null);
  EXPECT_EQ(kind("empty"), K::Null);
  EXPECT_EQ(kind("null_word"), K::Null);
  EXPECT_EQ(kind("float"), K::Float);
  EXPECT_EQ(doc.find("exp")->as_double(), 1000.0);
  EXPECT_EQ(doc.find("inf")->as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(kind("tagged"), K::String);
  EXPECT_EQ(kind("forced"), K::Float);
  EXPECT_EQ(kind("block"), K::String);
  EXPECT_EQ(doc.find("word")->describe(), "string \"hello\"");
  EXPECT_EQ(doc.find("int")->describe(), "integer 12");
}

TEST(YamlDocumentTest, RefusesDuplicateKeysSeveralDocumentsAndBrokenText) {
  // Duplicates are found at every level, and keys are compared by value: 1 and 0x1 are the same
  // integer. The others hold a second document, an unclosed bracket and a tag that the text cannot
  // satisfy.
  const char* refused[] = {
      "a: 1\nb: 2\na: 3\n", "s:\n  x: 1\n  x: 2\n",
      "1: a\n0x1: b\n",  // the same integer key
      "a: 1\n---\nb: 2\n",  "a: [1, 2\n",           "x: !!int abc\n",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_yaml_document(text).has_value()) << text;
  // The position belongs to the repeated key and not to the first one.
  EXPECT_NE(parse_yaml_document("a: 1\na: 2\n").error().find("duplicate mapping key \"a\" at line 2"),
            std::string::npos);
  // Different kinds are different keys.
  EXPECT_TRUE(parse_yaml_document("1: a\n\"1\": b\n").has_value());
}

// yaml-cpp's parser recurses once per level: a deep enough text overflowed
// the stack before any node was seen. Nesting is bounded before the parser
// runs, and brackets, dashes and indentation that are text are not nesting.
TEST(YamlDocumentTest, DeepNestingIsRefusedBeforeParsingAndTextThatLooksNestedIsNot) {
  const auto repeated = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  std::string indented = "a:";
  // Each round adds a line one space deeper, which gives 200 mappings inside one another with the
  // first.
  for (int level = 1; level < 200; ++level) indented += "\n" + std::string(level, ' ') + "a:";
  // Nesting can grow by brackets, braces, dashes on a single line, indentation, or brackets spread
  // over lines, and each way has to be counted.
  const std::string too_deep[] = {
      "x: " + repeated("[", 200000) + repeated("]", 200000) + "\n",
      "x: " + repeated("{a: ", 5000) + "1" + repeated("}", 5000) + "\n",
      "x:\n  " + repeated("- ", 5000) + "1\n",
      indented + " 1\n",
      "x: [" + repeated("[\n", 3000) + "]\n",
  };
  for (const auto& text : too_deep) {
    const auto parsed = parse_yaml_document(text);
    ASSERT_FALSE(parsed.has_value()) << text.substr(0, 40);
    EXPECT_EQ(parsed.error(), "document is too deeply nested or too large") << text.substr(0, 40);
  }
  const std::string many = repeated("[", 500);
  // The 500 brackets stand in quotes, in a plain scalar and in a comment, and the deep indentation
  // is in a block scalar, so none of it nests. The third text does nest, 41 brackets deep, and
  // passes, while 200 indented mappings were refused above.
  const std::string accepted[] = {
      "quoted: \"" + many + "\"\nsingle: '" + many + "'\nplain: a" + many + "\n# " + many + "\n",
      "block: |\n" + repeated(std::string(300, ' ') + "- [ {\n", 50) + "after: 1\n",
      "flow: [\"]]]\", '[[[', {a: \"}\"}]\nnext: [" + repeated("[", 40) + repeated("]", 40) + "]\n",
      "list:\n- - - a\n  - b\nmap:\n  k:\n    - v: 1\n",
  };
  for (const auto& text : accepted) EXPECT_TRUE(parse_yaml_document(text).has_value()) << text.substr(0, 60);
}

// A text without a document and an explicit null look alike here; parse_yaml_documents can tell
// them apart by its count.
TEST(YamlDocumentTest, EmptyTextAndCommentsAreNull) {
  EXPECT_TRUE(parse("").is_null());
  EXPECT_TRUE(parse("# only a comment\n").is_null());
  EXPECT_TRUE(parse("~").is_null());
}

TEST(YamlDocumentTest, MappingEditsReplaceInPlaceAppendAndSwapRemove) {
  auto doc = parse("a: 1\nb: 2\nc: 3\nd: 4\n");
  doc.set("b", YamlValue::string("two"));
  doc.set("e", YamlValue::boolean(false));
  auto taken = doc.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->as_unsigned(), 1u);
  EXPECT_FALSE(doc.take("zz"));
  std::vector<std::string> keys;
  for (const auto& entry : doc.entries()) keys.push_back(entry.key.text());
  // Setting 'b' keeps its place and 'e' goes to the end, giving a b c d e. Taking 'a' then moves
  // the last entry into the gap, giving e b c d, so positions must not be kept across a take.
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "b", "c", "d"}));
}

TEST(YamlDocumentTest, WritesTextThatReadsBackToTheSameValues) {
  auto doc = YamlValue::mapping();
  for (const char* text : {"1", "true", "yes", "null", "~", "", "1e5", "0x10", ".nan", "plain text", "a: b", "- x",
                           "#hash", "multi\nline", "\"quoted\"", "trailing "}) {
    // The number of entries grows with each set, so the keys k0 to k15 are all different and no
    // text replaces another. Many of these strings would read back as another kind, or break the
    // syntax, if they were written without quotes.
    doc.set(std::string("k") + std::to_string(doc.entries().size()), YamlValue::string(text));
  }
  doc.set("float", YamlValue::floating(1.0));
  doc.set("small", YamlValue::floating(0.8999999999999999));
  doc.set("uint", YamlValue::unsigned_integer(4294967295u));
  doc.set("empty_map", YamlValue::mapping());
  doc.set("null", YamlValue::null());
  // A tag the reader does not know has to survive being written and read again.
  const auto kept = parse("x: !custom value\nlist: [1, \"2\", {a: b}]\n");
  doc.set("kept", kept);

  const auto text = emit_yaml_document(doc);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto back = parse(*text);
  EXPECT_EQ(back, doc) << *text;
  EXPECT_EQ(back.find("float")->kind(), YamlValue::Kind::Float);
  // Written as plain '1' the value would come back as an integer, so the fraction has to stay.
  EXPECT_NE(text->find("float: 1.0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("!custom value"), std::string::npos) << *text;
}

TEST(YamlDocumentTest, ValuesKnowWhereTheyWereRead) {
  const auto doc = parse("top: 1\nlist:\n  - {a: b}\n  - ~\nempty:\n");
  // Lines and columns count from 1. In 'top: 1' the value is the sixth character, and in '  - {a:
  // b}' the brace is the fifth and b the ninth.
  EXPECT_EQ(doc.mark(), (YamlMark{1, 1}));
  EXPECT_EQ(doc.entries()[1].key.mark(), (YamlMark{2, 1}));
  EXPECT_EQ(doc.find("top")->mark(), (YamlMark{1, 6}));
  const auto& items = doc.find("list")->items();
  EXPECT_EQ(items[0].mark(), (YamlMark{3, 5}));
  EXPECT_EQ(items[0].find("a")->mark(), (YamlMark{3, 9}));
  EXPECT_EQ(items[1].mark(), (YamlMark{4, 5}));
  EXPECT_TRUE(doc.find("empty")->mark().has_value());
  // Positions are not part of a value: built and parsed values compare equal.
  EXPECT_FALSE(YamlValue::integer(1).mark().has_value());
  EXPECT_EQ(*doc.find("top"), YamlValue::integer(1));
}

TEST(YamlDocumentTest, DocumentsCanBeCountedAndRepeatedKeysKept) {
  EXPECT_TRUE(parse_yaml_documents("", YamlRepeatedKeys::Refuse).value().empty());
  EXPECT_TRUE(parse_yaml_documents("# only a comment\n", YamlRepeatedKeys::Refuse).value().empty());
  // A bare marker opens a document, which is then null, while the empty text and the comment above
  // hold none.
  EXPECT_EQ(parse_yaml_documents("---\n", YamlRepeatedKeys::Refuse).value().size(), 1u);
  EXPECT_EQ(parse_yaml_documents("a: 1\n---\nb: 2\n", YamlRepeatedKeys::Refuse).value().size(), 2u);
  EXPECT_FALSE(parse_yaml_documents("a: 1\na: 2\n", YamlRepeatedKeys::Refuse).has_value());

  // Kept repeats stay in their places, each with its own position; find sees the first.
  const auto kept = parse_yaml_documents("a: 1\nb: {x: 1, x: 2}\na: 3\n", YamlRepeatedKeys::Keep).value();
  ASSERT_EQ(kept.size(), 1u);
  const auto& entries = kept[0].entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].key.text(), "a");
  EXPECT_EQ(entries[2].key.mark(), (YamlMark{3, 1}));
  EXPECT_EQ(kept[0].find("a")->as_unsigned(), 1u);
  EXPECT_EQ(kept[0].find("b")->entries().size(), 2u);
  // Other refusals still hold.
  EXPECT_FALSE(parse_yaml_documents("x: !!int abc\n", YamlRepeatedKeys::Keep).has_value());
}

TEST(YamlDocumentTest, WritesBlockLayoutWithSequencesAtTheKeysIndentation) {
  const auto doc = parse(
      "version: 1\nlist: [a, {k: v, w: [1, 2]}, [x, z], [], !t {q: 1}]\nnested: {inner: {deep: 1}, seq: [z]}\n"
      "tagged: !t [a]\n? [k1, k2]\n: v\nempty: []\n");
  const auto text = emit_yaml_document(doc).value();
  // Dashes stand at the column of their key, but under a tagged key they are indented by two.
  // Empty collections and keys that are themselves collections keep the bracket form, since
  // neither fits the block layout.
  EXPECT_EQ(text,
            "version: 1\n"
            "list:\n"
            "- a\n"
            "- k: v\n"
            "  w:\n"
            "  - 1\n"
            "  - 2\n"
            "- - x\n"
            "  - z\n"
            "- []\n"
            "- !t\n"
            "  q: 1\n"
            "nested:\n"
            "  inner:\n"
            "    deep: 1\n"
            "  seq:\n"
            "  - z\n"
            "tagged: !t\n"
            "  - a\n"
            "? [k1, k2]\n"
            ": v\n"
            "empty: []\n");
  EXPECT_EQ(parse(text), doc);
  auto top = YamlValue::sequence();
  top.push_back(YamlValue::string("a"));
  top.push_back(*doc.find("nested"));
  // The first key of a mapping shares the line with its dash, and the following keys line up with
  // it two columns in.
  EXPECT_EQ(emit_yaml_document(top).value(), "- a\n- inner:\n    deep: 1\n  seq:\n  - z\n");
  // Without the quotes this string would read back as a boolean.
  EXPECT_EQ(emit_yaml_document(YamlValue::string("true")).value(), "\"true\"\n");
  EXPECT_EQ(emit_yaml_document(YamlValue::mapping()).value(), "{}\n");
}

TEST(DecimalTextTest, ShortestRoundTripWithoutExponent) {
  EXPECT_EQ(format_decimal(2.0), "2");
  EXPECT_EQ(format_decimal(1.5), "1.5");
  // In binary floating point this sum is slightly below 0.9, and these are the fewest digits that
  // read back as the same number.
  EXPECT_EQ(format_decimal(0.6 + 0.3), "0.8999999999999999");
  EXPECT_EQ(format_decimal(0.00001), "0.00001");
  // Large and small values are written out in full, never with an exponent. Whole numbers get no
  // '.0', unlike floats in the YAML writer.
  EXPECT_EQ(format_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(format_decimal(-0.25), "-0.25");
  EXPECT_EQ(format_decimal(0.0), "0");
}

}  // namespace
}  // namespace qv::shared
