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

bool LeakWatch::settle(std::chrono::milliseconds timeout) {
    descriptors_ = 0;
    const bool settled = probe::eventually(
        [&] {
            const int now = probe::openDescriptors(pid_);
            const bool steady = now == descriptors_;
            descriptors_ = now;
            return steady;
        },
        timeout);
    residentKiB_ = probe::residentKiB(pid_);
    return settled;
}

void LeakWatch::expectNothingLeft(int connections, long slackKiB) const {
    using namespace std::chrono_literals;
    EXPECT_TRUE(
        probe::eventually([&] { return probe::openDescriptors(pid_) == descriptors_; }, 20s))
        << probe::openDescriptors(pid_) << " descriptors open, " << descriptors_ << " before";
    const long residentAfter = probe::residentKiB(pid_);
    std::printf(
        "churn: %d connections; descriptors %d before, %d after; resident %ld KiB "
        "before, %ld KiB after\n",
        connections, descriptors_, probe::openDescriptors(pid_), residentKiB_, residentAfter);
    // Freed memory may stay with the allocator; a leak per connection grows without bound.
    if (probe::residentMemoryComparable) {
        EXPECT_LT(residentAfter, residentKiB_ + slackKiB);
    }
}

}  // namespace support
