/*
 * Turns a retry-after header into a wait in seconds, and such a wait into the error code that
 * carries it.
 */
#include "shared/domain/rate_limit.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shared/domain/unicode.hpp"

namespace qv::shared {

std::optional<std::uint32_t> retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const auto digits = trim_white_space(*header);
  // Nine digits reach at most 999999999, which fits 32 bits, so the conversion below cannot
  // overflow and its result goes unchecked.
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t seconds = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  return seconds;
}

std::string rate_limited_code(std::optional<std::uint32_t> wait_seconds) {
  if (!wait_seconds || *wait_seconds == 0) return "provider.rate_limited";
  return fmt::format("provider.rate_limited.wait_{}s", *wait_seconds);
}

}  // namespace qv::shared
