#include "CanDeviceManager.hpp"

#include <unistd.h>

#include <utility>

#include "TCPServer.hpp"
#include "VelkorLog.hpp"

CanDeviceManager::CanDeviceManager(boost::asio::io_context& context) : io_ctx(context) {}

void CanDeviceManager::setServer(TCPServer* s) {
    server = s;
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

    auto device = std::make_unique<CanDevice>(ifName, io_ctx,
                                              [this](CanEvent& ce) { return handleCanEvent(ce); });
    CanDevice& started = *device;
    // Listed before its first attempt, whose connect event is delivered at once.
    canDevices.emplace(ifName, std::move(device));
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
    auto device = std::make_unique<CanDevice>(ifName, io_ctx,
                                              [this](CanEvent& ce) { return handleCanEvent(ce); });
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

bool CanDeviceManager::handleCanEvent(CanEvent& ce) {
    if (ce.eventType != FRAME_TX || ce.sent) {
        VELKOR_LOG(debug) << "Passing CanEvent to server: " << ce.toString();
        if (server != nullptr) server->handleCanEvent(ce);
        return true;
    }

    VELKOR_LOG(debug) << "CDM: Handling CanEvent: " << ce.toString();
    const auto device = canDevices.find(ce.ifName);
    if (device == canDevices.end()) {
        VELKOR_LOG(error) << "CDM: Unknown interface: " << ce.ifName;
        return false;
    }
    VELKOR_LOG(trace) << "CDM: CALLING SENDFRAME";
    device->second->sendFrame(*ce.canFrame, ce.id);
    return true;
}
