// velkor-server when the system runs short and when clients come and go by
// the thousand: out of descriptors it keeps serving its sessions, neither
// spins nor floods the log, and accepts again once descriptors are free;
// connections dropped in every state leave no descriptor and no memory behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "LeakWatch.hpp"
#include "ProcessProbe.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

namespace {

bool answersPing(Client& client, uint32_t requestId) {
    const VelkorMessage answer = client.call(Request::PING, requestId);
    return answer.response().responsetype() == Response::PONG &&
           answer.response().responseid() == requestId;
}

}  // namespace

TEST(OutOfDescriptors, ServesItsSessionsWithoutSpinningAndAcceptsAgainWhenFreed) {
    if (!probe::survivesDescriptorExhaustion)
        GTEST_SKIP() << "UBSan's vptr check cannot run without a free descriptor";
    Server server({"vcan0"}, 4);
    const pid_t pid = server.process.pid();
    Client first(server.port);
    const uint32_t sid = first.sid();
    ASSERT_TRUE(answersPing(first, sid << 16 | 1));

    // Room for two more sessions, then more clients than that: the kernel
    // queues them, and every accept beyond the limit fails.
    ASSERT_TRUE(probe::leaveRoomForDescriptors(pid, 2));
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(server.process.waitForOutput("Error in listen(): "));

    const std::size_t errorsBefore = server.process.countInOutput("Error in listen(): ");
    const double share = probe::cpuShare(pid, std::chrono::milliseconds(3000));
    const std::size_t errors = server.process.countInOutput("Error in listen(): ") - errorsBefore;
    EXPECT_LT(share, 0.3) << "the server spins while it cannot accept";
    // Waits of 5 ms doubling up to 1 s: about ten records in three seconds,
    // where a retry without pause writes thousands.
    EXPECT_LE(errors, 12u);
    EXPECT_GE(errors, 1u);
    EXPECT_NE(server.process.output().find("Error in listen(): Too many open files"),
              std::string::npos);

    // The session from before is still served.
    EXPECT_TRUE(answersPing(first, sid << 16 | 2));
    EXPECT_TRUE(server.process.running());

    // Clients that leave free descriptors: those still waiting are accepted
    // in turn, and so is a newcomer once all have gone.
    crowd.erase(crowd.begin(), crowd.begin() + 10);
    EXPECT_NO_THROW(crowd.front()->sid());
    crowd.clear();
    Client late(server.port);
    EXPECT_TRUE(answersPing(late, late.sid() << 16 | 1));
}

namespace {

// One connection dropped in the state `state` picks.
void dropConnection(int port, int state) {
    Client client(port, state == 3 ? 4096 : 0);
    switch (state) {
        case 0:  // before any request
            break;
        case 1:  // after an answer
            client.sid();
            break;
        case 2: {  // subscribed
            const uint32_t sid = client.sid();
            client.call(Request::NOTIFY_START, sid << 16 | 1, "vcan0");
            break;
        }
        case 3: {  // answers waiting to be written, then a reset
            std::vector<uint8_t> burst;
            const auto ping = *velkor::encodeFrame(makeRequest(Request::PING, 0));
            for (int i = 0; i < 300; ++i) burst.insert(burst.end(), ping.begin(), ping.end());
            client.sendBytes(burst);
            client.resetConnection();
            break;
        }
        case 4:  // half a length prefix
            client.sendBytes({0x10});
            break;
        default:  // half a body, then a reset
            client.sendBytes({0x40, 0x00, 0x12, 0x03});
            client.resetConnection();
    }
}

}  // namespace

// Connections opened and dropped by the thousand, in every state: the server
// keeps serving, and its descriptors and resident memory come back to where
// they were.
TEST(Churn, ConnectionsDroppedInEveryStateLeaveNothingBehind) {
    Server server({"vcan0"}, 4);
    constexpr int kStates = 6;
    for (int i = 0; i < 10 * kStates; ++i) dropConnection(server.port, i % kStates);
    support::LeakWatch watch(server.process.pid());
    ASSERT_TRUE(watch.settle());

    const int connections = support::churnConnections();
    for (int i = 0; i < connections; ++i) dropConnection(server.port, i % kStates);
    watch.expectNothingLeft(connections, 8 * 1024);
    Client after(server.port);
    EXPECT_TRUE(answersPing(after, after.sid() << 16 | 1));
}
