#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

// A UTC instant with nanosecond precision.
class Timestamp {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::sys_time<Duration>;

  constexpr Timestamp() = default;
  constexpr explicit Timestamp(TimePoint time) : time_(time) {}

  static Timestamp now();
  static Timestamp from_unix_nanos(std::int64_t nanos) { return Timestamp(TimePoint(Duration(nanos))); }
  static Timestamp from_unix_seconds(std::int64_t seconds) {
    return Timestamp(TimePoint(std::chrono::seconds(seconds)));
  }
  // RFC 3339 with any offset ("Z" or ±HH:MM), converted to UTC.
  static Result<Timestamp> parse_rfc3339(std::string_view text);

  TimePoint time_point() const noexcept { return time_; }
  std::int64_t unix_nanos() const noexcept { return time_.time_since_epoch().count(); }
  std::int64_t unix_seconds() const noexcept {
    return std::chrono::floor<std::chrono::seconds>(time_).time_since_epoch().count();
  }

  // The one stored text form: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
  std::string to_string() const;
  // The same instant with "Z" in place of "+00:00", for JSON records that use that form.
  std::string to_json_string() const;

  Timestamp operator+(Duration d) const { return Timestamp(time_ + d); }
  Timestamp operator-(Duration d) const { return Timestamp(time_ - d); }
  Duration operator-(const Timestamp& other) const { return time_ - other.time_; }
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  TimePoint time_{};
};

// Reads a timestamp column: RFC 3339 first, then SQLite's "%Y-%m-%d %H:%M:%S" as UTC.
Result<Timestamp> parse_timestamp(std::string_view text);

}  // namespace qv::shared
