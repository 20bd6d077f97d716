// velkor-server on real CAN drivers (run in the CAN test bed with two emulated
// SJA1000 controllers, can0 and can1, on one bus at 500 kbit/s, beside vcan0
// and vcan1): frames crossing the bus both ways, confirmations, interfaces
// going down and up with their bit rate, and the transmit options: waiting
// for room in a full queue (on a vcan whose qdisc a token bucket limits, which
// refuses frames as reliably as a slow bus) and confirmation by the
// controller's echo.

#include <gtest/gtest.h>
#include <linux/can.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ControllerTestKit.hpp"
#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using RawCan = support::RawCanSocket;

namespace {

// The burst numbers (payload) of the frames a raw socket reads, until it
// has read `count` or nothing comes for the time given.
std::vector<uint32_t> burstNumbersOn(RawCan& reader, std::size_t count,
                                     std::chrono::milliseconds quiet = 3s) {
    std::vector<uint32_t> numbers;
    while (numbers.size() < count) {
        const auto bytes = reader.receive(quiet);
        if (!bytes) break;
        const canfd_frame frame = RawCan::frameOf(*bytes);
        if (frame.len != 2) continue;
        numbers.push_back(static_cast<uint32_t>(frame.data[0]) << 8 | frame.data[1]);
    }
    return numbers;
}

// A reader that holds a whole burst: the default receive buffer holds some
// 270 frames.
void holdBursts(RawCan& reader) {
    const int bytes = 8 << 20;
    ASSERT_EQ(::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes), 0);
}

// vcan0 behind a token bucket: `frames` classic frames queue at most (16
// bytes each), then the interface refuses with ENOBUFS; they leave at `rate`.
void limitVcan0(const std::string& rate, int frames) {
    const std::string command = "tc qdisc replace dev vcan0 root tbf rate " + rate +
                                " burst 16 limit " + std::to_string(16 * frames);
    ASSERT_TRUE(shell(command)) << command;
}

class OnControllers : public ::testing::Test {
  protected:
    void SetUp() override {
        // As the test bed starts them, whatever a test left.
        for (const char* name : {"can0", "can1"}) {
            if (bitrateOf(name) != "500000") {
                shell(std::string("ip link set ") + name + " down");
                ASSERT_TRUE(shell(std::string("ip link set ") + name + " type can bitrate 500000"));
            }
            ASSERT_TRUE(shell(std::string("ip link set ") + name + " up"));
        }
        shell("tc qdisc del dev vcan0 root 2>/dev/null");
        shell("tc qdisc del dev can0 root 2>/dev/null");
        ASSERT_TRUE(shell("ip link set vcan0 up"));
    }
};

}  // namespace

// ---- the controllers as a plain client sees them ---------------------------

TEST_F(OnControllers, FramesCrossTheBusBothWaysAndTransmissionsAreConfirmed) {
    Server server({"can0", "can1"}, 4);
    Client a(server.port), b(server.port);
    subscribe(a, "can0");
    subscribe(b, "can1");

    // Written by another program on one controller, received on the other.
    RawCan onCan1("can1");
    ASSERT_TRUE(onCan1.send(0x123, std::string("\x11\x22\x33", 3)));
    ASSERT_TRUE(onCan1.send(0x1ABCDEF0 | CAN_EFF_FLAG, ""));
    auto m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
    EXPECT_EQ(m->response().ifname(), "can0");
    EXPECT_EQ(m->response().canframe().canid(), 0x123u);
    EXPECT_EQ(m->response().canframe().data(), std::string("\x11\x22\x33", 3));
    m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().canframe().canid(), 0x1ABCDEF0u);
    EXPECT_TRUE(m->response().canframe().iseffframe());

    RawCan onCan0("can0");
    ASSERT_TRUE(onCan0.send(0x44, "r"));
    // b sees can1's loopback of the first two frames, then the crossing one.
    std::vector<uint32_t> seenOnCan1;
    for (int i = 0; i < 3; ++i) {
        m = nextFrameMessage(b);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
        seenOnCan1.push_back(m->response().canframe().canid());
    }
    EXPECT_EQ(seenOnCan1, (std::vector<uint32_t>{0x123, 0x1ABCDEF0, 0x44}));
    while (nextFrameMessage(a, 300ms)) {
    }  // a: can0's loopback of the raw frame

    // The bridge's transmission on can0: acknowledged, confirmed, on the bus.
    RawCan reader("can1");
    const uint32_t id = a.prefix() | 0x77;
    a.sendMessage(makeCanTx(id, "can0", 0x321, "\x01\x02"));
    m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::ACK);
    m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_TX) << m->DebugString();
    EXPECT_EQ(m->response().responseid(), id);
    const auto crossed = reader.receive();
    ASSERT_TRUE(crossed);
    EXPECT_EQ(RawCan::frameOf(*crossed).can_id, 0x321u);
    m = nextFrameMessage(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
    EXPECT_EQ(m->response().canframe().canid(), 0x321u);

    // The SJA1000 has no CAN FD: the kernel refuses the frame (EINVAL).
    const uint32_t fdId = a.prefix() | 0x78;
    a.sendMessage(makeCanTx(fdId, "can0", 0x5, std::string(12, 'f'), true));
    EXPECT_EQ(nextFrameMessage(a)->response().responsetype(), Response::ACK);
    m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_TX_ERR);
    EXPECT_EQ(m->response().description(), "22");
}

TEST_F(OnControllers, DownAndUpKeepTheBitRateAndARateChangesOnlyWhileDown) {
    Server server({"can0"}, 4);
    Client a(server.port);
    subscribe(a, "can0");

    EXPECT_FALSE(shell("ip link set can0 type can bitrate 250000 2>/dev/null"))
        << "a running controller takes no new bit rate";
    ASSERT_TRUE(shell("ip link set can0 down"));
    auto m = a.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_IF_DISCONNECTED);
    ASSERT_TRUE(shell("ip link set can0 type can bitrate 250000"));
    ASSERT_TRUE(shell("ip link set can0 up"));
    for (int i = 0; i < 2; ++i) {
        m = a.receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->response().responsetype(), Response::CAN_IF_CONNECTED);
    }
    EXPECT_EQ(bitrateOf("can0"), "250000");

    // Down and up again: the rate stays, frames cross again.
    ASSERT_TRUE(shell("ip link set can0 down && ip link set can0 up"));
    EXPECT_EQ(bitrateOf("can0"), "250000");
    for (int i = 0; i < 3; ++i) {
        m = a.receive();
        ASSERT_TRUE(m);
    }
    RawCan onCan1("can1");
    ASSERT_TRUE(onCan1.send(0x99, "u"));
    m = nextFrameMessage(a);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
    EXPECT_EQ(m->response().canframe().canid(), 0x99u);
}

// ---- waiting for room in a full queue ----------------------------------------

// The same burst against a queue of 10 frames: without the option frames
// fail with ENOBUFS; with it every frame goes out, in order.
TEST_F(OnControllers, AFullQueueFailsFramesUnlessTheyMayWait) {
    constexpr uint32_t kFrames = 200;
    struct Case {
        std::vector<std::string> options;
        bool allDelivered;
    };
    for (const Case& c : {Case{{}, false}, Case{{"--tx-wait-ms", "20000"}, true}}) {
        SCOPED_TRACE(c.options.empty() ? "no wait" : "wait");
        limitVcan0("40kbit", 10);  // some 300 frames/s
        Server server({"vcan0"}, 4, c.options);
        Client client(server.port);
        subscribe(client, "vcan0");
        RawCan reader("vcan0");
        const Outcomes seen = burst(client, "vcan0", kFrames);
        EXPECT_EQ(seen.acks, kFrames);
        ASSERT_EQ(seen.done(), kFrames);
        const auto onBus = burstNumbersOn(reader, seen.confirmed.size());
        EXPECT_EQ(onBus.size(), seen.confirmed.size());
        EXPECT_TRUE(ascending(onBus));
        EXPECT_TRUE(ascending(seen.confirmed));
        if (c.allDelivered) {
            EXPECT_TRUE(seen.failed.empty()) << seen.failed.front().second;
            EXPECT_EQ(onBus.size(), kFrames);
        } else {
            EXPECT_GT(seen.failedWith("105"), 0u);
            EXPECT_EQ(seen.failedWith("105"), seen.failed.size());
        }
    }
}

TEST_F(OnControllers, AFrameWaitsNoLongerThanAsked) {
    limitVcan0("100bit", 1);  // a frame every 1.3 s
    Server server({"vcan0"}, 4, {"--tx-wait-ms", "400"});
    Client client(server.port);
    subscribe(client, "vcan0");
    const auto start = Clock::now();
    const Outcomes seen = burst(client, "vcan0", 5);
    const auto took = Clock::now() - start;
    ASSERT_EQ(seen.done(), 5u);
    // One frame in the queue, one through the bucket; the others waited.
    EXPECT_GE(seen.failedWith("105"), 2u);
    EXPECT_GE(took, 400ms);
}

// Past the bound frames fail at once; going down fails the waiting ones at
// once, long before their wait is over, and none goes out after up.
TEST_F(OnControllers, WaitingFramesAreBoundedAndFailWhenTheInterfaceGoesDown) {
    constexpr uint32_t kBound = 4096;  // TransmitControl::maxWaitingFrames
    constexpr uint32_t kSurplus = 200;
    limitVcan0("8bit", 10);  // a frame every 16 s: none while the test counts
    Server server({"vcan0"}, 4, {"--tx-wait-ms", "600000"});
    Client client(server.port, 1 << 20);
    subscribe(client, "vcan0");
    Outcomes seen = burst(client, "vcan0", kBound + kSurplus, 3s);
    EXPECT_EQ(seen.acks, kBound + kSurplus);
    // Ten frames go into the queue and one through the bucket at once.
    EXPECT_GE(seen.failedWith("105"), kSurplus - 20);
    EXPECT_LE(seen.failedWith("105"), kSurplus);
    EXPECT_EQ(seen.failedWith("105"), seen.failed.size());
    const std::size_t failedBeforeDown = seen.failed.size();

    ASSERT_TRUE(shell("ip link set vcan0 down"));
    collect(client, seen, kBound + kSurplus);
    EXPECT_EQ(seen.done(), kBound + kSurplus);
    EXPECT_GE(seen.failedWith("100"), kBound - 20);
    EXPECT_EQ(seen.failedWith("100") + failedBeforeDown, seen.failed.size());

    ASSERT_TRUE(shell("tc qdisc del dev vcan0 root && ip link set vcan0 up"));
    RawCan reader("vcan0");
    EXPECT_FALSE(reader.receive(1s)) << "a frame that waited went out after up";
    // The interface works again; its frames no longer wait behind old ones.
    const Outcomes after = sendOnceReconnected(client, "vcan0", 7);
    ASSERT_EQ(after.done(), 1u);
    ASSERT_EQ(after.confirmed.size(), 1u);
    const auto onBus = reader.receive();
    ASSERT_TRUE(onBus);
    EXPECT_EQ(RawCan::frameOf(*onBus).data[1], 7);
}

// Hundreds of frames waited; the interface suddenly takes them all. Their
// confirmations must reach the client, which a single handler confirming
// them all would overflow (a client's queue holds 128 messages).
TEST_F(OnControllers, ManyWaitingFramesLeaveAtOnceAndEveryOneIsConfirmed) {
    constexpr uint32_t kFrames = 1000;
    limitVcan0("8bit", 10);  // a frame every 16 s: the burst waits
    Server server({"vcan0"}, 4, {"--tx-wait-ms", "600000"});
    Client client(server.port, 1 << 20);
    subscribe(client, "vcan0");
    RawCan reader("vcan0");
    holdBursts(reader);
    Outcomes seen = burst(client, "vcan0", kFrames, 3s);
    ASSERT_EQ(seen.acks, kFrames);
    ASSERT_TRUE(seen.failed.empty()) << seen.failed.front().second;

    ASSERT_TRUE(shell("tc qdisc del dev vcan0 root"));
    collect(client, seen, kFrames);
    EXPECT_EQ(seen.confirmed.size(), kFrames) << server.process.countInOutput("too many are unsent")
                                              << " messages dropped for a full client queue";
    EXPECT_TRUE(seen.failed.empty()) << seen.failed.front().second;
    EXPECT_TRUE(ascending(seen.confirmed));
    const auto onBus = burstNumbersOn(reader, kFrames);
    EXPECT_EQ(onBus.size(), kFrames);
    EXPECT_TRUE(ascending(onBus));
}

// The emulated controller's own queue is short: a burst meets ENOBUFS there
// too; with the option the whole burst leaves the controller, in order. (What
// left it is what a second socket on can0 reads: the driver's echo. The
// receiving controller, can1, loses frames of such a burst: qemu sends them
// faster than any bus could, and its receive buffer overruns.)
TEST_F(OnControllers, ABurstOnTheControllerLeavesItCompleteAndInOrder) {
    constexpr uint32_t kFrames = 1000;
    Server server({"can0"}, 4, {"--tx-wait-ms", "20000"});
    // Room for every answer: a client that falls behind by 128 messages
    // loses the newest.
    Client client(server.port, 1 << 20);
    subscribe(client, "can0");
    RawCan sent("can0"), crossed("can1");
    holdBursts(sent);
    holdBursts(crossed);
    const Outcomes seen = burst(client, "can0", kFrames);
    EXPECT_EQ(seen.acks, kFrames);
    EXPECT_EQ(seen.confirmed.size(), kFrames) << server.process.countInOutput("too many are unsent")
                                              << " messages dropped for a full client queue";
    EXPECT_TRUE(seen.failed.empty()) << seen.failed.front().second;
    EXPECT_TRUE(ascending(seen.confirmed));
    const auto leftCan0 = burstNumbersOn(sent, kFrames);
    EXPECT_EQ(leftCan0.size(), kFrames);
    EXPECT_TRUE(ascending(leftCan0));
    const auto onCan1 = burstNumbersOn(crossed, kFrames, 1s);
    EXPECT_FALSE(onCan1.empty());
    EXPECT_TRUE(ascending(onCan1));
}

// ---- confirmation by the controller's echo -----------------------------------

TEST_F(OnControllers, EchoesConfirmTransmissionsWithTheirTimeAndNeverArriveAsFrames) {
    // With waiting for room: the burst below fills the controller's queue.
    Server server({"can0", "can1"}, 4, {"--confirm-on-bus-ms", "5000", "--tx-wait-ms", "20000"});
    Client timed(server.port), plain(server.port), other(server.port);
    subscribe(timed, "can0", true);
    subscribe(plain, "can0");
    subscribe(other, "can1");

    const uint64_t before = realtimeNs();
    const uint32_t id = timed.prefix() | 0x55;
    timed.sendMessage(makeCanTx(id, "can0", 0x2AA, "\xCA\xFE"));
    auto m = nextFrameMessage(timed);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::ACK);
    m = nextFrameMessage(timed);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_TX) << m->DebugString();
    EXPECT_EQ(m->response().responseid(), id);
    const uint64_t onBus = m->response().rxtimestampns();
    EXPECT_GE(onBus, before);
    EXPECT_LE(onBus, realtimeNs());
    m = nextFrameMessage(plain);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_TX);
    EXPECT_EQ(m->response().rxtimestampns(), 0u) << "the plain subscription asked for no time";
    m = nextFrameMessage(other);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
    EXPECT_EQ(m->response().canframe().canid(), 0x2AAu);

    // A burst: each frame confirmed by its own echo, in order; no echo
    // reaches anyone as a received frame.
    const Outcomes seen = burst(plain, "can0", 50);
    EXPECT_EQ(seen.confirmed.size(), 50u);
    EXPECT_TRUE(ascending(seen.confirmed));
    Outcomes alsoSeen;
    collect(timed, alsoSeen, 50);
    EXPECT_EQ(alsoSeen.confirmed, seen.confirmed);
    EXPECT_TRUE(timed.quietFor(300ms));
    EXPECT_TRUE(plain.quietFor(0ms));
}

TEST_F(OnControllers, AFrameWhoseEchoDoesNotComeFailsWithATimeout) {
    // The second frame waits 1.3 s in can0's queue, longer than its echo may
    // take; it still goes out afterwards.
    ASSERT_TRUE(shell("tc qdisc replace dev can0 root tbf rate 100bit burst 16 limit 160"));
    Server server({"can0"}, 4, {"--confirm-on-bus-ms", "300"});
    Client client(server.port);
    subscribe(client, "can0");
    RawCan reader("can1");
    client.sendMessage(burstRequest(client.prefix(), "can0", 1));
    client.sendMessage(burstRequest(client.prefix(), "can0", 2));
    Outcomes seen;
    collect(client, seen, 2);
    EXPECT_EQ(seen.confirmed, std::vector<uint32_t>{client.prefix() | 2});
    ASSERT_EQ(seen.failed.size(), 1u);
    EXPECT_EQ(seen.failed[0], std::make_pair(client.prefix() | 3, std::string("110")));
    EXPECT_EQ(burstNumbersOn(reader, 2, 5s), (std::vector<uint32_t>{1, 2}));

    // Its late echo confirms nothing else: the next frame waits for its own.
    ASSERT_TRUE(shell("tc qdisc del dev can0 root"));
    client.sendMessage(burstRequest(client.prefix(), "can0", 3));
    Outcomes next;
    collect(client, next, 1);
    EXPECT_EQ(next.confirmed, std::vector<uint32_t>{client.prefix() | 4});
}
