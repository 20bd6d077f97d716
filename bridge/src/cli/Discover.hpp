#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A bridge that announces itself on the local network (DNS-SD, _velkor._tcp).
struct DiscoveredBridge {
    std::string name;
    std::string address;
    uint16_t port = 0;
    std::string version;
    std::vector<std::string> interfaces;
    std::vector<std::string> features;

    auto operator<=>(const DiscoveredBridge&) const = default;
};

// The bridges avahi-daemon finds within `timeout` (sooner once it has
// answered from what it knows and every one found is resolved), sorted,
// one for each name and address. Empty when no daemon answers, with why in
// `error`.
std::optional<std::vector<DiscoveredBridge>> discoverBridges(std::chrono::milliseconds timeout,
                                                             std::string& error);
