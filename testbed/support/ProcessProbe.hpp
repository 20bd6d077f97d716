// What a test can see of another process from the outside: its open
// descriptors, its CPU time and resident memory (from /proc), and its
// descriptor limit, which a test lowers to make it run out.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace probe {

// The number of descriptors the process has open; -1 when it is gone.
inline int openDescriptors(pid_t pid) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    int count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

// User plus system CPU time of the process (all its threads) in seconds.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);  // one line
    // The command name may hold blanks; the fields after it are fixed.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one CPU the process used over `window` (1.0 = one CPU busy).
inline double cpuShare(pid_t pid, std::chrono::milliseconds window) {
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const double used = cpuSeconds(pid) - before;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return used / elapsed.count();
}

// Whether resident memory before and after tells anything: not in a sanitizer
// build, whose allocator holds freed memory back on purpose.
#ifdef PROBE_SANITIZED_BUILD
inline constexpr bool residentMemoryComparable = false;
#else
inline constexpr bool residentMemoryComparable = true;
#endif

// Whether a process can run out of descriptors and go on: not under UBSan,
// whose vptr check needs a pipe to test memory and, failing to make one,
// reports a false error and stops the process.
#ifdef PROBE_UBSAN_BUILD
inline constexpr bool survivesDescriptorExhaustion = false;
#else
inline constexpr bool survivesDescriptorExhaustion = true;
#endif

// Resident memory in KiB (VmRSS).
inline long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Sets the process's soft limit of open descriptors; false when refused.
inline bool limitDescriptors(pid_t pid, rlim_t soft) {
    rlimit current{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
    rlimit wanted{soft, current.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

// Lowers the process's soft limit of open descriptors so that exactly `room`
// more can be opened; false when refused. The limit bounds descriptor numbers,
// not their count: descriptors inherited at high numbers (a test runner's
// pipes) leave the numbers below them free, so the limit is set just above
// the `room`-th free number.
inline bool leaveRoomForDescriptors(pid_t pid, int room) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return false;
    std::vector<int> used;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
        used.push_back(std::atoi(it->path().filename().c_str()));
    std::sort(used.begin(), used.end());
    int number = 0;
    for (int free = 0; free < room; ++number)
        if (!std::binary_search(used.begin(), used.end(), number)) ++free;
    return limitDescriptors(pid, static_cast<rlim_t>(number));
}

// Polls `done` until it holds or `timeout` passes.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace probe
