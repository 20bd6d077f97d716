#include "CanDeviceManager.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "IsoTpSocket.hpp"
#include "VelkorLog.hpp"

CanDeviceManager::CanDeviceManager(boost::asio::io_context& context, TransmitOptions options)
    : rtnetlink(context), io_ctx(context), transmitOptions(options) {}

void CanDeviceManager::setObserver(CanEventObserver& o) {
    observer = &o;
}

std::unique_ptr<CanDevice> CanDeviceManager::makeDevice(const std::string& ifName) {
    auto& health = healthMonitors[ifName];
    health = std::make_unique<BusHealthMonitor>(ifName, io_ctx, rtnetlink);
    auto device = std::make_unique<CanDevice>(
        ifName, io_ctx,
        [this, monitor = health.get()](const CanEvent& event) {
            if (monitor->active()) monitor->onEvent(event);
            relayToObserver(event);
        },
        transmitOptions);
    health->attach(*device);
    device->setBatchReport([this](bool starting) {
        if (observer == nullptr) return;
        if (starting) {
            observer->onBatchStart();
        } else {
            observer->onBatchEnd();
        }
    });
    return device;
}

bool CanDeviceManager::listen_on(const std::string& ifName) {
    if (canDevices.contains(ifName)) {
        VELKOR_LOG(debug) << "Already listening on if: " << ifName;
        return true;
    }
    // A name that does not fit the kernel's interface request can never be
    // opened; refuse it rather than keep a device retrying it for ever.
    if (!CanDevice::isValidIfName(ifName)) {
        VELKOR_LOG(error) << "Interface name too long (at most " << CanDevice::maxIfNameLength
                          << " characters): " << ifName;
        return false;
    }

    CanDevice& started = *canDevices.emplace(ifName, makeDevice(ifName)).first->second;
    // Listed before its first attempt, whose connect event is reported at once.
    const bool connected = started.connect();
    // Also after a failed attempt: that read fails at once and starts the
    // device's own reconnection.
    started.run();
    return connected;
}

bool CanDeviceManager::adopt(const std::string& ifName, int fd) {
    if (canDevices.contains(ifName) || !CanDevice::isValidIfName(ifName)) {
        ::close(fd);
        return false;
    }
    auto device = makeDevice(ifName);
    device->adoptDescriptor(fd);
    device->run();
    canDevices.emplace(ifName, std::move(device));
    return true;
}

std::vector<std::string> CanDeviceManager::getIfList() const {
    std::vector<std::string> names;
    names.reserve(canDevices.size());
    for (const auto& entry : canDevices) names.push_back(entry.first);
    return names;
}

void CanDeviceManager::relayToObserver(const CanEvent& event) {
    VELKOR_LOG(debug) << "Passing CanEvent to server: " << event.toString();
    if (observer != nullptr) observer->onCanEvent(event);
}

bool CanDeviceManager::transmit(const std::string& ifName, const CanFrame& frame,
                                int32_t requestId) {
    VELKOR_LOG(debug) << "CDM: Handling CanEvent: "
                      << transmitRequestText(ifName, frame, requestId);
    const auto device = canDevices.find(ifName);
    if (device == canDevices.end()) {
        VELKOR_LOG(error) << "CDM: Unknown interface: " << ifName;
        return false;
    }
    VELKOR_LOG(trace) << "CDM: CALLING SENDFRAME";
    device->second->sendFrame(frame, requestId);
    return true;
}

CanClaim CanDeviceManager::claimReception(const std::string& ifName, const ReceptionNeeds& needs) {
    const auto device = canDevices.find(ifName);
    if (device == canDevices.end()) return {};
    return device->second->claimReception(needs);
}

PeriodicSender* CanDeviceManager::periodicSender(const std::string& ifName) {
    if (!canDevices.contains(ifName)) return nullptr;
    auto& sender = periodicSenders[ifName];
    if (!sender) sender = std::make_unique<PeriodicSender>(ifName, io_ctx);
    return sender.get();
}

int CanDeviceManager::startPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                                    const std::vector<CanFrame>& frames,
                                    const PeriodicTiming& timing) {
    PeriodicSender* sender = periodicSender(ifName);
    return sender != nullptr ? sender->start(name, frames, timing) : ENODEV;
}

int CanDeviceManager::modifyPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                                     const std::vector<CanFrame>& frames) {
    PeriodicSender* sender = periodicSender(ifName);
    return sender != nullptr ? sender->modify(name, frames) : ENODEV;
}

int CanDeviceManager::stopPeriodic(const std::string& ifName, const PeriodicTaskName& name) {
    PeriodicSender* sender = periodicSender(ifName);
    return sender != nullptr ? sender->stop(name) : ENODEV;
}

bool CanDeviceManager::runsPeriodic(const std::string& ifName, const PeriodicTaskName& name) const {
    const auto sender = periodicSenders.find(ifName);
    return sender != periodicSenders.end() && sender->second->runs(name);
}

std::size_t CanDeviceManager::periodicTasksOf(uint32_t owner) const {
    std::size_t count = 0;
    for (const auto& entry : periodicSenders) count += entry.second->countOf(owner);
    return count;
}

void CanDeviceManager::stopPeriodicTasksOf(uint32_t owner) {
    for (const auto& entry : periodicSenders) entry.second->stopAllOf(owner);
}

IsoTpOpened CanDeviceManager::openIsoTp(const std::string& ifName, const IsoTpSettings& settings,
                                        uint32_t channelId, IsoTpListener& listener) {
    if (!canDevices.contains(ifName)) return {nullptr, ENODEV, "interface"};
    return IsoTpSocket::open(io_ctx, ifName, settings, channelId, listener);
}

std::optional<BusHealthFigures> CanDeviceManager::readHealth(const std::string& ifName) {
    const auto monitor = healthMonitors.find(ifName);
    if (monitor == healthMonitors.end() || !canDevices.contains(ifName)) return std::nullopt;
    return monitor->second->read();
}

CanClaim CanDeviceManager::watchHealth(const std::string& ifName,
                                       std::chrono::milliseconds interval, HealthCallback report) {
    const auto monitor = healthMonitors.find(ifName);
    if (monitor == healthMonitors.end() || !canDevices.contains(ifName)) return {};
    if (!watchingLinks) {
        watchingLinks = true;
        rtnetlink.watch([this](const std::string& name, bool up) {
            for (auto& [monitored, health] : healthMonitors)
                if (name.empty() || name == monitored) health->onLinkChange(up);
        });
    }
    return monitor->second->watch(interval, std::move(report));
}
