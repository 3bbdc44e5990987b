/*
 * Pins how DreamSchedule reads its five-field text and what it answers when it refuses. One test
 * parses good texts and reads back the fields, where `*` comes back as an empty optional. The
 * other walks a table of bad texts and compares the whole error message, so a change of wording in
 * the parser has to be made here too.
 */
#include <gtest/gtest.h>

#include "dream/domain/schedule.hpp"

namespace qv::dream {
namespace {

TEST(DreamScheduleTest, ParsesFieldsAndKeepsTrimmedText) {
  auto schedule = DreamSchedule::try_from_config("  0  3 * * *\t").value();
  EXPECT_EQ(schedule.text(), "0  3 * * *");
  EXPECT_EQ(schedule.minute(), 0u);
  EXPECT_EQ(schedule.hour(), 3u);
  EXPECT_FALSE(schedule.day_of_month());
  EXPECT_FALSE(schedule.month());
  EXPECT_FALSE(schedule.day_of_week());

  // A leading plus and a leading zero are accepted in numbers, and weekday 7 folds to 0, so Sunday
  // has one stored value.
  auto odd = DreamSchedule::try_from_config("+0 03 13\u3000* 7").value();  // ideographic space separates too
  EXPECT_EQ(odd.minute(), 0u);
  EXPECT_EQ(odd.hour(), 3u);
  EXPECT_EQ(odd.day_of_month(), 13u);
  EXPECT_EQ(odd.day_of_week(), 0u);
  // Ranges are checked field by field, not as a date: 31 and 2 are each in range, so February 31
  // parses.
  EXPECT_TRUE(DreamSchedule::try_from_config("0 3 31 2 *").has_value());
}

TEST(DreamScheduleTest, RefusesWithTheFirstBrokenField) {
  // Fields are judged left to right: `99 99` names the minute alone. 4294967296 is 2 to the power
  // 32, and is refused as not a number instead of as out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"", "dream_schedule must not be empty"},
      {"   ", "dream_schedule must not be empty"},
      {"0 3 * *", "dream_schedule must contain 5 fields, got 4"},
      {"0 3 * * * *", "dream_schedule must contain 5 fields, got 6"},
      {"60 3 * * *", "dream_schedule minute must be between 0 and 59, got `60`"},
      {"0 3 0 * *", "dream_schedule day-of-month must be between 1 and 31, got `0`"},
      {"0 3 * 13 *", "dream_schedule month must be between 1 and 12, got `13`"},
      {"*/15 3 * * *", "dream_schedule minute must be `*` or a number, got `*/15`"},
      {"0 3 * * mon", "dream_schedule day-of-week must be `*` or a number, got `mon`"},
      {"0 3 * * 8", "dream_schedule day-of-week must be between 0 and 7, got `8`"},
      {"99 99 * * *", "dream_schedule minute must be between 0 and 59, got `99`"},
      {"+ 3 * * *", "dream_schedule minute must be `*` or a number, got `+`"},
      {"-1 3 * * *", "dream_schedule minute must be `*` or a number, got `-1`"},
      {"0 4294967296 * * *", "dream_schedule hour must be `*` or a number, got `4294967296`"},
      {"0 1-2 * * *", "dream_schedule hour must be `*` or a number, got `1-2`"},
  };
  for (const auto& [text, message] : cases) {
    auto result = DreamSchedule::try_from_config(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_TRUE(result.error().is_validation());
    EXPECT_EQ(result.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace qv::dream
