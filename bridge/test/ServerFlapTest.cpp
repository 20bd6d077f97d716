// velkor-server while an interface flaps (run in the CAN test bed): taken
// down and brought up again a hundred times with four clients subscribed,
// every client sees every interface event in order, frames flow afterwards,
// and the server is left with no more descriptors than before and idle.

#include <gtest/gtest.h>
#include <linux/can.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ProcessProbe.hpp"
#include "RawCanSocket.hpp"
#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

namespace {

void ipLink(const std::string& state) {
    const std::string command = "ip link set vcan0 " + state;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Writes one classic frame on vcan0 from a raw socket of the test's own.
void sendOnBus(canid_t id) {
    support::RawCanSocket bus("vcan0");
    EXPECT_TRUE(bus.send(id, std::string(1, static_cast<char>(id))));
}

Response::ResponseType nextType(Client& client) {
    auto message = client.receive();
    return message ? message->response().responsetype() : Response::ERR;
}

}  // namespace

TEST(InterfaceFlaps, EveryClientSeesEveryEventInOrderAndNothingLeaks) {
    ipLink("up");
    Server server({"vcan0"}, 4);
    const pid_t pid = server.process.pid();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(server.port));
        const uint32_t sid = clients.back()->sid();
        const auto answer = clients.back()->call(Request::NOTIFY_START, sid << 16 | 1, "vcan0");
        ASSERT_EQ(answer.response().responsetype(), Response::SUCCESS);
    }
    const int descriptorsBefore = probe::openDescriptors(pid);

    constexpr int kFlaps = 100;
    for (int flap = 0; flap < kFlaps; ++flap) {
        ipLink("down");
        ipLink("up");
        // Down: one disconnect. Up again at the next attempt: the device
        // reports its reconnection twice.
        for (auto& client : clients) {
            ASSERT_EQ(nextType(*client), Response::CAN_IF_DISCONNECTED) << "flap " << flap;
            ASSERT_EQ(nextType(*client), Response::CAN_IF_CONNECTED) << "flap " << flap;
            ASSERT_EQ(nextType(*client), Response::CAN_IF_CONNECTED) << "flap " << flap;
        }
    }

    for (canid_t id = 1; id <= 10; ++id) sendOnBus(id);
    for (auto& client : clients) {
        for (canid_t id = 1; id <= 10; ++id) {
            auto message = client->receive();
            ASSERT_TRUE(message);
            EXPECT_EQ(message->response().responsetype(), Response::CAN_RX);
            EXPECT_EQ(message->response().canframe().canid(), id);
        }
        EXPECT_TRUE(client->quietFor(300ms));
    }

    // Reconnection leaves no socket and no timer behind: as many descriptors
    // as before, and nothing runs once the interface is steady.
    EXPECT_EQ(probe::openDescriptors(pid), descriptorsBefore);
    EXPECT_LT(probe::cpuShare(pid, 2000ms), 0.05);
    EXPECT_TRUE(server.process.running());
}
