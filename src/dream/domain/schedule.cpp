#include "dream/domain/schedule.hpp"

#include <fmt/format.h>

#include <unicode/uchar.h>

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
    const bool space = c.value >= 0 && u_isUWhiteSpace(c.value);
    if (space && field_start) {
      fields.push_back(text.substr(*field_start, c.start - *field_start));
      field_start.reset();
    } else if (!space && !field_start) {
      field_start = c.start;
    }
    return true;
  });
  if (field_start) fields.push_back(text.substr(*field_start));
  return fields;
}

// An optional single "+" and one or more ASCII digits, fitting 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<std::optional<std::uint32_t>> parse_field(std::string_view name, std::string_view field,
                                                 std::uint32_t minimum, std::uint32_t maximum) {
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
    return std::unexpected(DomainError::validation(
        fmt::format("dream_schedule day-of-week must be `*` or a number, got `{}`", field)));
  }
  if (*number > 7) {
    return std::unexpected(DomainError::validation(
        fmt::format("dream_schedule day-of-week must be between 0 and 7, got `{}`", field)));
  }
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
  DreamSchedule schedule;
  schedule.minute_ = QV_TRY(parse_field("minute", fields[0], 0, 59));
  schedule.hour_ = QV_TRY(parse_field("hour", fields[1], 0, 23));
  schedule.day_of_month_ = QV_TRY(parse_field("day-of-month", fields[2], 1, 31));
  schedule.month_ = QV_TRY(parse_field("month", fields[3], 1, 12));
  schedule.day_of_week_ = QV_TRY(parse_day_of_week(fields[4]));
  schedule.text_ = std::string(trimmed);
  return schedule;
}

}  // namespace qv::dream
