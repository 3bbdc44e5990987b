#pragma once

#include <string_view>

namespace qv::shared {

// Comparisons that fold only the ASCII letters A-Z, whatever the process locale:
// for protocol texts such as URL schemes, header names and key names.
bool equals_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace qv::shared
