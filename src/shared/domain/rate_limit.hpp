#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shared {

// A retry-after header of whole seconds (at most nine digits, blanks around
// them allowed) as the wait; none for a date or any other form.
std::optional<std::uint32_t> retry_after_seconds(std::optional<std::string_view> header);

// The code of a rate-limited call: "provider.rate_limited", or with the wait
// the service asked for, "provider.rate_limited.wait_20s", so that whoever
// shows the failure can say how long to wait. A wait of zero is no wait.
std::string rate_limited_code(std::optional<std::uint32_t> wait_seconds);

}  // namespace qv::shared
