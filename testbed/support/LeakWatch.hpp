// The ending both servers' churn tests share: note a server's descriptors and
// resident memory once they hold still, let the test open and drop
// connections by the thousand, then check that both came back.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace support {

// How many connections a churn test opens: a short run by default, the long
// one (scripts/churn) through CHURN_CONNECTIONS.
int churnConnections();

class LeakWatch {
  public:
    explicit LeakWatch(pid_t pid) : pid_(pid) {}

    // Waits until the process's descriptor count holds still (for `quiet`
    // at least), then notes it and the resident memory; false when it never
    // settles.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds quiet = std::chrono::milliseconds(0));

    // After `connections` connections: the descriptors return to the noted
    // count within 20 s, and resident memory to less than `slackKiB` above
    // the noted figure within 20 s more (where the build lets memory tell).
    // Failures are reported to GoogleTest.
    void expectNothingLeft(int connections, long slackKiB) const;

  private:
    pid_t pid_;
    int descriptors_ = 0;
    long residentKiB_ = 0;
};

}  // namespace support
