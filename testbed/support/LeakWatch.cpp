#include "LeakWatch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "ProcessProbe.hpp"

namespace support {

int churnConnections() {
    const char* value = std::getenv("CHURN_CONNECTIONS");
    return value ? std::atoi(value) : 600;
}

bool LeakWatch::settle(std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
    descriptors_ = 0;
    auto lastChange = std::chrono::steady_clock::now();
    const bool settled = probe::eventually(
        [&] {
            const int now = probe::openDescriptors(pid_);
            const auto at = std::chrono::steady_clock::now();
            if (now != descriptors_) lastChange = at;
            const bool steady = now == descriptors_ && at - lastChange >= quiet;
            descriptors_ = now;
            return steady;
        },
        timeout);
    residentKiB_ = probe::residentKiB(pid_);
    return settled;
}

void LeakWatch::expectNothingLeft(int connections, long slackKiB) const {
    using namespace std::chrono_literals;
    const long residentAtEnd = probe::residentKiB(pid_);
    EXPECT_TRUE(
        probe::eventually([&] { return probe::openDescriptors(pid_) == descriptors_; }, 20s))
        << probe::openDescriptors(pid_) << " descriptors open, " << descriptors_ << " before";
    // Memory freed at the end of a connection may take a moment to go back;
    // a leak per connection never does.
    const bool memoryBack =
        probe::residentMemoryComparable &&
        probe::eventually([&] { return probe::residentKiB(pid_) < residentKiB_ + slackKiB; }, 20s);
    const long residentAfter = probe::residentKiB(pid_);
    std::printf(
        "churn: %d connections; descriptors %d before, %d after; resident %ld KiB "
        "before, %ld KiB at the end of the connections, %ld KiB after (%+ld KiB)\n",
        connections, descriptors_, probe::openDescriptors(pid_), residentKiB_, residentAtEnd,
        residentAfter, residentAfter - residentKiB_);
    if (probe::residentMemoryComparable) {
        EXPECT_TRUE(memoryBack) << "resident " << residentAfter << " KiB, " << residentKiB_
                                << " KiB before";
    }
}

}  // namespace support
