#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BusHealthMonitor.hpp"
#include "CanDevice.hpp"
#include "CanEvent.hpp"
#include "CanEventObserver.hpp"
#include "CanInterfaces.hpp"
#include "PeriodicSender.hpp"
#include "RtnetlinkLinks.hpp"

// Owns one CanDevice per interface name. Transmissions come down through
// transmit() to the device of the named interface; whatever the devices
// report goes up to the one observer set with setObserver.
class CanDeviceManager final : public CanInterfaces {
  public:
    // Every device made here confirms and queues its transmissions as
    // transmitOptions say (the default: confirmed once written).
    explicit CanDeviceManager(boost::asio::io_context& io_ctx,
                              TransmitOptions transmitOptions = {});
    CanDeviceManager(const CanDeviceManager&) = delete;
    CanDeviceManager& operator=(const CanDeviceManager&) = delete;

    // Must be called before the first listen_on: a device's first connection
    // is reported from inside listen_on. Events before it reach nobody.
    void setObserver(CanEventObserver& observer);
    // Creates and starts the device for ifName; the result of its first
    // connection attempt, true if the name is already managed, false for a
    // name that does not fit an interface name (no device is made then).
    // Named as the program's entry has always called it: it listens on a CAN
    // interface, which it opens here; no network port is involved.
    bool listen_on(const std::string& ifName);
    // Manages a device for ifName on an already open datagram socket instead
    // of a CAN interface (the device takes the descriptor; no connect event):
    // lets tests and the fuzz target drive the transmit path without
    // SocketCAN. False, with the descriptor closed, for a name already managed
    // or too long.
    bool adopt(const std::string& ifName, int fd);

    std::vector<std::string> getIfList() const override;
    bool transmit(const std::string& ifName, const CanFrame& frame, int32_t requestId) override;
    CanClaim claimReception(const std::string& ifName, const ReceptionNeeds& needs) override;
    int startPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                      const std::vector<CanFrame>& frames, const PeriodicTiming& timing) override;
    int modifyPeriodic(const std::string& ifName, const PeriodicTaskName& name,
                       const std::vector<CanFrame>& frames) override;
    int stopPeriodic(const std::string& ifName, const PeriodicTaskName& name) override;
    bool runsPeriodic(const std::string& ifName, const PeriodicTaskName& name) const override;
    std::size_t periodicTasksOf(uint32_t owner) const override;
    void stopPeriodicTasksOf(uint32_t owner) override;
    IsoTpOpened openIsoTp(const std::string& ifName, const IsoTpSettings& settings,
                          uint32_t channelId, IsoTpListener& listener) override;
    std::optional<BusHealthFigures> readHealth(const std::string& ifName) override;
    CanClaim watchHealth(const std::string& ifName, std::chrono::milliseconds interval,
                         HealthCallback report) override;

  private:
    std::unique_ptr<CanDevice> makeDevice(const std::string& ifName);
    void relayToObserver(const CanEvent& event);
    // The periodic sender of a managed interface (made with its first task);
    // null for a name that is not managed.
    PeriodicSender* periodicSender(const std::string& ifName);

    CanEventObserver* observer = nullptr;
    std::map<std::string, std::unique_ptr<CanDevice>> canDevices;
    std::map<std::string, std::unique_ptr<PeriodicSender>> periodicSenders;
    // The health of each device, made with it; they go before the devices,
    // whose error frames they claim.
    RtnetlinkLinks rtnetlink;
    bool watchingLinks = false;
    std::map<std::string, std::unique_ptr<BusHealthMonitor>> healthMonitors;
    boost::asio::io_context& io_ctx;
    TransmitOptions transmitOptions;
};
