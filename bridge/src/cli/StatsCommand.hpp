#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VelkorMessage.pb.h"

// velkor-cli's `stats`: the bus health of interfaces, once or every interval,
// laid out as `ip -details -statistics link show` lays out the same figures,
// and the one-line form of a state change that `dump` shows.
namespace velkor {

// What the command needs of the connection: send a request, receive the
// next message (nothing: closed or timed out), a request id of the session.
struct StatsConnection {
    std::function<bool(const VelkorMessage&)> send;
    std::function<std::optional<VelkorMessage>(bool wait)> receive;
    std::function<uint32_t()> nextRequestId;
};

// The figures of one interface in ip's layout, several lines.
std::string formatHealth(const std::string& ifName, const VelkorMessage_BusHealth& health);
// "slcan0  state ERROR-PASSIVE (berr-counter tx 96 rx 130)".
std::string formatStateChange(const std::string& ifName, const VelkorMessage_BusHealth& health);

// Prints the figures of each interface once (intervalMs empty) or every
// intervalMs until the connection ends. Returns velkor-cli's exit code:
// 0, 3 (connection) or 4 (refused).
int runStats(StatsConnection connection, const std::vector<std::string>& interfaces,
             std::optional<uint32_t> intervalMs);

}  // namespace velkor
