#pragma once

#include <string>

namespace qv::shared {

// The shortest decimal text that reads back to the same double, never in
// exponent form: 2, 1.5, 0.8999999999999999, 0.00001, 100000000000000000000.
// NaN is "NaN"; infinities are "inf" and "-inf".
std::string format_decimal(double value);

}  // namespace qv::shared
