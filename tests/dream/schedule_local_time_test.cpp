#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "dream/domain/schedule.hpp"

namespace qv::dream {
namespace {

using shared::Timestamp;

// Sets the process time zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

Timestamp at(const char* text) {
  return Timestamp::parse_rfc3339(text).value();
}
DreamSchedule schedule(const char* text) {
  return DreamSchedule::try_from_config(text).value();
}

TEST(DreamScheduleLocalTimeTest, MatchesTheLocalWallClockMinute) {
  struct Case {
    const char* zone;
    const char* schedule;
    const char* instant;
    bool expected;
  };
  const Case cases[] = {
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T02:00:00Z", true},        // 03:00 CET
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T02:00:59.999Z", true},    // seconds are ignored
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T03:00:00Z", false},       // 04:00 local
      {"Europe/Berlin", "0 3 * * *", "2026-07-15T01:00:00Z", true},        // 03:00 CEST
      {"America/New_York", "30 22 14 1 *", "2026-01-15T03:30:00Z", true},  // previous local day
      {"America/New_York", "30 22 15 1 *", "2026-01-15T03:30:00Z", false},
      {"America/New_York", "0 0 * * 0", "2026-03-01T05:00:00Z", true},  // Sunday local midnight
      {"America/New_York", "0 0 * * 1", "2026-03-01T05:00:00Z", false},
      {"Australia/Adelaide", "0 3 * * *", "2026-01-14T16:30:00Z", true},  // +10:30 in summer
      {"Australia/Adelaide", "0 3 * * *", "2026-07-14T17:30:00Z", true},  // +09:30 in winter
      {"Australia/Adelaide", "0 3 * * *", "2026-07-14T17:00:00Z", false},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(schedule(c.schedule).matches_system_timezone(at(c.instant)).value(), c.expected)
        << c.zone << " " << c.schedule << " " << c.instant;
  }
}

TEST(DreamScheduleLocalTimeTest, CatchUpWindowIsHalfOpenAndFollowsDaylightSaving) {
  struct Case {
    const char* zone;
    const char* schedule;
    const char* after;
    const char* until;
    bool expected;
  };
  const Case cases[] = {
      // (after, until]: a minute at after does not count, one at until does.
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T02:00:00Z", "2026-01-16T01:59:59Z", false},
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T01:59:59Z", "2026-01-15T02:00:00Z", true},
      {"Europe/Berlin", "0 3 * * *", "2026-01-15T02:00:00Z", "2026-01-15T02:00:00Z", false},
      {"Europe/Berlin", "0 3 * * *", "2026-01-16T02:00:00Z", "2026-01-15T02:00:00Z", false},
      {"Europe/Berlin", "0 3 * * *", "2026-01-14T02:00:05Z", "2026-01-15T08:00:00Z", true},
      // Spring forward on 2026-03-29: 02:30 local never happens that night.
      {"Europe/Berlin", "30 2 29 3 *", "2026-03-28T12:00:00Z", "2026-03-30T12:00:00Z", false},
      // Fall back on 2026-10-25: 02:30 happens at 00:30Z and again at 01:30Z.
      {"Europe/Berlin", "30 2 25 10 *", "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z", true},
      {"Europe/Berlin", "30 2 25 10 *", "2026-10-25T01:30:00Z", "2026-10-25T12:00:00Z", false},
      {"America/New_York", "30 2 8 3 *", "2026-03-07T00:00:00Z", "2026-03-10T00:00:00Z", false},
      {"America/New_York", "30 1 1 11 *", "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z", true},
      // Adelaide springs forward on 2026-10-04 from 02:00 to 03:00.
      {"Australia/Adelaide", "30 2 4 10 *", "2026-10-02T00:00:00Z", "2026-10-06T00:00:00Z", false},
      {"Australia/Adelaide", "30 2 5 10 *", "2026-10-02T00:00:00Z", "2026-10-06T00:00:00Z", true},
      // A date that never occurs never matches, however long the gap.
      {"Australia/Adelaide", "0 3 31 2 *", "2025-01-01T00:00:00Z", "2026-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(schedule(c.schedule).has_match_after_until_system_timezone(at(c.after), at(c.until)).value(), c.expected)
        << c.zone << " " << c.schedule << " (" << c.after << ", " << c.until << "]";
  }
}

}  // namespace
}  // namespace qv::dream
