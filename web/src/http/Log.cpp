/*
 * Each line is put together in full before the lock is taken, so threads hold the mutex just for
 * the write to standard error.
 */
#include "Log.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qweb {

namespace {
std::mutex logMutex;

// write() may accept a part of the text, so the loop sends the rest; an error or a zero count ends
// it without a report.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buf, n);
}

void logLine(std::initializer_list<std::string_view> operands) {
    std::string line = logTimestamp();
    bool first = true;
    for (std::string_view op : operands) {
        if (!first) line += ' ';
        line += op;
        first = false;
    }
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write per line, so lines of concurrent tasks never interleave.
    std::lock_guard lock(logMutex);
    writeAll(STDERR_FILENO, line);
}

void fatal(std::initializer_list<std::string_view> operands) {
    logLine(operands);
    // _Exit() runs no atexit handlers or static destructors, so threads still running don't meet
    // destroyed globals.
    std::_Exit(1);
}

}  // namespace qweb
