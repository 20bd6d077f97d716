// JSON numbers as the board's programs write them: the shortest text that
// reads back as the same double, in plain notation when 1e-6 <= |x| < 1e21
// and as "1e+21" / "1e-7" beyond. Boost.JSON's own output ("1.35E1") is
// correct but not this form, hence a function of our own.
#pragma once

#include <string>

namespace qweb {

std::string formatNumber(double x);

}  // namespace qweb
