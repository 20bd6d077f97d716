// Bus health through velkor-server, in the CAN test bed with --vcan 1
// --slcan 1: slcan0's controller (testbed/canvm/slcan-controller) reports
// the states and delivers the frames the test asks for; vcan0 has no bit
// rate. State changes reach the clients that watch, once each and in order;
// the figures are the driver's (as `ip -details -statistics` shows them);
// the bus load counts every bit of the frames.

#include <gtest/gtest.h>
#include <linux/can/netlink.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerTestKit.hpp"
#include "ServerHarness.hpp"
#include "SlcanFixture.hpp"

using namespace harness;
using Health = VelkorMessage_BusHealth;

namespace {

VelkorMessage healthRequest(Request::RequestType type, uint32_t id, const std::string& ifName,
                            uint32_t intervalMs = 0) {
    VelkorMessage message = makeRequest(type, id, ifName);
    message.mutable_request()->set_healthintervalms(intervalMs);
    return message;
}

VelkorMessage callHealth(Client& client, Request::RequestType type, uint32_t id,
                         const std::string& ifName, uint32_t intervalMs = 0) {
    client.sendMessage(healthRequest(type, id, ifName, intervalMs));
    auto answer = nextFrameMessage(client);
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(VelkorMessage{});
}

// The next message of the given type, skipping interface events and the
// watch's other reports.
std::optional<VelkorMessage> nextOfType(Client& client, Response::ResponseType type,
                                        std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto m = nextFrameMessage(
            client, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!m) return std::nullopt;
        if (m->response().responsetype() == type) return m;
    }
    return std::nullopt;
}

// Whether no health report arrives for `time` (interface events may).
bool noHealthReportFor(Client& client, std::chrono::milliseconds time) {
    const auto deadline = Clock::now() + time;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        const auto m = client.receive(left);
        if (!m) return true;
        const auto type = m->response().responsetype();
        if (type != Response::CAN_IF_CONNECTED && type != Response::CAN_IF_DISCONNECTED) {
            ADD_FAILURE() << m->DebugString();
            return false;
        }
    }
}

// The bits of a classic frame on the bus, counted here bit by bit from its
// fields: start of frame to interframe space, with the stuff bits.
uint32_t classicFrameBits(uint32_t id, bool extended, bool remote, const std::string& data) {
    std::vector<int> bits;
    auto put = [&bits](uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    put(0, 1);
    if (extended) {
        put(id >> 18, 11);
        put(3, 2);
        put(id & 0x3FFFF, 18);
    } else {
        put(id, 11);
    }
    put(remote, 1);
    put(0, 2);
    put(static_cast<uint32_t>(data.size()), 4);
    if (!remote)
        for (const char byte : data) put(static_cast<uint8_t>(byte), 8);
    uint32_t crc = 0;
    for (const int bit : bits) {
        const bool invert = bit != static_cast<int>((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (invert) crc ^= 0x4599;
    }
    put(crc, 15);
    uint32_t stuffed = 0;
    int run = 0, last = -1;
    for (const int bit : bits) {
        run = bit == last ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            ++stuffed;
            last = !last;
            run = 1;
        }
    }
    return static_cast<uint32_t>(bits.size()) + stuffed + 13;
}

class OnSlcanHealth : public SlcanFixture {};

}  // namespace

TEST_F(OnSlcanHealth, InfoListsTheFeatureOnlyWhenAskedForTheList) {
    Server server({"slcan0"}, 4);
    Client client(server.port);
    EXPECT_EQ(client.info().response().velkorinfo().features_size(), 0);
    VelkorMessage ask = makeRequest(Request::INFO, 0);
    ask.mutable_request()->set_listfeatures(true);
    client.sendMessage(ask);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    const auto& features = answer->response().velkorinfo().features();
    EXPECT_NE(std::find(features.begin(), features.end(), "bus-health"), features.end());
}

// active -> warning -> passive -> bus-off, then down and up (stopped, then
// error-active): each change once, in order, to both watching sessions,
// with the counters the controller reported; a session that only
// subscribed sees nothing of it but the interface events it always saw.
TEST_F(OnSlcanHealth, StateChangesReachEveryWatcherOnceAndInOrder) {
    Server server({"slcan0"}, 4);
    Client first(server.port), second(server.port), plain(server.port);
    for (Client* c : {&first, &second, &plain}) subscribe(*c, "slcan0");
    for (Client* c : {&first, &second}) {
        const auto answer = callHealth(*c, Request::HEALTH_START, c->prefix() | 7, "slcan0");
        ASSERT_EQ(answer.response().responsetype(), Response::SUCCESS) << answer.DebugString();
    }

    ASSERT_TRUE(controller.tell("state warning 50 100"));
    ASSERT_TRUE(controller.tell("state warning 60 110"));  // no change of state
    ASSERT_TRUE(controller.tell("state passive 50 150"));
    ASSERT_TRUE(controller.tell("state bus-off 255 255"));
    struct Change {
        Health::CanState state;
        std::optional<uint32_t> tx, rx;
    };
    const std::vector<Change> toBusOff = {{Health::ERROR_WARNING, 50, 100},
                                          {Health::ERROR_PASSIVE, 50, 150},
                                          // the driver's bus-off frame has no counters:
                                          // the latest ones reported stay
                                          {Health::BUS_OFF, 50, 150}};
    auto expectChanges = [](Client& c, const std::vector<Change>& changes) {
        for (const auto& change : changes) {
            SCOPED_TRACE(Health::CanState_Name(change.state));
            const auto m = nextFrameMessage(c);
            ASSERT_TRUE(m);
            const auto& r = m->response();
            ASSERT_EQ(r.responsetype(), Response::CAN_STATE) << m->DebugString();
            EXPECT_EQ(r.responseid(), c.prefix() | 7);
            EXPECT_EQ(r.ifname(), "slcan0");
            EXPECT_EQ(r.bushealth().state(), change.state);
            EXPECT_EQ(r.bushealth().has_txerrorcounter(), change.tx.has_value());
            if (change.tx) {
                EXPECT_EQ(r.bushealth().txerrorcounter(), *change.tx);
                EXPECT_EQ(r.bushealth().rxerrorcounter(), *change.rx);
                EXPECT_TRUE(r.bushealth().countersfromerrorframe());
            }
            EXPECT_FALSE(r.bushealth().has_busloadppm());
        }
    };
    for (Client* c : {&first, &second}) expectChanges(*c, toBusOff);
    EXPECT_TRUE(noHealthReportFor(first, 500ms)) << "a state reached the client twice";

    recoverByDownAndUp();
    // Down and up: stopped, then error-active with no counters known.
    for (Client* c : {&first, &second})
        expectChanges(*c, {{Health::STOPPED, {}, {}}, {Health::ERROR_ACTIVE, {}, {}}});
    EXPECT_TRUE(noHealthReportFor(second, 1500ms)) << "a state reached the client twice";
    // From error-active the next warning is a change again.
    ASSERT_TRUE(controller.tell("state warning 96 0"));
    for (Client* c : {&first, &second}) expectChanges(*c, {{Health::ERROR_WARNING, 96, 0}});

    // The plain subscriber: interface events only, as ever.
    while (const auto m = plain.receive(300ms)) {
        const auto type = m->response().responsetype();
        EXPECT_TRUE(type == Response::CAN_IF_CONNECTED || type == Response::CAN_IF_DISCONNECTED)
            << m->DebugString();
    }
    // Ending the watch ends the reports; ending it twice is no error.
    EXPECT_EQ(callHealth(first, Request::HEALTH_END, first.prefix() | 8, "slcan0")
                  .response()
                  .description(),
              "");
    EXPECT_EQ(callHealth(first, Request::HEALTH_END, first.prefix() | 8, "slcan0")
                  .response()
                  .description(),
              "Was not watching.");
    ASSERT_TRUE(controller.tell("state passive 96 130"));
    expectChanges(second, {{Health::ERROR_PASSIVE, 96, 130}});
    EXPECT_TRUE(noHealthReportFor(first, 500ms));
}

// The figures of HEALTH_GET are the driver's: those `ip -details
// -statistics` shows at the same moment.
TEST_F(OnSlcanHealth, FiguresAreTheDriversOwn) {
    Server server({"slcan0"}, 4);
    Client client(server.port);
    subscribe(client, "slcan0");
    ASSERT_TRUE(controller.tell("deliver 123#AABB"));
    ASSERT_TRUE(controller.tell("state warning 97 3"));
    ASSERT_TRUE(nextFrameMessage(client));  // the frame
    for (int i = 0; i < 100 && details().find("ERROR-WARNING") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    client.sendMessage(makeCanTx(client.prefix() | 2, "slcan0", 0x321, "\x01\x02\x03"));
    ASSERT_TRUE(nextOfType(client, Response::CAN_TX));
    // Confirmed once written to the socket: the driver counts the frame when
    // its line has taken it, a moment later.
    for (int i = 0; i < 100 && statistic(details(), "TX:", "packets") == 0; ++i)
        std::this_thread::sleep_for(50ms);

    const auto m = callHealth(client, Request::HEALTH_GET, client.prefix() | 3, "slcan0");
    const std::string ip = details();
    ASSERT_EQ(m.response().responsetype(), Response::HEALTH) << m.DebugString();
    EXPECT_EQ(m.response().responseid(), client.prefix() | 3);
    const auto& h = m.response().bushealth();
    EXPECT_EQ(h.state(), Health::ERROR_WARNING);
    EXPECT_NE(ip.find("state ERROR-WARNING"), std::string::npos) << ip;
    EXPECT_EQ(std::to_string(h.bitrate()), wordAfter(ip, "bitrate"));
    // slcan sets the bit rate alone: no sample point.
    const std::string samplePoint = wordAfter(ip, "sample-point");
    EXPECT_EQ(h.has_samplepoint(), !samplePoint.empty()) << ip;
    if (!samplePoint.empty()) {
        EXPECT_EQ(h.samplepoint(), static_cast<uint32_t>(std::stod(samplePoint) * 1000 + 0.5));
    }
    EXPECT_FALSE(h.has_databitrate());
    EXPECT_TRUE(h.has_ctrlmode());
    EXPECT_EQ(std::to_string(h.restartms()), wordAfter(ip, "restart-ms"));
    // slcan gives no error counters over netlink, and none were seen in an
    // error frame by a watch: absent.
    EXPECT_FALSE(h.has_txerrorcounter());
    ASSERT_TRUE(h.has_devicestats());
    EXPECT_EQ(h.devicestats().errorwarning(), statistic(ip, "re-started", "error-warn"));
    EXPECT_EQ(h.devicestats().errorpassive(), statistic(ip, "re-started", "error-pass"));
    EXPECT_EQ(h.devicestats().busoff(), statistic(ip, "re-started", "bus-off"));
    EXPECT_EQ(h.devicestats().restarts(), statistic(ip, "re-started", "re-started"));
    EXPECT_EQ(h.devicestats().arbitrationlost(), statistic(ip, "re-started", "arbit-lost"));
    EXPECT_EQ(h.devicestats().buserror(), statistic(ip, "re-started", "bus-errors"));
    ASSERT_TRUE(h.has_linkstats());
    EXPECT_EQ(h.linkstats().rxpackets(), statistic(ip, "RX:", "packets"));
    EXPECT_EQ(h.linkstats().rxbytes(), statistic(ip, "RX:", "bytes"));
    EXPECT_EQ(h.linkstats().rxerrors(), statistic(ip, "RX:", "errors"));
    EXPECT_EQ(h.linkstats().rxdropped(), statistic(ip, "RX:", "dropped"));
    EXPECT_EQ(h.linkstats().txpackets(), statistic(ip, "TX:", "packets"));
    EXPECT_EQ(h.linkstats().txbytes(), statistic(ip, "TX:", "bytes"));
    EXPECT_EQ(h.linkstats().txerrors(), statistic(ip, "TX:", "errors"));
    EXPECT_EQ(h.linkstats().txdropped(), statistic(ip, "TX:", "dropped"));
    EXPECT_TRUE(h.isup());
    EXPECT_TRUE(h.hascarrier());
    EXPECT_EQ(h.bridgedrops(), 0u);
    EXPECT_FALSE(h.has_busloadppm()) << "no watch counts the load";
}

// The load of a known pattern of frames: every bit of each frame at the
// interface's 500 kbit/s, summed over the reports that cover them.
TEST_F(OnSlcanHealth, BusLoadCountsEveryBitOfTheFrames) {
    Server server({"slcan0"}, 4);
    Client client(server.port);
    subscribe(client, "slcan0");
    ASSERT_EQ(callHealth(client, Request::HEALTH_START, client.prefix() | 4, "slcan0", 200)
                  .response()
                  .responsetype(),
              Response::SUCCESS);

    struct Pattern {
        const char* notation;
        uint32_t id;
        bool extended, remote;
        std::string data;
    };
    const std::vector<Pattern> pattern = {
        {"000#", 0, false, false, ""},
        {"7FF#FFFFFFFFFFFFFFFF", 0x7FF, false, false, std::string(8, '\xFF')},
        {"123#0011223344556677", 0x123, false, false,
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8)},
        {"1ABCDEF0#A5", 0x1ABCDEF0, true, false, "\xA5"},
        {"555#R", 0x555, false, true, ""},
        {"00000000#0000000000000000", 0, true, false, std::string(8, '\0')},
    };
    uint64_t expectedBits = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round)
        for (const auto& frame : pattern) {
            ASSERT_TRUE(controller.tell(std::string("deliver ") + frame.notation));
            expectedBits += classicFrameBits(frame.id, frame.extended, frame.remote, frame.data);
        }
    // A frame sent through the bridge counts too.
    client.sendMessage(makeCanTx(client.prefix() | 5, "slcan0", 0x0F0, "\x0F"));
    expectedBits += classicFrameBits(0x0F0, false, false, "\x0F");

    uint64_t bits = 0;
    double busSeconds = 0;
    int frames = 0;
    while (bits < expectedBits) {
        const auto m = nextOfType(client, Response::HEALTH);
        ASSERT_TRUE(m) << "reports ended at " << bits << " of " << expectedBits << " bits";
        const auto& h = m->response().bushealth();
        ASSERT_TRUE(h.has_busloadppm()) << m->DebugString();
        EXPECT_NEAR(h.loadintervalus(), 200'000, 100'000);
        bits += h.busbits();
        busSeconds += h.busloadppm() * 1e-6 * h.loadintervalus() * 1e-6;
        ++frames;
    }
    EXPECT_EQ(bits, expectedBits);
    const double exactSeconds = static_cast<double>(expectedBits) / 500'000;
    EXPECT_NEAR(busSeconds, exactSeconds, exactSeconds * 0.01);
    // Quiet now: the next report has no load.
    const auto idle = nextOfType(client, Response::HEALTH);
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->response().bushealth().busbits(), 0u);
    EXPECT_EQ(idle->response().bushealth().busloadppm(), 0u);
}

// vcan has no controller: no state, no bit rate, no load; its interface
// counters are there.
TEST_F(OnSlcanHealth, VcanHasNoBitRateAndNoLoad) {
    Server server({"vcan0"}, 4);
    Client client(server.port);
    subscribe(client, "vcan0");
    const auto got = callHealth(client, Request::HEALTH_GET, client.prefix() | 2, "vcan0");
    ASSERT_EQ(got.response().responsetype(), Response::HEALTH) << got.DebugString();
    const auto& h = got.response().bushealth();
    EXPECT_FALSE(h.has_state());
    EXPECT_FALSE(h.has_bitrate());
    EXPECT_FALSE(h.has_samplepoint());
    EXPECT_FALSE(h.has_devicestats());
    EXPECT_FALSE(h.has_txerrorcounter());
    EXPECT_TRUE(h.has_linkstats());
    ASSERT_EQ(callHealth(client, Request::HEALTH_START, client.prefix() | 3, "vcan0", 100)
                  .response()
                  .responsetype(),
              Response::SUCCESS);
    // Frames on the bus, which a bit rate would count.
    for (uint32_t i = 1; i <= 3; ++i)
        client.sendMessage(makeCanTx(client.prefix() | (0x10 + i), "vcan0", 0x123, "\x11\x22"));
    for (int i = 0; i < 3; ++i) {
        const auto m = nextOfType(client, Response::HEALTH);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->response().bushealth().has_busloadppm()) << m->DebugString();
        EXPECT_FALSE(m->response().bushealth().has_busbits());
    }
}

// Bad requests get ERR with the reason; the session goes on.
TEST_F(OnSlcanHealth, BadRequestsAreRefusedAndTheSessionGoesOn) {
    Server server({"slcan0", "vcan0"}, 4);
    Client client(server.port);
    subscribe(client, "slcan0");
    const struct {
        Request::RequestType type;
        const char* ifName;
        uint32_t interval;
        const char* error;
    } cases[] = {
        {Request::HEALTH_GET, "can9", 0, "Unknown interface"},
        {Request::HEALTH_START, "can9", 1000, "Unknown interface"},
        {Request::HEALTH_GET, "", 0, "No ifname provided"},
        {Request::HEALTH_GET, "vcan0", 0, "Not subscribed to this interface (NOTIFY_START first)"},
        {Request::HEALTH_START, "vcan0", 1000,
         "Not subscribed to this interface (NOTIFY_START first)"},
        {Request::HEALTH_START, "slcan0", 99, "Interval below 100 ms"},
        {Request::HEALTH_START, "slcan0", 1, "Interval below 100 ms"},
        {Request::HEALTH_START, "slcan0", 3'600'001, "Interval above 3600000 ms"},
    };
    uint32_t id = client.prefix() | 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ifName) + " " + std::to_string(c.interval));
        const auto m = callHealth(client, c.type, ++id, c.ifName, c.interval);
        EXPECT_EQ(m.response().responsetype(), Response::ERR) << m.DebugString();
        EXPECT_EQ(m.response().responseid(), id);
        EXPECT_EQ(m.response().description(), c.error);
    }
    EXPECT_EQ(client.call(Request::PING, ++id).response().responsetype(), Response::PONG);
    // A second HEALTH_START replaces the first; NOTIFY_END ends the watch.
    EXPECT_EQ(callHealth(client, Request::HEALTH_START, ++id, "slcan0", 0).response().description(),
              "");
    EXPECT_EQ(
        callHealth(client, Request::HEALTH_START, ++id, "slcan0", 100).response().description(),
        "Was already watching.");
    ASSERT_TRUE(nextOfType(client, Response::HEALTH));
    ASSERT_EQ(client.call(Request::NOTIFY_END, ++id, "slcan0").response().responsetype(),
              Response::SUCCESS);
    EXPECT_TRUE(noHealthReportFor(client, 500ms)) << "reports went on after NOTIFY_END";
}
