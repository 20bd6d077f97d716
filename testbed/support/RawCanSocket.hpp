// A raw CAN socket of the test's own on an interface, with CAN FD frames
// enabled: the peer on the bus that tells what the program under test sent
// and sends what it should receive. Needs SocketCAN (the CAN test bed).
#pragma once

#include <linux/can.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class RawCanSocket {
  public:
    // Throws std::system_error when the socket cannot be made or bound.
    explicit RawCanSocket(const std::string& ifName);
    ~RawCanSocket();
    RawCanSocket(const RawCanSocket&) = delete;
    RawCanSocket& operator=(const RawCanSocket&) = delete;

    int fd() const { return fd_; }

    // Writes one structure (CAN_MTU or CANFD_MTU bytes); false unless all went.
    bool write(const void* frame, std::size_t size);
    // Writes a classic frame, or with `fd` a CAN FD frame with `flags`.
    bool send(canid_t id, std::string_view data, bool fd = false, std::uint8_t flags = 0);
    // One structure as read from the socket (its size tells classic from
    // FD), or nothing within the timeout or on a read error.
    std::optional<std::vector<std::uint8_t>> receive(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The frame in what receive() returned (a classic one fits the FD layout).
    static canfd_frame frameOf(const std::vector<std::uint8_t>& bytes);

  private:
    int fd_ = -1;
};

}  // namespace support
