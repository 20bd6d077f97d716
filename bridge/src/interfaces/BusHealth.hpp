#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// How an interface's bus is doing: what its driver reports over rtnetlink and
// what the bridge counted. A figure the driver does not report is empty.
struct BusHealthFigures {
    // struct can_device_stats.
    struct DeviceStats {
        uint32_t busError = 0, errorWarning = 0, errorPassive = 0, busOff = 0, arbitrationLost = 0,
                 restarts = 0;
    };
    // The interface's counters (struct rtnl_link_stats64).
    struct LinkStats {
        uint64_t rxPackets = 0, rxBytes = 0, rxErrors = 0, rxDropped = 0, rxOverErrors = 0,
                 rxMissedErrors = 0;
        uint64_t txPackets = 0, txBytes = 0, txErrors = 0, txDropped = 0, txFifoErrors = 0,
                 txCarrierErrors = 0;
    };
    // The load of one interval: the frames' time on the bus against the
    // interval's length.
    struct Load {
        uint32_t ppm = 0;
        uint64_t bits = 0;
        uint32_t intervalUs = 0;
    };

    std::optional<uint32_t> state;  // CAN_STATE_* of linux/can/netlink.h
    std::optional<uint32_t> txErrors, rxErrors;
    bool countersFromErrorFrame = false;
    std::optional<uint32_t> bitrate, samplePoint, dataBitrate, dataSamplePoint;
    std::optional<uint32_t> ctrlMode, restartMs;
    std::optional<DeviceStats> deviceStats;
    std::optional<LinkStats> linkStats;
    uint64_t bridgeDrops = 0;
    std::optional<Load> load;
    bool isUp = false, hasCarrier = false;
};

// What a watch of an interface's health reports: the figures every interval
// (stateChange false) and at once on each change of state (true).
using HealthCallback = std::function<void(const BusHealthFigures&, bool stateChange)>;
