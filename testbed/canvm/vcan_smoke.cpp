// Checks that the CAN test bed gives its commands what the CAN tests rely on:
// vcan0 up, raw CAN sockets with CAN FD, frames echoed to other sockets, and
// interfaces that a test can set down, up, create and delete with `ip link`.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RawCanSocket.hpp"

namespace {

constexpr const char* kInterface = "vcan0";

// A raw CAN socket on the interface whose reads give up after five seconds.
class RawSocket : public support::RawCanSocket {
  public:
    explicit RawSocket(const char* interface) : RawCanSocket(interface) {
        const timeval timeout{5, 0};
        ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
};

bool ipLink(const std::string& arguments) {
    const std::string command = "ip link " + arguments;
    return std::system(command.c_str()) == 0;
}

// Leaves the interface up whatever the test did to it.
struct SetUpAgain {
    ~SetUpAgain() { ipLink(std::string("set ") + kInterface + " up"); }
};

canfd_frame fdFrame() {
    canfd_frame frame{};
    frame.can_id = 0x1abcdef | CAN_EFF_FLAG;
    frame.len = 64;
    frame.flags = CANFD_BRS;
    for (int i = 0; i < 64; ++i) {
        frame.data[i] = static_cast<__u8>(0xa0 + i);
    }
    return frame;
}

TEST(VcanSmoke, ClassicAndFdFramesReachAnotherSocket) {
    RawSocket writer(kInterface);
    RawSocket reader(kInterface);

    can_frame classic{};
    classic.can_id = 0x123;
    classic.len = 8;
    std::memcpy(classic.data, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ASSERT_EQ(::write(writer.fd(), &classic, CAN_MTU), static_cast<ssize_t>(CAN_MTU))
        << std::strerror(errno);
    const canfd_frame fd = fdFrame();
    ASSERT_EQ(::write(writer.fd(), &fd, CANFD_MTU), static_cast<ssize_t>(CANFD_MTU))
        << std::strerror(errno);

    canfd_frame received{};
    ASSERT_EQ(::read(reader.fd(), &received, sizeof received), static_cast<ssize_t>(CAN_MTU))
        << std::strerror(errno);
    EXPECT_EQ(received.can_id, 0x123u);
    EXPECT_EQ(received.len, 8);
    EXPECT_EQ(std::memcmp(received.data, classic.data, 8), 0);

    received = {};
    ASSERT_EQ(::read(reader.fd(), &received, sizeof received), static_cast<ssize_t>(CANFD_MTU))
        << std::strerror(errno);
    EXPECT_EQ(received.can_id, fd.can_id);
    EXPECT_EQ(received.len, 64);
    EXPECT_TRUE(received.flags & CANFD_BRS);
    EXPECT_EQ(std::memcmp(received.data, fd.data, 64), 0);
}

TEST(VcanSmoke, InterfaceDownAndUpIsObserved) {
    SetUpAgain guard;
    RawSocket writer(kInterface);
    RawSocket reader(kInterface);
    can_frame frame{};
    frame.can_id = 0x42;
    frame.len = 1;

    ASSERT_TRUE(ipLink(std::string("set ") + kInterface + " down"));
    errno = 0;
    EXPECT_EQ(::write(writer.fd(), &frame, CAN_MTU), -1);
    EXPECT_EQ(errno, ENETDOWN);

    // Sockets bound to the interface are told: their next read fails once.
    can_frame received{};
    EXPECT_EQ(::read(reader.fd(), &received, sizeof received), -1);
    EXPECT_EQ(errno, ENETDOWN);

    ASSERT_TRUE(ipLink(std::string("set ") + kInterface + " up"));
    ASSERT_EQ(::write(writer.fd(), &frame, CAN_MTU), static_cast<ssize_t>(CAN_MTU))
        << std::strerror(errno);
    ASSERT_EQ(::read(reader.fd(), &received, sizeof received), static_cast<ssize_t>(CAN_MTU))
        << std::strerror(errno);
    EXPECT_EQ(received.can_id, 0x42u);
}

TEST(VcanSmoke, InterfacesCanBeCreatedAndDeleted) {
    const char* name = "vcan_smoke7";
    ipLink(std::string("del ") + name + " 2>/dev/null");
    ASSERT_TRUE(ipLink(std::string("add dev ") + name + " type vcan"));
    EXPECT_NE(::if_nametoindex(name), 0u);
    ASSERT_TRUE(ipLink(std::string("del ") + name));
    EXPECT_EQ(::if_nametoindex(name), 0u);
}

}  // namespace
