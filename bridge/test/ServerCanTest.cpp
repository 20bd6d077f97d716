// velkor-server on real vcan interfaces (run in the CAN test bed): frames
// received on the bus, transmissions and their confirmations, and interfaces
// going down and up, as several subscribed clients see them.

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

namespace {

// A raw CAN socket of the test itself, with CAN FD frames enabled.
using RawCan = support::RawCanSocket;

void ipLink(const std::string& ifName, const std::string& state) {
    const std::string command = "ip link set " + ifName + " " + state;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

uint32_t prefix(uint32_t sid) {
    return sid << 16;
}

void subscribe(Client& client, uint32_t sid, const std::string& ifName) {
    const auto answer = client.call(Request::NOTIFY_START, prefix(sid) | 1, ifName);
    ASSERT_EQ(answer.response().responsetype(), Response::SUCCESS);
}

// The next message that is not an interface event (a device that has just
// come up may still report it).
VelkorMessage nextOf(Client& client, Response::ResponseType type) {
    auto message = client.receive();
    if (!message) throw std::runtime_error("nothing received");
    EXPECT_EQ(message->response().responsetype(), type) << message->DebugString();
    return *message;
}

class OnVcan : public ::testing::Test {
  protected:
    void SetUp() override {
        // Interfaces up, as the test bed starts them, whatever a test left.
        ipLink("vcan0", "up");
        ipLink("vcan1", "up");
    }
};

}  // namespace

TEST_F(OnVcan, ReceivedFramesReachTheSubscribersOfTheirInterface) {
    Server server({"vcan0", "vcan1"}, 4);
    Client a(server.port), b(server.port), c(server.port);
    subscribe(a, 1, "vcan0");
    subscribe(b, 2, "vcan0");
    subscribe(c, 3, "vcan1");

    RawCan bus("vcan0");
    ASSERT_TRUE(bus.send(0x123, std::string("\x11\x22\x33", 3)));
    ASSERT_TRUE(bus.send(0x1ABCDEF0 | CAN_EFF_FLAG, ""));
    ASSERT_TRUE(bus.send(0x10 | CAN_RTR_FLAG, ""));
    ASSERT_TRUE(bus.send(0x7FF, std::string(12, '\x5a'), true, CANFD_BRS));

    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().ifname(), "vcan0");
        EXPECT_EQ(m.response().responseid(), 0u);
        EXPECT_EQ(m.response().canframe().canid(), 0x123u);
        EXPECT_EQ(m.response().canframe().data(), std::string("\x11\x22\x33", 3));
        EXPECT_FALSE(m.response().canframe().iscanfd());

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x1ABCDEF0u);
        EXPECT_TRUE(m.response().canframe().iseffframe());
        EXPECT_EQ(m.response().canframe().data(), "");

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x10u);
        EXPECT_TRUE(m.response().canframe().isrtrframe());

        m = nextOf(*client, Response::CAN_RX);
        EXPECT_EQ(m.response().canframe().canid(), 0x7FFu);
        EXPECT_TRUE(m.response().canframe().iscanfd());
        EXPECT_TRUE(m.response().canframe().iscanfdbrs());
        EXPECT_FALSE(m.response().canframe().iscanfdesi());
        EXPECT_EQ(m.response().canframe().data(), std::string(12, '\x5a'));
    }
    EXPECT_TRUE(c.quietFor(300ms));

    RawCan other("vcan1");
    ASSERT_TRUE(other.send(0x55, "x"));
    EXPECT_EQ(nextOf(c, Response::CAN_RX).response().ifname(), "vcan1");
    EXPECT_TRUE(a.quietFor(300ms));
    EXPECT_TRUE(b.quietFor(0ms));
}

TEST_F(OnVcan, TransmissionsAreAcknowledgedThenConfirmedToEverySubscriber) {
    Server server({"vcan0", "vcan1"}, 4);
    RawCan bus("vcan0");
    RawCan otherBus("vcan1");
    Client a(server.port), b(server.port), c(server.port), d(server.port);
    subscribe(a, 1, "vcan0");
    subscribe(b, 2, "vcan0");
    subscribe(c, 3, "vcan1");

    const uint32_t requestId = prefix(1) | 0x77;
    a.sendMessage(makeCanTx(requestId, "vcan0", 0x321, "\x01\x02", false, false));
    auto ack = nextOf(a, Response::ACK);
    EXPECT_EQ(ack.response().responseid(), requestId);
    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_TX);
        EXPECT_EQ(m.response().responseid(), requestId);
        EXPECT_EQ(m.response().ifname(), "vcan0");
        EXPECT_EQ(m.response().description(), "");
        EXPECT_EQ(m.response().canframe().canid(), 0x321u);
        EXPECT_EQ(m.response().canframe().data(), "\x01\x02");
    }
    auto received = bus.receive();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), CAN_MTU);
    canfd_frame onBus = RawCan::frameOf(*received);
    EXPECT_EQ(onBus.can_id, 0x321u);
    EXPECT_EQ(onBus.len, 2);

    // A CAN FD frame with an extended id.
    const uint32_t fdId = prefix(2) | 5;
    b.sendMessage(makeCanTx(fdId, "vcan0", 0x1234567, std::string(20, 'f'), true, true));
    EXPECT_EQ(nextOf(b, Response::ACK).response().responseid(), fdId);
    for (Client* client : {&a, &b}) {
        auto m = nextOf(*client, Response::CAN_TX);
        EXPECT_EQ(m.response().responseid(), fdId);
        EXPECT_TRUE(m.response().canframe().iscanfd());
        EXPECT_TRUE(m.response().canframe().iseffframe());
    }
    received = bus.receive();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), CANFD_MTU);
    onBus = RawCan::frameOf(*received);
    EXPECT_EQ(onBus.can_id, 0x1234567u | CAN_EFF_FLAG);
    EXPECT_EQ(onBus.len, 20);
    EXPECT_TRUE(c.quietFor(300ms));

    // A sender that is not subscribed gets only the acknowledgement.
    const uint32_t dId = prefix(4) | 9;
    d.sendMessage(makeCanTx(dId, "vcan1", 0x1, ""));
    EXPECT_EQ(nextOf(d, Response::ACK).response().responseid(), dId);
    EXPECT_EQ(nextOf(c, Response::CAN_TX).response().responseid(), dId);
    received = otherBus.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->size(), CAN_MTU);
    EXPECT_TRUE(d.quietFor(300ms));
    EXPECT_TRUE(a.quietFor(0ms));
}

TEST_F(OnVcan, InterfaceDownAndUpReachItsSubscribers) {
    Server server({"vcan0", "vcan1"}, 4);
    Client a(server.port), c(server.port);
    subscribe(a, 1, "vcan0");
    subscribe(c, 2, "vcan1");

    ipLink("vcan0", "down");
    auto down = nextOf(a, Response::CAN_IF_DISCONNECTED);
    EXPECT_EQ(down.response().ifname(), "vcan0");
    EXPECT_EQ(down.response().responseid(), 0u);
    EXPECT_FALSE(down.response().has_canframe());

    ipLink("vcan0", "up");
    // A successful reconnection reports the interface up twice.
    for (int i = 0; i < 2; ++i) {
        auto up = nextOf(a, Response::CAN_IF_CONNECTED);
        EXPECT_EQ(up.response().ifname(), "vcan0");
        EXPECT_EQ(up.response().description(), "");
    }
    EXPECT_TRUE(c.quietFor(300ms));

    // The subscription survived: frames arrive again.
    RawCan bus("vcan0");
    ASSERT_TRUE(bus.send(0x42, "z"));
    EXPECT_EQ(nextOf(a, Response::CAN_RX).response().canframe().canid(), 0x42u);
}
