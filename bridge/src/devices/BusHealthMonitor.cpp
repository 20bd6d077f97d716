#include "BusHealthMonitor.hpp"

#include <linux/can/error.h>
#include <linux/can/netlink.h>

#include <cmath>
#include <utility>
#include <variant>

#include "CanDevice.hpp"
#include "FrameBits.hpp"
#include "RtnetlinkLinks.hpp"

namespace {

// The error classes whose frames tell the controller's state.
constexpr uint32_t kStateClasses = CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;

// The state an error frame reports, if it reports one.
std::optional<uint32_t> stateOf(const CanFrame& frame) {
    if (frame.canID & CAN_ERR_BUSOFF) return CAN_STATE_BUS_OFF;
    if (frame.canID & CAN_ERR_RESTARTED) return CAN_STATE_ERROR_ACTIVE;
    if (!(frame.canID & CAN_ERR_CRTL) || frame.length < 2) return std::nullopt;
    const uint8_t controller = frame.data[1];
    if (controller & (CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE))
        return CAN_STATE_ERROR_PASSIVE;
    if (controller & (CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_RX_WARNING))
        return CAN_STATE_ERROR_WARNING;
    if (controller & CAN_ERR_CRTL_ACTIVE) return CAN_STATE_ERROR_ACTIVE;
    return std::nullopt;
}

}  // namespace

BusHealthMonitor::BusHealthMonitor(std::string name, boost::asio::io_context& io,
                                   RtnetlinkLinks& rtnetlink)
    : ifName(std::move(name)), context(io), links(rtnetlink) {}

std::optional<BusHealthFigures> BusHealthMonitor::readWithCounters() {
    auto figures = links.read(ifName);
    if (!figures) return figures;
    keepRates(*figures);
    if (device) figures->bridgeDrops = device->bridgeDrops();
    if (!figures->txErrors && frameTxErrors) {
        figures->txErrors = *frameTxErrors;
        figures->rxErrors = *frameRxErrors;
        figures->countersFromErrorFrame = true;
    }
    return figures;
}

std::optional<BusHealthFigures> BusHealthMonitor::read() {
    auto figures = readWithCounters();
    if (figures && countingWatchers > 0 && bitrate) figures->load = latestLoad;
    return figures;
}

void BusHealthMonitor::keepRates(const BusHealthFigures& figures) {
    bitrate = figures.bitrate;
    dataBitrate = figures.dataBitrate;
}

CanClaim BusHealthMonitor::watch(std::chrono::milliseconds interval, HealthCallback report) {
    if (watchers.empty()) {
        // The state as it is when watching begins: only changes from it are reported.
        if (auto figures = readWithCounters()) reportedState = figures->state;
        if (device) errorFrames = device->claimReception(ReceptionNeeds{false, kStateClasses});
    }
    const unsigned id = nextId++;
    auto watcher = std::make_unique<Watcher>(
        Watcher{id, interval, std::move(report), boost::asio::steady_timer(context), {}, 0, 0});
    if (interval.count() > 0) {
        ++countingWatchers;
        watcher->since = std::chrono::steady_clock::now();
        watcher->busSecondsAtStart = busSeconds;
        watcher->bitsAtStart = busBits;
        schedule(*watcher);
    }
    watchers.emplace(id, std::move(watcher));
    return CanClaim([this, id] { unwatch(id); });
}

void BusHealthMonitor::unwatch(unsigned id) {
    const auto found = watchers.find(id);
    if (found == watchers.end()) return;
    if (found->second->interval.count() > 0) --countingWatchers;
    found->second->timer.cancel();
    watchers.erase(found);
    if (countingWatchers == 0) latestLoad.reset();
    if (watchers.empty()) {
        errorFrames.reset();
        frameTxErrors.reset();
        frameRxErrors.reset();
    }
}

void BusHealthMonitor::schedule(Watcher& watcher) {
    // From the previous due time: the intervals do not drift.
    const auto due = watcher.timer.expiry() == boost::asio::steady_timer::time_point{}
                         ? watcher.since + watcher.interval
                         : watcher.timer.expiry() + watcher.interval;
    watcher.timer.expires_at(due);
    // By id: a watch that ended after its timer expired is gone when the
    // handler runs.
    watcher.timer.async_wait([this, id = watcher.id](const boost::system::error_code& ec) {
        const auto found = watchers.find(id);
        if (!ec && found != watchers.end()) onInterval(*found->second);
    });
}

void BusHealthMonitor::onInterval(Watcher& watcher) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - watcher.since).count();
    auto figures = readWithCounters();
    if (figures && figures->bitrate && seconds > 0) {
        BusHealthFigures::Load load;
        load.bits = busBits - watcher.bitsAtStart;
        load.intervalUs = static_cast<uint32_t>(std::llround(seconds * 1e6));
        load.ppm = static_cast<uint32_t>(
            std::llround((busSeconds - watcher.busSecondsAtStart) / seconds * 1e6));
        figures->load = load;
        latestLoad = load;
    }
    watcher.since = now;
    watcher.busSecondsAtStart = busSeconds;
    watcher.bitsAtStart = busBits;
    schedule(watcher);
    // Last, and through a copy: the report may end this watch.
    const HealthCallback report = watcher.report;
    if (figures) report(*figures, false);
}

void BusHealthMonitor::onEvent(const CanEvent& event) {
    if (const auto* received = std::get_if<FrameReceived>(&event.what)) {
        if (received->frame.isERRFrame) {
            onErrorFrame(received->frame);
        } else if (countingWatchers > 0) {
            countFrame(received->frame);
        }
    } else if (const auto* sent = std::get_if<TransmitConfirmed>(&event.what)) {
        if (sent->err == 0 && countingWatchers > 0) countFrame(sent->frame);
    } else if (std::holds_alternative<InterfaceConnected>(event.what)) {
        // The kernel's link message may have been lost: the device knows too.
        onLinkChange(true);
    }
}

void BusHealthMonitor::countFrame(const CanFrame& frame) {
    if (!bitrate) return;
    const FrameBits bits = frameBitsOf(frame);
    const uint32_t dataRate = dataBitrate.value_or(*bitrate);
    busSeconds += static_cast<double>(bits.arbitrationPhase) / *bitrate +
                  static_cast<double>(bits.dataPhase) / dataRate;
    busBits += bits.total();
}

void BusHealthMonitor::onErrorFrame(const CanFrame& frame) {
    if (frame.canID & CAN_ERR_CNT && frame.length >= 8) {
        frameTxErrors = frame.data[6];
        frameRxErrors = frame.data[7];
    }
    const auto state = stateOf(frame);
    if (!state || state == reportedState) return;
    auto figures = readWithCounters();
    if (!figures) figures.emplace();
    // The counters of this change are the ones its frame carried.
    if (frame.canID & CAN_ERR_CNT && frame.length >= 8 && figures->countersFromErrorFrame) {
        figures->txErrors = frame.data[6];
        figures->rxErrors = frame.data[7];
    }
    reportState(*state, std::move(*figures));
}

// Down and up come without an error frame: the kernel's link messages tell
// them (a message that says down is a stop, whatever the interface does by
// the time it is read). Only changes to and from stopped are taken from
// them, the others from the error frames, which keep their order.
void BusHealthMonitor::onLinkChange(bool up) {
    if (watchers.empty()) return;
    auto figures = readWithCounters();
    if (!figures || !figures->state) return;
    if (!up) {
        figures->state = CAN_STATE_STOPPED;
    } else if (reportedState != CAN_STATE_STOPPED) {
        return;
    }
    if (figures->state == reportedState) return;
    // A controller started afresh: the counters of earlier error frames are gone.
    frameTxErrors.reset();
    frameRxErrors.reset();
    if (figures->countersFromErrorFrame) {
        figures->txErrors.reset();
        figures->rxErrors.reset();
        figures->countersFromErrorFrame = false;
    }
    reportState(*figures->state, std::move(*figures));
}

void BusHealthMonitor::reportState(uint32_t state, BusHealthFigures figures) {
    reportedState = state;
    figures.state = state;
    figures.load.reset();
    // A report may end watches, this one or others: go by id.
    std::vector<unsigned> ids;
    for (const auto& entry : watchers) ids.push_back(entry.first);
    for (const unsigned id : ids) {
        const auto found = watchers.find(id);
        if (found == watchers.end()) continue;
        const HealthCallback report = found->second->report;
        report(figures, true);
    }
}
