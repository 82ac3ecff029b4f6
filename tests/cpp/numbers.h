// The special doubles the test fixtures write often.
#pragma once

#include <limits>

namespace pelmor::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace pelmor::testing
