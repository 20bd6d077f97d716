#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BusHealth.hpp"
#include "CanClaim.hpp"
#include "CanEvent.hpp"

class CanDevice;
class RtnetlinkLinks;

// The health of one interface for those who watch it: the driver's figures
// on request, every watcher's interval, and each change of the controller's
// state at once. While anyone watches, the interface delivers the
// controller's error frames (state changes, bus-off, restarts), from which
// the state changes are taken in the order the controller reported them;
// the kernel's link messages add the changes that come without an error
// frame (down: stopped, up: error-active). Frames are counted for the load
// only while a watcher has an interval and the interface a bit rate.
class BusHealthMonitor {
  public:
    BusHealthMonitor(std::string ifName, boost::asio::io_context& context, RtnetlinkLinks& links);
    BusHealthMonitor(const BusHealthMonitor&) = delete;
    BusHealthMonitor& operator=(const BusHealthMonitor&) = delete;

    // The device whose error frames and drops the monitor uses.
    void attach(CanDevice& canDevice) { device = &canDevice; }

    // The figures now (with the load of the latest interval while a watcher counts).
    std::optional<BusHealthFigures> read();
    // report gets the figures every interval (0: never) and each state
    // change, until the returned claim goes.
    CanClaim watch(std::chrono::milliseconds interval, HealthCallback report);

    // Whether the device's events must come here (someone watches).
    bool active() const { return !watchers.empty(); }
    void onEvent(const CanEvent& event);
    // The kernel sent a link message about the interface, which said it is
    // up or not.
    void onLinkChange(bool up);

  private:
    struct Watcher {
        unsigned id;
        std::chrono::milliseconds interval;
        HealthCallback report;
        boost::asio::steady_timer timer;
        std::chrono::steady_clock::time_point since;
        double busSecondsAtStart = 0;
        uint64_t bitsAtStart = 0;
    };

    void unwatch(unsigned id);
    void schedule(Watcher& watcher);
    void onInterval(Watcher& watcher);
    void countFrame(const CanFrame& frame);
    void onErrorFrame(const CanFrame& frame);
    void reportState(uint32_t state, BusHealthFigures figures);
    void keepRates(const BusHealthFigures& figures);
    std::optional<BusHealthFigures> readWithCounters();

    std::string ifName;
    boost::asio::io_context& context;
    RtnetlinkLinks& links;
    CanDevice* device = nullptr;
    std::map<unsigned, std::unique_ptr<Watcher>> watchers;
    unsigned nextId = 1;
    unsigned countingWatchers = 0;
    CanClaim errorFrames;
    // The state last reported to the watchers, and the error counters of the
    // latest error frame that carried them.
    std::optional<uint32_t> reportedState;
    std::optional<uint8_t> frameTxErrors, frameRxErrors;
    // The interface's bit rates as last read; the frames' time on the bus
    // and their bits since watching began.
    std::optional<uint32_t> bitrate, dataBitrate;
    double busSeconds = 0;
    uint64_t busBits = 0;
    std::optional<BusHealthFigures::Load> latestLoad;
};
