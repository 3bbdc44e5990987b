/*
 * Checks that a concept's metadata record survives the trip to JSON text and back, and that a
 * malformed document is refused with an error naming the field at fault. Text is read in two
 * stages, the strict parser and then the record reader, and a failure of either comes back as the
 * same kind of result. The tests of optional keys and of broken records edit the text of one small
 * valid document.
 */
#include <gtest/gtest.h>

#include "shared/infrastructure/strict_json.hpp"
#include "sync/infrastructure/concept_metadata_record_json.hpp"

namespace qv::sync {
namespace {

using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;

shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}

shared::Result<ConceptMetadataRecord> read(std::string_view text) {
  auto parsed = shared::parse_ordered_json_strict(text);
  if (!parsed) return std::unexpected(shared::DomainError::infrastructure(parsed.error()));
  return concept_metadata_record_from_json(*parsed);
}

// Leaves out description and deleted_at, the keys a record may lack. Both times are the same
// instant, 09:00 at +09:00 being 00:00Z, but their texts differ, so a replacement of the
// updated_at text cannot hit created_at.
const char* kMinimal =
    R"({"concept_id":"alpha","name":"Alpha","level":"Idea","tags":[],"surprise":"Low",)"
    R"("surprise_overridden":false,"created_at":"2025-01-05T09:00:00+09:00","updated_at":"2025-01-05T00:00:00Z"})";

TEST(ConceptMetadataRecordJsonTest, WritesKeysInOrderAndReadsBackEqual) {
  const ConceptMetadataRecord records[] = {
      {shared::ConceptId::try_new("alpha").value(),
       "Alpha",
       ConceptLevel::Theme,
       "About",
       {"b", "a"},
       "High",
       true,
       at("2025-01-01T00:00:00.5Z"),
       at("2025-01-02T00:00:00.000001Z"),
       at("2025-01-03T00:00:00.000000007Z")},
      {shared::ConceptId::try_new("beta").value(),
       "Beta",
       ConceptLevel::Example,
       std::nullopt,
       {},
       "",
       false,
       at("2025-01-01T00:00:00Z"),
       at("2025-01-01T00:00:00Z"),
       std::nullopt},
  };
  // Fractions of a second are written with three, six or nine digits: .5 becomes .500, while
  // .000001 and .000000007 stay as they are. Tags keep their given order, b before a.
  EXPECT_EQ(concept_metadata_record_to_json(records[0]).dump(),
            R"({"concept_id":"alpha","name":"Alpha","level":"Theme","description":"About","tags":["b","a"],)"
            R"("surprise":"High","surprise_overridden":true,"created_at":"2025-01-01T00:00:00.500Z",)"
            R"("updated_at":"2025-01-02T00:00:00.000001Z","deleted_at":"2025-01-03T00:00:00.000000007Z"})");
  for (const auto& record : records) {
    EXPECT_EQ(read(concept_metadata_record_to_json(record).dump(2)).value(), record);
  }
}

TEST(ConceptMetadataRecordJsonTest, OptionalKeysUnknownKeysAndOffsets) {
  const auto minimal = read(kMinimal).value();
  EXPECT_EQ(minimal.description, std::nullopt);
  EXPECT_EQ(minimal.deleted_at, std::nullopt);
  EXPECT_EQ(minimal.created_at, at("2025-01-05T00:00:00Z"));
  EXPECT_EQ(concept_metadata_record_to_json(minimal)["created_at"], "2025-01-05T00:00:00Z");

  std::string with_nulls = kMinimal;
  // Position 1 is just after the opening brace, and the trailing comma joins the new keys to
  // concept_id. A null must read like an absent key, and an unknown key must be ignored.
  with_nulls.insert(1, R"("description":null,"deleted_at":null,"future_field":{"x":[1]},)");
  EXPECT_EQ(read(with_nulls).value(), minimal);
}

TEST(ConceptMetadataRecordJsonTest, UnreadableRecords) {
  // Changes the first match only. The text sought must occur in kMinimal, or find returns npos and
  // replace throws.
  const auto replaced = [](std::string_view from, std::string_view to) {
    std::string text = kMinimal;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string text;
    const char* fragment;
  } cases[] = {
      {replaced(R"("level":"Idea")", R"("level":"idea")"), "`level`"},
      {replaced(R"("name":"Alpha")", R"("name":7)"), "`name`"},
      {replaced(R"("surprise_overridden":false)", R"("surprise_overridden":"false")"), "`surprise_overridden`"},
      {replaced(R"("tags":[])", R"("tags":["a",1])"), "`tags`"},
      {replaced(R"("tags":[],)", ""), "missing field `tags`"},
      {replaced(R"("2025-01-05T00:00:00Z")", R"("yesterday")"), "`updated_at`"},
      // A state file must not be able to bring a path-unsafe id into rows and page paths.
      {replaced(R"("alpha")", R"("../Alpha")"), "`concept_id`"},
      {"[1]", "struct ConceptMetadataRecord"},
  };
  for (const auto& c : cases) {
    auto result = read(c.text);
    // Stops here on a success, since a result that holds a value has no error to read below.
    ASSERT_FALSE(result) << c.text;
    EXPECT_NE(result.error().message().find(c.fragment), std::string::npos) << result.error().message();
    EXPECT_NE(result.error().message().find("struct ConceptMetadataRecord"), std::string::npos)
        << result.error().message();
  }
  std::string twice = kMinimal;
  twice.insert(1, R"("name":"Other",)");
  EXPECT_FALSE(read(twice).has_value()) << "a repeated key makes the document unreadable";
}

}  // namespace
}  // namespace qv::sync
