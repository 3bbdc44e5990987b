#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/domain/concept_id.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/quoted_text.hpp"
#include "shared/domain/timestamp.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/column_conversions.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace qv::shared {
namespace {

TEST(ConceptIdTest, SlugRule) {
  for (const char* ok : {"abc", "a-b-c", "-lead", "trail-", "dou--ble", "123", "---"}) {
    EXPECT_TRUE(ConceptId::try_new(ok).has_value()) << ok;
  }
  for (const char* bad : {"Abc", "a_b", "a b", " a", "a\nb", "caf\xC3\xA9", "a.b", "a/b"}) {
    auto id = ConceptId::try_new(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error(), DomainError::validation("concept id must be slug formatted"));
  }
  EXPECT_EQ(ConceptId::try_new("").error(), DomainError::validation("concept id must not be empty"));
}

TEST(SourceIdTest, NewIdsAreLowercaseUuidV4) {
  const auto a = SourceId::new_random();
  const auto b = SourceId::new_random();
  EXPECT_NE(a, b);
  ASSERT_TRUE(is_uuid_text(a.as_str()));
  EXPECT_EQ(a.as_str()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.as_str()[19]), std::string::npos);
  for (char c : a.as_str()) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_EQ(SourceId::from_string("Not A UUID").as_str(), "Not A UUID");
}

struct TimestampCase {
  const char* input;
  const char* display;
};

TEST(TimestampTest, TextForms) {
  const TimestampCase cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30+00:00"},
      {"2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.500+00:00"},
      {"2024-03-01T10:20:30.000001Z", "2024-03-01T10:20:30.000001+00:00"},
      {"2024-03-01T10:20:30.000000001Z", "2024-03-01T10:20:30.000000001+00:00"},
      {"2024-03-01T10:20:30.120000Z", "2024-03-01T10:20:30.120+00:00"},
      {"2024-03-01T09:00:00+09:00", "2024-03-01T00:00:00+00:00"},
      {"2024-03-01T00:30:00-01:15", "2024-03-01T01:45:00+00:00"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    auto parsed = Timestamp::parse_rfc3339(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(parsed->to_string(), c.display) << c.input;
  }
  EXPECT_EQ(Timestamp::parse_rfc3339("2024-03-01T10:20:30.5Z")->to_json_string(), "2024-03-01T10:20:30.500Z");
}

TEST(TimestampTest, RejectsMalformedText) {
  for (const char* bad : {"", "2024-03-01", "2024-03-01T10:20:30", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-03-01T24:00:00Z", "2024-03-01T10:20:30Zjunk", "2024-03-01T10:20:30.Z"}) {
    auto parsed = Timestamp::parse_rfc3339(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().message().starts_with(std::string("failed to parse timestamp '") + bad + "': "));
  }
}

TEST(TimestampTest, ColumnReaderAcceptsSqliteForm) {
  EXPECT_EQ(parse_timestamp("2024-03-01 10:20:30")->to_string(), "2024-03-01T10:20:30+00:00");
  EXPECT_EQ(parse_timestamp("2024-03-01T10:20:30Z")->to_string(), "2024-03-01T10:20:30+00:00");
  for (const char* bad : {"2024-03-01 10:20:30.5", "2024-03-01 10:20:30x"}) {
    auto parsed = parse_timestamp(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().message().starts_with(std::string("failed to parse sqlite timestamp '") + bad + "': "));
  }
}

// A Timestamp holds nanoseconds since 1970 in 64 bits (1677-09-21 to 2262-04-11);
// texts outside that span must fail instead of wrapping to another instant.
TEST(TimestampTest, RejectsInstantsOutsideTheRepresentableSpan) {
  EXPECT_EQ(Timestamp::parse_rfc3339("2262-04-11T23:47:16.854775807Z")->unix_nanos(), INT64_MAX);
  EXPECT_EQ(Timestamp::parse_rfc3339("1677-09-21T00:12:43.145224192Z")->unix_nanos(), INT64_MIN);
  EXPECT_EQ(Timestamp::parse_rfc3339("2262-04-12T01:00:00+02:00")->to_string(), "2262-04-11T23:00:00+00:00");
  struct Case {
    const char* input;
    bool column_reader;
    const char* prefix;
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16.854775808Z", false, "failed to parse timestamp '"},
      {"1677-09-21T00:12:43.145224191Z", false, "failed to parse timestamp '"},
      {"2262-04-11T23:00:00-01:00", false, "failed to parse timestamp '"},
      {"9999-12-31T23:59:59Z", false, "failed to parse timestamp '"},
      {"0001-01-01T00:00:00Z", false, "failed to parse timestamp '"},
      {"9999-12-31 23:59:59", true, "failed to parse sqlite timestamp '"},
  };
  for (const auto& c : cases) {
    auto parsed = c.column_reader ? parse_timestamp(c.input) : Timestamp::parse_rfc3339(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input << " -> " << parsed->to_string();
    EXPECT_EQ(parsed.error().message(), std::string(c.prefix) + c.input + "': input is out of range") << c.input;
  }
}

TEST(TimestampTest, RoundTripsNow) {
  const auto now = Timestamp::now();
  EXPECT_EQ(Timestamp::parse_rfc3339(now.to_string()).value(), now);
}

TEST(ContentHashTest, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digest_hex("SHA256", "abc"), sha256_hex("abc"));
  // SHA-256 has a path of its own: texts of many blocks, and of lengths around a
  // block's edge, hash as the library's general digest hashes them.
  for (const std::size_t size : {55, 56, 63, 64, 65, 1'000'003}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 131 % 251);
    EXPECT_EQ(sha256_hex(text), digest_hex("SHA256", text)) << size;
  }
  // A digest that cannot be computed is an error, not an empty hash.
  const auto failed = digest_hex("no-such-digest", "abc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), DomainError::infrastructure("failed to compute no-such-digest digest"));
}

TEST(ColumnConversionsTest, StringLists) {
  EXPECT_EQ(serialize_string_list({}).value(), "[]");
  EXPECT_EQ(serialize_string_list({"a", "b \"c\""}).value(), R"(["a","b \"c\""])");
  EXPECT_FALSE(serialize_string_list({"\xFF"}).has_value());
  EXPECT_TRUE(deserialize_string_list(std::nullopt, "tags")->empty());
  EXPECT_TRUE(deserialize_string_list("[]", "tags")->empty());
  EXPECT_EQ(deserialize_string_list(R"(["x","y"])", "tags").value(), (std::vector<std::string>{"x", "y"}));
  for (const char* bad : {R"({"a":1})", "[1]", "[", "[] x"}) {
    auto parsed = deserialize_string_list(bad, "tags");
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().message().starts_with(std::string("failed to parse tags json value '") + bad + "': "));
  }
}

TEST(StrictJsonTest, RefusesDuplicateKeysAndTrailingText) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})").has_value());
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"b":{"x":1,"x":2}})").has_value());
  EXPECT_FALSE(parse_json_strict(R"({"a":1} {"b":2})").has_value());
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})").has_value());
  EXPECT_EQ(parse_ordered_json_strict(R"({"z":1,"a":2})")->begin().key(), "z");
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJsonTest, RefusesNestingDeeperThanTheLimit) {
  const std::string deepest = nested_arrays(kMaxJsonNesting);
  EXPECT_TRUE(parse_json(deepest).has_value());
  EXPECT_TRUE(parse_ordered_json_strict(R"({"a":)" + nested_arrays(kMaxJsonNesting - 1) + "}").has_value());
  const std::string too_deep = "JSON nesting is deeper than 256 levels";
  EXPECT_EQ(parse_json(nested_arrays(kMaxJsonNesting + 1)).error(), too_deep);
  EXPECT_EQ(parse_json_strict(R"({"a":)" + nested_arrays(kMaxJsonNesting) + "}").error(), too_deep);
  // Far past the limit the parse stops at the limit instead of building the value.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_ordered_json(objects).error(), too_deep);
  EXPECT_EQ(parse_ordered_json_strict(nested_arrays(5000)).error(), too_deep);
}

TEST(StrictJsonTest, ADuplicateKeyIsQuotedShort) {
  const std::string key(100000, 'k');
  const auto parsed = parse_json_strict("{\"" + key + "\":1,\"" + key + "\":2}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "duplicate key '" + std::string(kMaxQuotedBytes, 'k') + "\u2026'");
}

std::string byte_list(std::size_t count, const std::string& last = "") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(i * 7 % 256);
  return text + last + "]";
}

// A long list of byte values is held as its bytes; everything else parses,
// and fails, exactly as the strict parser does.
TEST(StrictJsonTest, LongByteListsAreHeldAsBytes) {
  const auto bytes = parse_json_strict_with_byte_lists(R"({"a":{"audio":)" + byte_list(kMinByteListLength) + "}}");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  const auto& audio = (*bytes)["a"]["audio"];
  ASSERT_TRUE(audio.is_binary());
  ASSERT_EQ(audio.get_binary().size(), kMinByteListLength);
  for (std::size_t i = 0; i < kMinByteListLength; ++i) ASSERT_EQ(audio.get_binary()[i], i * 7 % 256) << i;

  const std::size_t n = kMinByteListLength;
  const std::string long_key(100000, 'k');
  const std::vector<std::string> texts{
      byte_list(n - 1),                       // too short to be a byte list
      byte_list(n, ",256"),                   // a value past a byte
      byte_list(n, ",-1"),                    // a negative one
      byte_list(n, ",-0"),                    // a signed zero
      byte_list(n, ",1.0"),                   // a fraction
      byte_list(n, R"(,"1")"),                // a text
      byte_list(n, ",[1]"),                   // a nested list keeps its place
      "[[" + byte_list(n, ",300") + "],{}]",  // a list that is no byte list, nested
      R"({"a":[1,2,3],"b":{"c":[true,null,"x",2.5,-3]}})",
      R"({"a":1,"b":{"a":2}})",
      R"({"a":1,"a":2})",  // a repeated key
      "{\"" + long_key + "\":1,\"" + long_key + "\":2}",
      R"({"a":1} {"b":2})",  // trailing text
      "[1,2",                // cut short
      "",
      nested_arrays(kMaxJsonNesting),
      nested_arrays(kMaxJsonNesting + 1),
      R"({"a":)" + nested_arrays(5000) + "}",
  };
  for (const auto& text : texts) {
    const auto expected = parse_json_strict(text);
    const auto parsed = parse_json_strict_with_byte_lists(text);
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << text.substr(0, 60);
    if (expected) {
      EXPECT_EQ(*parsed, *expected) << text.substr(0, 60);
    } else {
      EXPECT_EQ(parsed.error(), expected.error()) << text.substr(0, 60);
    }
  }
}

TEST(QuotedTextTest, KeepsShortTextAndCutsLongTextAtACharacter) {
  EXPECT_EQ(quoted_prefix("chime"), "chime");
  EXPECT_EQ(quoted_prefix(std::string(kMaxQuotedBytes, 'a')), std::string(kMaxQuotedBytes, 'a'));
  EXPECT_EQ(quoted_prefix("abcdef", 4), "abcd\u2026");
  // "é" is two bytes: a cut inside it steps back before it.
  EXPECT_EQ(quoted_prefix("abc\u00e9def", 4), "abc\u2026");
  EXPECT_EQ(quoted_prefix("abc\u00e9def", 5), "abc\u00e9\u2026");
}

TEST(UnicodeTest, Helpers) {
  EXPECT_EQ(to_lower_full("ABC"), "abc");
  EXPECT_EQ(to_lower_full("\xC3\x84"
                          "BC"),
            "\xC3\xA4"
            "bc");                                             // Ä
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");           // İ -> i + combining dot
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x y\t\n"), "x y");  // ideographic space
  EXPECT_EQ(trim_white_space("\xC2\xA0x"), "x");               // no-break space
  EXPECT_EQ(count_scalar_values("a\xC3\xA4\xF0\x9F\x98\x80"), 3);
  EXPECT_EQ(nfc_normalize("e\xCC\x81"), "\xC3\xA9");
  EXPECT_TRUE(is_valid_utf8("\xC3\xA4"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_EQ(to_valid_utf8_lossy("a\xFF"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UnicodeTest, ValidityIsJudgedAtEveryPlaceInARunOfAscii) {
  // The check passes ASCII many bytes at a time; a sequence anywhere in or at
  // the end of such a run is judged as the decoder that repairs text judges it.
  const std::vector<std::string> sequences = {
      "\xC3\xA4", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xC3", "\xE2\x80",    "\xED\xA0\x80",
      "\xC0\xAF", "\xF4\x90\x80\x80", "\xFF",         "\x80", "\xC3\xA4\x80"};
  for (const std::string& sequence : sequences) {
    const bool valid = to_valid_utf8_lossy(sequence) == sequence;
    for (std::size_t offset = 0; offset <= 70; ++offset) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
        const std::string text = std::string(offset, 'a') + sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
}

// A zero-filled text of any length that costs no memory until written: pages
// of an anonymous mapping are only backed once touched.
class SparseText {
 public:
  explicit SparseText(std::size_t size) : size_(size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  ~SparseText() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  SparseText(const SparseText&) = delete;
  SparseText& operator=(const SparseText&) = delete;

  bool mapped() const { return data_ != nullptr; }
  void put(std::size_t offset, std::string_view bytes) { std::memcpy(data_ + offset, bytes.data(), bytes.size()); }
  std::string_view text() const { return {data_, size_}; }

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

TEST(UnicodeTest, TextsBeyondThirtyTwoBitLengthsAreJudgedWhole) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  // Past 2 GiB a 32-bit length turns negative; past 4 GiB it wraps to a small one.
  for (const std::size_t size : {2 * kGiB + 16, 4 * kGiB + 2}) {
    SparseText text(size);
    if (!text.mapped()) GTEST_SKIP() << "no address space for a sparse text of " << size << " bytes";
    text.put(1, "\xFF");
    EXPECT_FALSE(is_valid_utf8(text.text())) << size;
    text.put(1, "  ");
    text.put(size - 3, " \t ");
    const std::string_view trimmed = trim_white_space(text.text().substr(1));
    EXPECT_EQ(trimmed.data(), text.text().data() + 3) << size;
    EXPECT_EQ(trimmed.size(), size - 6) << size;
  }
}

TEST(UnicodeTest, ACharacterAcrossAWindowBoundaryIsDecodedWhole) {
  // The helpers walk long texts in windows; a character that starts just
  // before a window's end must be read as one.
  constexpr std::size_t kWindow = kUnicodeWindowBytes;
  SparseText text(kWindow + 64);
  if (!text.mapped()) GTEST_SKIP() << "no address space for a sparse text";
  for (std::size_t offset = kWindow - 6; offset < kWindow + 2; ++offset) {
    text.put(offset, "\xF0\x9F\x98\x80");  // a four-byte emoji
    EXPECT_TRUE(is_valid_utf8(text.text())) << offset;
    text.put(offset, std::string(4, '\0'));
  }
  text.put(kWindow - 1, "\xE2\x80");  // a three-byte sequence cut short
  EXPECT_FALSE(is_valid_utf8(text.text()));
  EXPECT_EQ(to_valid_utf8_lossy(text.text()).substr(kWindow - 1, 4), std::string("\xEF\xBF\xBD\0", 4));
}

TEST(UnicodeTest, LongTextsAreLowerCasedAndComposedAsAWhole) {
  // Longer than one window, with a final sigma and a combining accent at the
  // window's end: the result must be that of one pass over the whole text.
  constexpr std::size_t kWindow = kUnicodeWindowBytes;
  std::string text;
  text.reserve(kWindow + 64);
  while (text.size() < kWindow - 8) text += "\xCE\xA3\xCE\x91 ";  // "ΣΑ "
  text += "A\xCE\xA3 ";                                           // "AΣ ": a final sigma
  text += "e\xCC\x81 \xCE\xA3\xCE\x91";                           // "é" decomposed, then "ΣΑ"
  const std::string lowered = to_lower_full(text);
  EXPECT_TRUE(lowered.starts_with("\xCF\x83\xCE\xB1 "));                   // "σα "
  EXPECT_TRUE(lowered.ends_with("a\xCF\x82 e\xCC\x81 \xCF\x83\xCE\xB1"));  // "aς é σα"
  EXPECT_EQ(lowered.size(), text.size());
  const std::string composed = nfc_normalize(text);
  EXPECT_EQ(composed.size(), text.size() - 1);
  EXPECT_TRUE(composed.ends_with("\xC3\xA9 \xCE\xA3\xCE\x91"));
}

}  // namespace
}  // namespace qv::shared
