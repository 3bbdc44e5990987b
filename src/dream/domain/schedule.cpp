/*
 * Parses a five-field schedule and answers two questions about it in the system time zone: whether
 * an instant matches, and whether a scheduled minute lies in a range. A match turns the instant
 * into local time and compares the fields. The range search goes the other way: it walks the local
 * dates, builds each wall-clock minute the fields allow and turns it back into real instants,
 * since a clock change can give a local minute none or two.
 */
#include "dream/domain/schedule.hpp"

#include <fmt/format.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "shared/domain/unicode.hpp"

namespace qv::dream {

namespace {

using shared::DomainError;
using shared::Result;

// Splits at runs of Unicode white space; there are no empty fields.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::optional<size_t> field_start;
  shared::for_each_code_point(text, [&](const shared::CodePoint& c) {
    // A negative code point value is not passed to ICU and counts as part of a field, so it
    // reaches the number parser and is refused there.
    const bool space = c.value >= 0 && u_isUWhiteSpace(c.value);
    // A field closes at the first space after it, and further spaces find no open field. "0  3"
    // with two spaces thus gives "0" and "3" with nothing between.
    if (space && field_start) {
      fields.push_back(text.substr(*field_start, c.start - *field_start));
      field_start.reset();
    } else if (!space && !field_start) {
      field_start = c.start;
    }
    return true;
  });
  // The last field has no space after it to close it, so it is added here.
  if (field_start) fields.push_back(text.substr(*field_start));
  return fields;
}

// An optional single "+" and one or more ASCII digits, fitting 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view field) {
  // One sign is dropped: "+5" reads as 5, while "+" leaves nothing and "++5" fails at the second
  // sign.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps value within 32 bits before the next multiplication by 10,
    // so the 64-bit sum cannot overflow however long the field is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The result has two layers: an error for a bad field, and an empty optional for "*", which means
// any value. For the minute, "07" gives 7, "*" gives empty and "60" is an error.
Result<std::optional<std::uint32_t>> parse_field(std::string_view name, std::string_view field, std::uint32_t minimum,
                                                 std::uint32_t maximum) {
  if (field == "*") return std::optional<std::uint32_t>{};
  auto number = parse_number(field);
  if (!number) {
    return std::unexpected(
        DomainError::validation(fmt::format("dream_schedule {} must be `*` or a number, got `{}`", name, field)));
  }
  if (*number < minimum || *number > maximum) {
    return std::unexpected(DomainError::validation(
        fmt::format("dream_schedule {} must be between {} and {}, got `{}`", name, minimum, maximum, field)));
  }
  return std::optional<std::uint32_t>{*number};
}

Result<std::optional<std::uint32_t>> parse_day_of_week(std::string_view field) {
  if (field == "*") return std::optional<std::uint32_t>{};
  auto number = parse_number(field);
  if (!number) {
    return std::unexpected(
        DomainError::validation(fmt::format("dream_schedule day-of-week must be `*` or a number, got `{}`", field)));
  }
  if (*number > 7) {
    return std::unexpected(
        DomainError::validation(fmt::format("dream_schedule day-of-week must be between 0 and 7, got `{}`", field)));
  }
  // Sunday may be written as 0 or 7 but is stored as 0, the number that date_matches gets from
  // c_encoding; a stored 7 would match no day.
  return std::optional<std::uint32_t>{*number == 7 ? 0u : *number};
}

}  // namespace

Result<DreamSchedule> DreamSchedule::try_from_config(std::string_view text) {
  const std::string_view trimmed = shared::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(DomainError::validation("dream_schedule must not be empty"));
  const auto fields = split_fields(trimmed);
  if (fields.size() != 5) {
    return std::unexpected(
        DomainError::validation(fmt::format("dream_schedule must contain 5 fields, got {}", fields.size())));
  }
  // Fields are read from left to right and the first bad one ends the parse with its error. Each
  // is checked alone, so "0 0 31 2 *" is accepted although no date ever matches it.
  DreamSchedule schedule;
  schedule.minute_ = QV_TRY(parse_field("minute", fields[0], 0, 59));
  schedule.hour_ = QV_TRY(parse_field("hour", fields[1], 0, 23));
  schedule.day_of_month_ = QV_TRY(parse_field("day-of-month", fields[2], 1, 31));
  schedule.month_ = QV_TRY(parse_field("month", fields[3], 1, 12));
  schedule.day_of_week_ = QV_TRY(parse_day_of_week(fields[4]));
  schedule.text_ = std::string(trimmed);
  return schedule;
}

namespace {

using shared::DomainError;
using shared::Result;
using shared::Timestamp;

// A local wall-clock date and minute.
struct LocalMinute {
  std::chrono::year_month_day date;
  int hour = 0;
  int minute = 0;
};

Result<std::int64_t> seconds_of(Timestamp instant) {
  // The stored text form must read back; anything else is a broken instant.
  const auto text = instant.to_string();
  auto parsed = Timestamp::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to parse dream scheduler timestamp `{}`: {}", text, parsed.error().message())));
  }
  return parsed->unix_seconds();
}

// The system zone is read anew at every call, so a changed zone is seen at the next check.
Result<std::tm> local_tm(std::int64_t seconds) {
  ::tzset();
  const auto t = static_cast<std::time_t>(seconds);
  std::tm out{};
  // localtime_r returns null when the year does not fit in the result, and errno then holds the
  // reason.
  if (::localtime_r(&t, &out) == nullptr) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to convert dream scheduler time to the local time zone: {}", std::strerror(errno))));
  }
  return out;
}

Result<LocalMinute> local_minute(std::int64_t seconds) {
  const auto tm = QV_TRY(local_tm(seconds));
  // tm counts years from 1900 and months from 0, so 124 and 1 mean February 2024. The seconds are
  // dropped here, which makes every instant within a minute equal.
  return LocalMinute{std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                                 std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                                 std::chrono::day{static_cast<unsigned>(tm.tm_mday)}},
                     tm.tm_hour, tm.tm_min};
}

// Turns a wall-clock time into one number by reading it as UTC, so that wall times can be compared
// and offsets subtracted. 1970-01-02 01:30 gives 86400 + 3600 + 1800 = 91800.
std::int64_t as_if_utc(const std::chrono::year_month_day& date, int hour, int minute) {
  const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60;
}

// The instants at which the local wall clock shows date hour:minute:00: none in
// a skipped hour, two in a repeated one (earlier first). Each offset in force
// around the wall time is tried, and a candidate counts when it reads back as
// the same wall time.
Result<std::vector<std::int64_t>> resolve_local(const std::chrono::year_month_day& date, int hour, int minute) {
  const std::int64_t wall = as_if_utc(date, hour, minute);
  std::vector<std::int64_t> instants;
  // Zone offsets are well under a day, so these probes fall before and after the real instant and
  // pick up the offsets on both sides of a nearby clock change.
  for (const std::int64_t probe : {wall - 86400, wall + 86400}) {
    const auto tm = QV_TRY(local_tm(probe));
    const std::int64_t candidate = wall - tm.tm_gmtoff;
    const auto back = QV_TRY(local_minute(candidate));
    // Take 02:30 when clocks jump from 02:00 (+1) to 03:00 (+2): the candidates 01:30 and 00:30
    // UTC read back as 03:30 and 01:30, so neither counts. When they fall back from 03:00 (+2) to
    // 02:00 (+1), 00:30 and 01:30 UTC both read back as 02:30 and both count. On an ordinary day
    // the probes give the same candidate, and the search keeps it from being added twice.
    if (as_if_utc(back.date, back.hour, back.minute) == wall &&
        std::find(instants.begin(), instants.end(), candidate) == instants.end()) {
      instants.push_back(candidate);
    }
  }
  std::sort(instants.begin(), instants.end());
  return instants;
}

// An empty field comes from "*" and allows any value.
bool field_allows(const std::optional<std::uint32_t>& field, unsigned value) {
  return !field || *field == value;
}

}  // namespace

bool DreamSchedule::date_matches(const std::chrono::year_month_day& date) const {
  const unsigned weekday = std::chrono::weekday{std::chrono::sys_days{date}}.c_encoding();
  return field_allows(day_of_month_, static_cast<unsigned>(date.day())) &&
         field_allows(month_, static_cast<unsigned>(date.month())) && field_allows(day_of_week_, weekday);
}

shared::Result<bool> DreamSchedule::matches_system_timezone(shared::Timestamp instant) const {
  // Both steps can fail, on an unreadable instant or a failed zone conversion, and the error is
  // returned rather than taken as no match.
  const auto local = QV_TRY(local_minute(QV_TRY(seconds_of(instant))));
  return field_allows(minute_, static_cast<unsigned>(local.minute)) &&
         field_allows(hour_, static_cast<unsigned>(local.hour)) && date_matches(local.date);
}

shared::Result<bool> DreamSchedule::has_match_after_until_system_timezone(shared::Timestamp after,
                                                                          shared::Timestamp until) const {
  // An empty or reversed range has no match and needs no zone lookup.
  if (!(after < until)) return false;
  // The bounds become local dates because the schedule's fields are local; near midnight the UTC
  // date could be a day off and miss a scheduled day.
  const auto first = QV_TRY(local_minute(QV_TRY(seconds_of(after)))).date;
  const auto last = QV_TRY(local_minute(QV_TRY(seconds_of(until)))).date;
  const auto after_ns = after.unix_nanos();
  const auto until_ns = until.unix_nanos();
  for (auto day = std::chrono::sys_days{first}; day <= std::chrono::sys_days{last}; day += std::chrono::days{1}) {
    const std::chrono::year_month_day date{day};
    if (!date.ok())
      return std::unexpected(DomainError::infrastructure("failed to advance dream scheduler catch-up date"));
    // The date is tested before the hours and minutes, so the costly zone conversions are made
    // only for days the schedule allows.
    if (!date_matches(date)) continue;
    for (int hour = 0; hour < 24; ++hour) {
      if (!field_allows(hour_, static_cast<unsigned>(hour))) continue;
      for (int minute = 0; minute < 60; ++minute) {
        if (!field_allows(minute_, static_cast<unsigned>(minute))) continue;
        for (const auto seconds : QV_TRY(resolve_local(date, hour, minute))) {
          const std::int64_t ns = seconds * 1'000'000'000;
          // The start is excluded and the end included, to the nanosecond. A last attempt at
          // exactly 03:00:00 does not make that minute due again, while a start at exactly
          // 03:00:00 does.
          if (ns > after_ns && ns <= until_ns) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace qv::dream
