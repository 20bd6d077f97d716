/*
 * Lets std::to_chars find the shortest digits, then takes its scientific text apart and lays the
 * same digits out again in the notation that the size of the number calls for.
 */
#include "JsonNumber.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace qweb {

std::string formatNumber(double x) {
    // Zero would otherwise fall below the 1e-6 limit and come out with an exponent.
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    // The shortest digits that read back the same, in scientific form "d.ddde+XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int n = static_cast<int>(digits.size());
    double a = std::fabs(x);
    if (a < 1e-6 || a >= 1e21) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        out += std::to_string(exp < 0 ? -exp : exp);
    } else if (exp >= n - 1) {
        out += digits;
        // 1500 has the digits "15" and exponent 3, so 3 - 1 = 2 zeros follow.
        out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
        // 13.5 has the digits "135" and exponent 1: two digits go before the point.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
        out += "0.";
        // 0.00012 has exponent -4, so three zeros precede "12".
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace qweb
