/*
 * Checks how ArgumentFields turns JSON into typed values, and the exact text it throws as
 * ArgumentError when it refuses. Small readers build a string from the fields they find, and
 * table-driven tests compare that string, or the caught error's text, with one expected answer.
 * The first reader covers required and optional fields, bounds and unknown keys, the second covers
 * alternative spellings and the array form, and the last test covers a record nested in another.
 * Since whole messages are compared, a change of wording in the reader shows up here.
 */
#include "shared/commands/argument_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::shared {
namespace {

using nlohmann::json;

enum class Trigger { Explicit, Idle };

// Reads the record {"id": text, "limit"?: 1..50, "kind"?: "explicit" | "idle",
// "tags"?: [text], "pinned"?: boolean}, with or without refusing other keys.
std::string read_record(const json& value, bool strict) {
  // Only the strict form hands over the list of known keys, and that list also supplies the names,
  // in this order, for the "unknown field" text. Without it there is nothing to refuse an extra
  // key against, so {"id": "a", "other": 1} reads as "a".
  const auto fields = strict ? ArgumentFields(value, "struct Query", {"id", "limit", "kind", "tags", "pinned"})
                             : ArgumentFields(value, "struct Query");
  std::string out = fields.text("id");
  // Both bounds are inclusive: 1 and 50 are read, while 0 and 51 are refused. A missing or null
  // limit gives an empty optional and adds nothing to the output.
  if (const auto limit = fields.optional_integer("limit", 1, 50)) out += " limit=" + std::to_string(*limit);
  if (const auto kind =
          fields.optional_choice<Trigger>("kind", {{"explicit", Trigger::Explicit}, {"idle", Trigger::Idle}})) {
    out += *kind == Trigger::Idle ? " idle" : " explicit";
  }
  if (const auto tags = fields.optional_texts("tags")) out += " tags=" + std::to_string(tags->size());
  // The outer test asks whether the flag was present, the inner one what it holds. A false flag
  // therefore prints " unpinned" and stays distinct from a missing one, which prints nothing.
  if (const auto pinned = fields.optional_flag("pinned")) out += *pinned ? " pinned" : " unpinned";
  return out;
}

TEST(ArgumentFields, ReadsTheFieldsOrRefusesWithOneText) {
  struct Case {
    std::string input;
    bool strict;
    std::string answer;  // the reading, or the failure text
  };
  const std::vector<Case> cases = {
      {R"({"id": "a"})", true, "a"},
      {R"({"id": "a", "limit": 50, "kind": "idle", "tags": ["x", "y"], "pinned": false})", true,
       "a limit=50 idle tags=2 unpinned"},
      // An optional field may be missing or null.
      {R"({"id": "a", "limit": null, "kind": null, "tags": null, "pinned": null})", true, "a"},
      // Missing, and null where a value is required.
      {R"({})", true, "missing field `id`"},
      {R"({"limit": 3})", false, "missing field `id`"},
      {R"({"id": null})", true, "invalid type: null, expected a string"},
      // Wrong types.
      {R"({"id": 5})", true, "invalid type: integer `5`, expected a string"},
      {R"({"id": "a", "pinned": "yes"})", true, "invalid type: string \"yes\", expected a boolean"},
      {R"({"id": "a", "tags": "x"})", true, "invalid type: string \"x\", expected a sequence of strings"},
      {R"({"id": "a", "tags": ["x", 1]})", true, "invalid type: integer `1`, expected a string"},
      {R"({"id": "a", "limit": 2.5})", true, "invalid type: floating point `2.5`, expected an integer from 1 to 50"},
      {R"({"id": "a", "kind": 1})", true, "invalid type: integer `1`, expected `explicit` or `idle`"},
      {R"({"id": "a", "kind": "dream"})", true, "unknown variant `dream`, expected `explicit` or `idle`"},
      // An outside text is repeated only by its first characters.
      {R"({"id": "a", "kind": ")" + std::string(100, 'v') + R"("})", true,
       "unknown variant `" + std::string(64, 'v') + "\u2026`, expected `explicit` or `idle`"},
      {R"([])", true, "invalid type: sequence, expected struct Query"},
      {R"("a")", false, "invalid type: string \"a\", expected struct Query"},
      // Bounds.
      {R"({"id": "a", "limit": 1})", true, "a limit=1"},
      {R"({"id": "a", "limit": 0})", true, "invalid value: integer `0`, expected an integer from 1 to 50"},
      {R"({"id": "a", "limit": 51})", true, "invalid value: integer `51`, expected an integer from 1 to 50"},
      {R"({"id": "a", "limit": -1})", true, "invalid value: integer `-1`, expected an integer from 1 to 50"},
      {R"({"id": "a", "limit": 18446744073709551615})", true,
       "invalid value: integer `18446744073709551615`, expected an integer from 1 to 50"},
      // Extra keys: refused by a strict record, ignored by a lenient one.
      {R"({"id": "a", "other": 1})", true,
       "unknown field `other`, expected one of `id`, `limit`, `kind`, `tags`, `pinned`"},
      {R"({"id": "a", "other": 1})", false, "a"},
  };
  // A reading and a failure text end up in the same string, so one comparison covers both
  // outcomes. Only ArgumentError is caught; a typo in a JSON literal raises the parser's own
  // exception and fails the test.
  for (const auto& [input, strict, answer] : cases) {
    std::string got;
    try {
      got = read_record(json::parse(input), strict);
    } catch (const ArgumentError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, answer) << input << (strict ? " (strict)" : " (lenient)");
  }
}

// Reads {"name"/"title": text, "weight"?: number, "mode"/"kind"?: given, null
// refused}, as an object under either spelling or as an array in that order.
std::string read_spelled(const json& value) {
  // A row's position is also the field's place in the array form, so ["a", 2.5, "m"] fills name,
  // weight and mode in turn. The first spelling in a row is the one the reads below ask for and
  // the one a "missing field" text names, so reordering rows or spellings changes the expected
  // answers.
  static const FieldSpellings kFields[] = {{"name", "title"}, {"weight"}, {"mode", "kind"}};
  const ArgumentFields fields(value, "struct Spelled", kFields);
  std::string out = fields.text("name");
  // Presence is checked first because number() is the required form of the read. std::to_string
  // prints six decimals, which is why 2.5 appears as 2.500000.
  if (fields.optional("weight")) out += " weight=" + std::to_string(fields.number("weight"));
  // A null pointer means that neither spelling was there. A JSON null differs from that: {"name":
  // "a", "mode": null} has to fail with "expected a string" and not read as a missing mode.
  if (const auto* mode = fields.given("mode")) out += " mode=" + argument_text(*mode);
  return out;
}

TEST(ArgumentFields, ASpelledRecordReadsEverySpellingAndTheArrayForm) {
  // When both spellings occur, the error names the later one in the row: `title` after `name`,
  // `kind` after `mode`.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name": "a"})", "a"},
      {R"({"title": "a", "kind": "m", "other": 1})", "a mode=m"},
      {R"({"name": "a", "title": "b"})", "duplicate field `title`"},
      {R"({"name": "a", "mode": "m", "kind": "k"})", "duplicate field `kind`"},
      {R"({"title": "a"})", "a"},
      {R"({"weight": 1})", "missing field `name`"},
      {R"({"name": "a", "weight": "1"})", "invalid type: string \"1\", expected f64"},
      // A defaulted field may be missing, but null is not a value for it.
      {R"({"name": "a", "mode": null})", "invalid type: null, expected a string"},
      {R"(["a", 2.5, "m"])", "a weight=2.500000 mode=m"},
      {R"(["a"])", "a"},
      {R"(["a", null, null, 1])", "invalid length 4, expected struct Spelled with at most 3 elements"},
      {R"([])", "missing field `name`"},
      {R"("a")", "invalid type: string \"a\", expected struct Spelled"},
  };
  for (const auto& [input, answer] : cases) {
    std::string got;
    try {
      got = read_spelled(json::parse(input));
    } catch (const ArgumentError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, answer) << input;
  }
}

struct Inner {
  std::string name;
};
// The JSON library finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Inner. With a single known key the refusal reads "expected `name`", without the
// "one of" used for longer lists.
void from_json(const json& value, Inner& inner) {
  inner.name = ArgumentFields(value, "struct Inner", {"name"}).text("name");
}

TEST(ArgumentFields, ANestedRecordFailsWithItsOwnReadersText) {
  // The outer record is lenient and the inner one strict, so an unknown key inside "inner" can
  // only be refused by Inner's own reader.
  const auto read = [](const json& value) {
    try {
      return ArgumentFields(value, "struct Outer").record<Inner>("inner").name;
    } catch (const ArgumentError& error) {
      return std::string(error.what());
    }
  };
  // The JSON library reads a brace list made up of pairs that start with a string as an object, so
  // this argument is {"inner": {"name": "n"}}.
  EXPECT_EQ(read({{"inner", {{"name", "n"}}}}), "n");
  EXPECT_EQ(read({{"inner", {{"name", "n"}, {"x", 1}}}}), "unknown field `x`, expected `name`");
  EXPECT_EQ(read({{"inner", 3}}), "invalid type: integer `3`, expected struct Inner");
  EXPECT_EQ(read(json::object()), "missing field `inner`");
}

}  // namespace
}  // namespace qv::shared
