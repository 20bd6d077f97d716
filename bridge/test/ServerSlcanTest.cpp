// velkor-server on a CAN driver whose controller the test plays (run in the
// CAN test bed with --slcan 1: slcan0, the kernel's serial-line CAN driver,
// with testbed/canvm/slcan-controller at the other end of its terminal):
// frames both ways, the controller's state changes as a client with error
// frames sees them, and what the transmit wait does when the controller's
// queue stops draining and when the controller goes bus-off.

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerTestKit.hpp"
#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"
#include "SlcanFixture.hpp"

using namespace harness;

namespace {

// The burst numbers in the frames the controller took (cansend notation,
// burstRequest's layout: identifier i, payload i as two bytes).
std::vector<uint32_t> burstNumbers(const std::vector<std::string>& frames) {
    std::vector<uint32_t> numbers;
    for (const auto& frame : frames) {
        const auto data = frame.substr(frame.find('#') + 1);
        if (data.size() == 4)
            numbers.push_back(static_cast<uint32_t>(std::stoul(data, nullptr, 16)));
    }
    return numbers;
}

// The error frame the next message carries, for a client with error frames.
struct ErrorFrame {
    uint32_t classes = 0;
    std::string data;
};

std::optional<ErrorFrame> nextErrorFrame(Client& client) {
    auto m = nextFrameMessage(client);
    if (!m) return std::nullopt;
    const auto& response = m->response();
    if (response.responsetype() != Response::CAN_RX || !response.canframe().iserrframe()) {
        ADD_FAILURE() << "not an error frame: " << m->DebugString();
        return std::nullopt;
    }
    return ErrorFrame{response.canframe().canid(), response.canframe().data()};
}

std::string counters(uint8_t controllerState, uint8_t tx, uint8_t rx) {
    return std::string{0,
                       static_cast<char>(controllerState),
                       0,
                       0,
                       0,
                       0,
                       static_cast<char>(tx),
                       static_cast<char>(rx)};
}

// Until the bridge has the interface again after a down and up: its second
// IF_CONNECTED (the reconnection reports two).
void awaitReconnection(Client& client) {
    for (int connected = 0; connected < 2;) {
        const auto m = client.receive();
        ASSERT_TRUE(m) << "no reconnection";
        if (m->response().responsetype() == Response::CAN_IF_CONNECTED) ++connected;
    }
}

class OnSlcan : public SlcanFixture {};

}  // namespace

TEST_F(OnSlcan, FramesCrossBothWaysThroughTheBridge) {
    const std::string before = details();
    Server server({"slcan0"}, 4);
    Client client(server.port);
    subscribe(client, "slcan0");

    ASSERT_TRUE(controller.tell("deliver 123#AABB"));
    ASSERT_TRUE(controller.tell("deliver 1ABCDEF0#"));
    auto m = nextFrameMessage(client);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().responsetype(), Response::CAN_RX);
    EXPECT_EQ(m->response().canframe().canid(), 0x123u);
    EXPECT_EQ(m->response().canframe().data(), "\xAA\xBB");
    m = nextFrameMessage(client);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->response().canframe().canid(), 0x1ABCDEF0u);
    EXPECT_TRUE(m->response().canframe().iseffframe());
    EXPECT_TRUE(m->response().canframe().data().empty());

    const uint32_t id = client.prefix() | 0x21;
    client.sendMessage(makeCanTx(id, "slcan0", 0x321, "\x01\x02"));
    Outcomes seen;
    collect(client, seen, 1);
    EXPECT_EQ(seen.confirmed, std::vector<uint32_t>{id});
    EXPECT_EQ(controller.framesWritten(1), std::vector<std::string>{"321#0102"});
    // As the driver counts them: packets, and payload bytes.
    const std::string now = details();
    EXPECT_NE(now.find("bitrate 500000"), std::string::npos) << now;
    EXPECT_EQ(statistic(now, "RX:", "packets"), statistic(before, "RX:", "packets") + 2);
    EXPECT_EQ(statistic(now, "RX:", "bytes"), statistic(before, "RX:", "bytes") + 2);
    EXPECT_EQ(statistic(now, "TX:", "packets"), statistic(before, "TX:", "packets") + 1);
    EXPECT_EQ(statistic(now, "TX:", "bytes"), statistic(before, "TX:", "bytes") + 2);
}

// Each state the controller reports reaches the client once, in order, with
// the counters it reported (transmit in byte 6, receive in byte 7); a report
// of the state the interface is in already changes nothing. Bus-off ends
// only by down and up (the driver has no restart), which makes the
// interface error-active again.
TEST_F(OnSlcan, StateChangesReachAClientWithErrorFramesOnceEachAndInOrder) {
    const std::string before = details();
    Server server({"slcan0"}, 4);
    Client client(server.port);
    VelkorMessage start = makeRequest(Request::NOTIFY_START, client.prefix() | 1, "slcan0");
    start.mutable_request()->mutable_notifyoptions()->set_errorframes(true);
    client.sendMessage(start);
    ASSERT_EQ(client.receive()->response().responsetype(), Response::SUCCESS);

    ASSERT_TRUE(controller.tell("state warning 50 100"));
    ASSERT_TRUE(controller.tell("state warning 60 110"));  // no change of state
    ASSERT_TRUE(controller.tell("state passive 50 150"));
    ASSERT_TRUE(controller.tell("state bus-off 255 255"));
    const struct {
        uint32_t classes;
        std::string data;
        const char* ipState;
    } expected[] = {
        {CAN_ERR_CRTL | CAN_ERR_CNT, counters(CAN_ERR_CRTL_RX_WARNING, 50, 100), "ERROR-WARNING"},
        {CAN_ERR_CRTL | CAN_ERR_CNT, counters(CAN_ERR_CRTL_RX_PASSIVE, 50, 150), "ERROR-PASSIVE"},
        {CAN_ERR_BUSOFF, std::string(8, '\0'), "BUS-OFF"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.ipState);
        const auto frame = nextErrorFrame(client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->classes, e.classes);
        EXPECT_EQ(frame->data, e.data);
    }
    EXPECT_TRUE(client.quietFor(500ms)) << "a state reached the client twice";
    std::string now = details();
    EXPECT_NE(now.find("state BUS-OFF"), std::string::npos) << now;
    EXPECT_NE(now.find("NO-CARRIER"), std::string::npos) << now;
    for (const char* counter : {"error-warn", "error-pass", "bus-off"})
        EXPECT_EQ(statistic(now, "re-started", counter),
                  statistic(before, "re-started", counter) + 1)
            << counter;
    EXPECT_EQ(statistic(now, "re-started", "re-started"), 0);
    EXPECT_FALSE(shell("ip link set slcan0 type can restart 2>/dev/null"))
        << "the driver restarts from bus-off after all";

    recoverByDownAndUp();
    now = details();
    EXPECT_NE(now.find("state ERROR-ACTIVE"), std::string::npos) << now;
    awaitReconnection(client);
    // Down and up reach the client as interface events, and no error frame
    // says so; from error-active the next warning is a change again.
    ASSERT_TRUE(controller.tell("state warning 96 0"));
    auto m = nextFrameMessage(client);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->response().canframe().iserrframe()) << m->DebugString();
    EXPECT_EQ(m->response().canframe().data(), counters(CAN_ERR_CRTL_TX_WARNING, 96, 0));
    // Back to error-active by a report: that is an error frame of its own.
    ASSERT_TRUE(controller.tell("state active 10 5"));
    const auto active = nextErrorFrame(client);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->classes, CAN_ERR_CRTL | CAN_ERR_CNT);
    EXPECT_EQ(active->data, counters(CAN_ERR_CRTL_ACTIVE, 10, 5));
    EXPECT_NE(details().find("state ERROR-ACTIVE"), std::string::npos);

    // A bus error report: its classes, and the driver counts it as an error
    // of both directions (ACK: transmit, CRC: receive), not as a bus error.
    const std::string beforeError = details();
    ASSERT_TRUE(controller.tell("error ac"));
    const auto busError = nextErrorFrame(client);
    ASSERT_TRUE(busError);
    EXPECT_EQ(busError->classes, CAN_ERR_PROT | CAN_ERR_ACK | CAN_ERR_BUSERROR);
    EXPECT_EQ(static_cast<uint8_t>(busError->data[2]), CAN_ERR_PROT_BIT);
    now = details();
    EXPECT_EQ(statistic(now, "RX:", "errors"), statistic(beforeError, "RX:", "errors") + 1);
    EXPECT_EQ(statistic(now, "TX:", "errors"), statistic(beforeError, "TX:", "errors") + 1);
    EXPECT_EQ(statistic(now, "re-started", "bus-errors"), 0);
}

// The controller stops taking frames: the driver holds one, the kernel's
// queue ten more (and one it took back), then ENOBUFS. Without the wait the
// rest fail with "105"; with it they wait and all go out, in order, once
// the controller drains again.
TEST_F(OnSlcan, AQueueThatStopsDrainingRefusesFramesUnlessTheyMayWait) {
    constexpr uint32_t kFrames = 40;
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "wait" : "no wait");
        controller.wrote();
        Server server(
            {"slcan0"}, 4,
            wait ? std::vector<std::string>{"--tx-wait-ms", "600000"} : std::vector<std::string>{});
        Client client(server.port);
        subscribe(client, "slcan0");
        ASSERT_TRUE(controller.tell("hold"));
        Outcomes seen = burst(client, "slcan0", kFrames, 2s);
        EXPECT_EQ(seen.acks, kFrames);
        EXPECT_GE(seen.confirmed.size(), 2u);
        EXPECT_LE(seen.confirmed.size(), 12u);
        if (wait) {
            EXPECT_TRUE(seen.failed.empty()) << seen.failed.front().second;
        } else {
            EXPECT_EQ(seen.failedWith("105"), kFrames - seen.confirmed.size());
        }
        const std::size_t taken = seen.confirmed.size();
        ASSERT_TRUE(controller.tell("release"));
        collect(client, seen, kFrames);
        EXPECT_EQ(seen.done(), kFrames);
        EXPECT_TRUE(ascending(seen.confirmed));
        const auto onBus = burstNumbers(controller.framesWritten(wait ? kFrames : taken));
        EXPECT_EQ(onBus.size(), wait ? kFrames : taken);
        EXPECT_TRUE(ascending(onBus));
    }
}

// Bus-off with frames everywhere: the driver holds one, the kernel's queue
// more, the bridge the rest. The waiting ones fail at once with "100", long
// before their wait is over. The kernel empties its queue when the carrier
// goes: none of those frames reaches the controller, then or after down and
// up, although the kernel took them (CAN_TX). Only the one the driver had
// handed over already is the controller's. After down and up the interface
// works again, with nothing old in front of a new frame. With the bus
// confirmation the same: slcan has no echo of its own, and the kernel's echo
// confirms a frame when it enters the queue.
TEST_F(OnSlcan, BusOffFailsTheWaitingFramesAndNothingOldGoesOutAfterTheRestart) {
    constexpr uint32_t kFrames = 40;
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"wait", {"--tx-wait-ms", "600000"}},
                          Case{"wait and bus confirmation",
                               {"--tx-wait-ms", "600000", "--confirm-on-bus-ms", "600000"}}}) {
        SCOPED_TRACE(c.name);
        controller.wrote();
        Server server({"slcan0"}, 4, c.options);
        Client client(server.port);
        subscribe(client, "slcan0");
        ASSERT_TRUE(controller.tell("hold"));
        Outcomes seen = burst(client, "slcan0", kFrames, 2s);
        ASSERT_EQ(seen.acks, kFrames);
        ASSERT_TRUE(seen.failed.empty()) << seen.failed.front().second;
        const std::size_t taken = seen.confirmed.size();
        ASSERT_GE(taken, 2u);

        const auto busOff = Clock::now();
        ASSERT_TRUE(controller.tell("state bus-off 255 255"));
        collect(client, seen, kFrames);
        EXPECT_LT(Clock::now() - busOff, 60s);
        // The bridge asks whether the controller runs before each write, but
        // the kernel may drop the carrier between the question and the
        // write: then it takes that one frame and drops it.
        EXPECT_LE(seen.confirmed.size(), taken + 1) << details();
        EXPECT_EQ(seen.failedWith("100"), kFrames - seen.confirmed.size());
        EXPECT_EQ(seen.failed.size(), kFrames - seen.confirmed.size());

        // A frame sent while the controller is bus-off fails as well: the
        // kernel would take it and drop it.
        client.sendMessage(burstRequest(client.prefix(), "slcan0", 66));
        Outcomes inBusOff;
        collect(client, inBusOff, 1);
        EXPECT_EQ(inBusOff.failedWith("100"), 1u);

        ASSERT_TRUE(controller.tell("release"));
        recoverByDownAndUp();
        EXPECT_EQ(burstNumbers(controller.framesWritten(kFrames, 2s)), std::vector<uint32_t>{0})
            << "frames from before the bus-off went out after it";

        // The next frame goes out alone, once the bridge has the interface again.
        const Outcomes after = sendOnceReconnected(client, "slcan0", 77);
        ASSERT_EQ(after.done(), 1u);
        ASSERT_EQ(after.confirmed.size(), 1u);
        EXPECT_EQ(burstNumbers(controller.framesWritten(1)), std::vector<uint32_t>{77});
    }
}
