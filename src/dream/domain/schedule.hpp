#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::dream {

// A five-field local-time schedule: minute, hour, day of month, month, day of
// week. Each field is "*" (any) or one number; day of month and day of week are
// combined with AND, unlike classic cron.
class DreamSchedule {
 public:
  static shared::Result<DreamSchedule> try_from_config(std::string_view text);

  // The schedule text without surrounding white space; inner spacing as written.
  const std::string& text() const noexcept { return text_; }
  std::optional<std::uint32_t> minute() const noexcept { return minute_; }
  std::optional<std::uint32_t> hour() const noexcept { return hour_; }
  std::optional<std::uint32_t> day_of_month() const noexcept { return day_of_month_; }
  std::optional<std::uint32_t> month() const noexcept { return month_; }
  // Counted from Sunday = 0; a written 7 is stored as 0.
  std::optional<std::uint32_t> day_of_week() const noexcept { return day_of_week_; }

  // True when the local wall-clock minute of the instant, in the system time
  // zone as it is set at the call, matches all five fields.
  shared::Result<bool> matches_system_timezone(shared::Timestamp instant) const;
  // True when a scheduled local minute begins strictly after `after` and no
  // later than `until`. A minute skipped by a daylight-saving change is passed
  // over; a repeated one counts at both of its instants.
  shared::Result<bool> has_match_after_until_system_timezone(shared::Timestamp after, shared::Timestamp until) const;

  friend bool operator==(const DreamSchedule&, const DreamSchedule&) = default;

 private:
  DreamSchedule() = default;
  bool date_matches(const std::chrono::year_month_day& date) const;

  std::string text_;
  std::optional<std::uint32_t> minute_;
  std::optional<std::uint32_t> hour_;
  std::optional<std::uint32_t> day_of_month_;
  std::optional<std::uint32_t> month_;
  std::optional<std::uint32_t> day_of_week_;
};

}  // namespace qv::dream
