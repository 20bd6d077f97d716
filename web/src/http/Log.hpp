// Log lines on standard error: "YYYY/MM/DD HH:MM:SS " in local time, then the
// operands joined by exactly one blank each, then a line break (added only if
// the text does not already end with one).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qweb {

void logLine(std::initializer_list<std::string_view> operands);

template <typename... Operands>
void logf(const Operands&... operands) {
    logLine({std::string_view(operands)...});
}

// Logs the operands and ends the process with exit status 1.
[[noreturn]] void fatal(std::initializer_list<std::string_view> operands);

// The time stamp prefix, for tests.
std::string logTimestamp();

}  // namespace qweb
