/*
 * Reads timestamps from text and writes them back, each held as 64-bit nanoseconds since 1970 in
 * UTC. Both parsers move one Cursor along the text to fill a CivilTime, and once the whole text is
 * used up, check_civil turns the fields into a UTC second and checked_instant into a Timestamp.
 * The helpers' optional strings hold the reason of a failure, so an empty one means success. Both
 * written forms come from format_utc and differ only in their suffix.
 */
#include "shared/domain/timestamp.hpp"

#include <fmt/format.h>

#include <optional>

namespace qv::shared {

namespace {

using namespace std::chrono;

// The position moves only on a match, so after a failed literal or digits the caller can try
// another form at the same place.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Takes exactly count digits, with no sign or blank: for a count of 2, "7:" fails and "07" gives
  // 7.
  std::optional<int> digits(size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  }
  bool literal(char expected) {
    if (pos < text.size() && text[pos] == expected) {
      ++pos;
      return true;
    }
    return false;
  }
};

struct CivilTime {
  int year, month, day, hour, minute, second;
};

// Returns the reason of a failure, or nothing when the fields form a real time.
std::optional<std::string> check_civil(const CivilTime& t, sys_seconds& out) {
  if (t.month < 1 || t.month > 12) return "input is out of range";
  const year_month_day date{year{t.year}, month{static_cast<unsigned>(t.month)}, day{static_cast<unsigned>(t.day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 fails.
  if (t.day < 1 || !date.ok()) return "input is out of range";
  // A leap second, written as second 60, is refused here.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return "input is out of range";
  out = sys_days{date} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
  return std::nullopt;
}

// The instant of a civil UTC second plus a fraction and minus an offset, or
// nothing when it lies outside the span 64-bit nanoseconds since 1970 can hold
// (1677-09-21 to 2262-04-11). Checked arithmetic, so such a text fails instead
// of wrapping round to some other instant.
std::optional<Timestamp> checked_instant(sys_seconds civil, std::int64_t fraction_nanos, std::int64_t offset_minutes) {
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 loses 7200 seconds
  // and becomes 10:00 UTC.
  std::int64_t seconds = civil.time_since_epoch().count() - offset_minutes * 60;
  // Before 1970 the fraction is taken from the next second up, so that the
  // earliest representable instant does not overflow on its way.
  if (seconds < 0 && fraction_nanos > 0) {
    // The sum stays the same: -2 s and 250000000 ns become -1 s and -750000000 ns, both -1.75 s.
    seconds += 1;
    fraction_nanos -= 1'000'000'000;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, fraction_nanos, &nanos)) {
    return std::nullopt;
  }
  return Timestamp::from_unix_nanos(nanos);
}

// Reads only the YYYY-MM-DD part and leaves the separator after it to the caller. Ranges are
// checked later, in check_civil.
std::optional<std::string> parse_date_time(Cursor& c, CivilTime& t) {
  auto y = c.digits(4);
  if (!y || !c.literal('-')) return "premature end of input or invalid characters";
  auto mo = c.digits(2);
  if (!mo || !c.literal('-')) return "premature end of input or invalid characters";
  auto d = c.digits(2);
  if (!d) return "premature end of input or invalid characters";
  t.year = *y;
  t.month = *mo;
  t.day = *d;
  return std::nullopt;
}

// Seconds are required; a fraction or an offset is left for the caller to read.
std::optional<std::string> parse_clock(Cursor& c, CivilTime& t) {
  auto h = c.digits(2);
  if (!h || !c.literal(':')) return "premature end of input or invalid characters";
  auto mi = c.digits(2);
  if (!mi || !c.literal(':')) return "premature end of input or invalid characters";
  auto s = c.digits(2);
  if (!s) return "premature end of input or invalid characters";
  t.hour = *h;
  t.minute = *mi;
  t.second = *s;
  return std::nullopt;
}

// The offset is only appended, never applied, so it must be a spelling of UTC.
std::string format_utc(const Timestamp& ts, std::string_view offset) {
  const auto tp = ts.time_point();
  // Rounding down, not towards zero, keeps the time of day from being negative before 1970: -1 ns
  // falls on 1969-12-31 at 23:59:59.999999999.
  const auto day_point = floor<days>(tp);
  const year_month_day date{day_point};
  const hh_mm_ss<nanoseconds> clock{tp - day_point};
  const int y = static_cast<int>(date.year());
  std::string out;
  if (y >= 0 && y <= 9999) {
    out = fmt::format("{:04}", y);
  } else {
    out = fmt::format("{:+05}", y);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // The shortest of three, six or nine digits that loses nothing: 500000000 gives .500 and
    // 1500000 gives .001500.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += offset;
  return out;
}

}  // namespace

Timestamp Timestamp::now() {
  return Timestamp(time_point_cast<nanoseconds>(system_clock::now()));
}

Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse timestamp '{}': {}", text, reason)));
  };
  Cursor c{text};
  CivilTime t{};
  if (auto reason = parse_date_time(c, t)) return fail(*reason);
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return fail("input contains invalid characters");
  if (auto reason = parse_clock(c, t)) return fail(*reason);
  std::int64_t fraction = 0;
  if (c.literal('.')) {
    size_t count = 0;
    while (!c.at_end() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut off, not rounded.
      if (count < 9) fraction = fraction * 10 + (c.text[c.pos] - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return fail("input contains invalid characters");
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (size_t i = count; i < 9; ++i) fraction *= 10;
  }
  int offset_minutes = 0;
  if (c.literal('Z') || c.literal('z')) {
  } else if (c.at_end()) {
    // An offset is required. SQLite's form ends here, which is what sends it on to the second
    // attempt in parse_timestamp.
    return fail("premature end of input");
  } else {
    const char sign = c.text[c.pos];
    if (sign != '+' && sign != '-') return fail("input contains invalid characters");
    ++c.pos;
    auto oh = c.digits(2);
    if (!oh || !c.literal(':')) return fail("input contains invalid characters");
    auto om = c.digits(2);
    if (!om) return fail("input contains invalid characters");
    if (*oh > 23 || *om > 59) return fail("input is out of range");
    // "-05:30" gives -330, which checked_instant subtracts, moving the instant 19800 seconds
    // later.
    offset_minutes = (*oh * 60 + *om) * (sign == '-' ? -1 : 1);
  }
  if (!c.at_end()) return fail("trailing input");
  sys_seconds seconds_point;
  if (auto reason = check_civil(t, seconds_point)) return fail(*reason);
  const auto instant = checked_instant(seconds_point, fraction, offset_minutes);
  if (!instant) return fail("input is out of range");
  return *instant;
}

// With this suffix, byte order of the texts is time order even when fraction lengths differ,
// because "+" sorts before "." and the digits. "Z" sorts after both, so the JSON form lacks this.
std::string Timestamp::to_string() const {
  return format_utc(*this, "+00:00");
}

std::string Timestamp::to_json_string() const {
  return format_utc(*this, "Z");
}

Result<Timestamp> parse_timestamp(std::string_view text) {
  // The reason of this first failure is dropped; if the second form fails too, the caller sees
  // only that error.
  if (auto parsed = Timestamp::parse_rfc3339(text)) return parsed;
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        DomainError::infrastructure(fmt::format("failed to parse sqlite timestamp '{}': {}", text, reason)));
  };
  Cursor c{text};
  CivilTime t{};
  if (auto reason = parse_date_time(c, t)) return fail(*reason);
  if (!c.literal(' ')) return fail("input contains invalid characters");
  if (auto reason = parse_clock(c, t)) return fail(*reason);
  // This form takes no fraction, so "2024-01-02 03:04:05.5" without an offset fails both attempts.
  if (!c.at_end()) return fail("trailing input");
  sys_seconds seconds_point;
  if (auto reason = check_civil(t, seconds_point)) return fail(*reason);
  const auto instant = checked_instant(seconds_point, 0, 0);
  if (!instant) return fail("input is out of range");
  return *instant;
}

}  // namespace qv::shared
