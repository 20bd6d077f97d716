#include "RawCanSocket.hpp"

#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace support {

RawCanSocket::RawCanSocket(const std::string& ifName)
    : fd_(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "raw CAN socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex(ifName.c_str()));
    if (address.can_ifindex == 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "raw CAN socket on " + ifName);
    }
}

RawCanSocket::~RawCanSocket() {
    ::close(fd_);
}

bool RawCanSocket::write(const void* frame, std::size_t size) {
    return ::write(fd_, frame, size) == static_cast<ssize_t>(size);
}

bool RawCanSocket::send(canid_t id, std::string_view data, bool fd, std::uint8_t flags) {
    canfd_frame frame{};
    frame.can_id = id;
    frame.len = static_cast<std::uint8_t>(std::min(data.size(), sizeof frame.data));
    frame.flags = fd ? flags : 0;
    std::memcpy(frame.data, data.data(), frame.len);
    return write(&frame, fd ? CANFD_MTU : CAN_MTU);
}

std::optional<std::vector<std::uint8_t>> RawCanSocket::receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> bytes(CANFD_MTU + 8);
    const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

canfd_frame RawCanSocket::frameOf(const std::vector<std::uint8_t>& bytes) {
    canfd_frame frame{};
    std::memcpy(&frame, bytes.data(), std::min(bytes.size(), sizeof frame));
    return frame;
}

}  // namespace support
