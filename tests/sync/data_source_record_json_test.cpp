/*
 * Checks the JSON form of a data source record: its first key and key count, its time format, an
 * equal round trip, and which altered documents are still read. Each alteration starts from a
 * fresh parse of the same written text, so none carries over into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ingest/ingest_test_support.hpp"
#include "shared/infrastructure/strict_json.hpp"
#include "sync/infrastructure/data_source_record_json.hpp"

namespace qv::sync {
namespace {

using ingest::DataSourceType;
using ingest::test_support::record_of;

TEST(DataSourceRecordJsonTest, RoundTripAndReadingRules) {
  auto record = record_of("a", DataSourceType::ImportedFile);
  record.original_path = "/x/a.md";
  // This is 1'700'000'000 seconds plus 250'000'000 nanoseconds, hence the .250 in the expected
  // text.
  record.last_processed_at = shared::Timestamp::from_unix_nanos(1'700'000'000'250'000'000);
  const auto written = data_source_record_to_json(record);
  EXPECT_EQ(written.begin().key(), "source_id");
  EXPECT_EQ(written.size(), 17u);
  EXPECT_EQ(written["last_processed_at"], "2023-11-14T22:13:20.250Z");
  EXPECT_EQ(data_source_record_from_json(shared::parse_json_strict(written.dump()).value()).value(), record);

  auto changed = shared::parse_json_strict(written.dump()).value();
  changed.erase("deleted_at");
  // 17:15:30 at +09:00 is 08:15:30 in UTC, the form in which it is written back.
  changed["created_at"] = "2025-03-01T17:15:30+09:00";
  changed["extra"] = 1;
  const auto read = data_source_record_from_json(changed).value();
  EXPECT_TRUE(read.is_live());
  EXPECT_EQ(data_source_record_to_json(read)["created_at"], "2025-03-01T08:15:30Z");

  // The number 1.5 is no whole count and 1 is no boolean; the two strings are not accepted names
  // for their fields.
  const std::vector<std::pair<std::string, nlohmann::json>> bad = {
      {"source_type", "journal_entry"}, {"char_count", 1.5}, {"is_directory", 1}, {"pipeline_policy", "normal"}};
  for (const auto& [key, value] : bad) {
    auto broken = shared::parse_json_strict(written.dump()).value();
    broken[key] = value;
    EXPECT_FALSE(data_source_record_from_json(broken).has_value()) << key;
  }
  auto missing = shared::parse_json_strict(written.dump()).value();
  missing.erase("content_hash");
  EXPECT_EQ(data_source_record_from_json(missing).error(), "missing field `content_hash`");
}

}  // namespace
}  // namespace qv::sync
