#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::shared {

// Lists stored in TEXT columns are compact JSON arrays of strings.
Result<std::string> serialize_string_list(const std::vector<std::string>& values);
// NULL reads as the empty list; the label names the column in messages.
Result<std::vector<std::string>> deserialize_string_list(std::optional<std::string_view> value, std::string_view label);

}  // namespace qv::shared
