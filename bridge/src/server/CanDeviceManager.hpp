#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CanDevice.hpp"
#include "CanEvent.hpp"

class TCPServer;

// Owns one CanDevice per interface name and routes events between the devices
// and the TCP server: device events go up to the server, transmit requests
// (FRAME_TX not yet sent) go down to the device of the named interface.
class CanDeviceManager {
  public:
    explicit CanDeviceManager(boost::asio::io_context& io_ctx);
    CanDeviceManager(const CanDeviceManager&) = delete;
    CanDeviceManager& operator=(const CanDeviceManager&) = delete;

    // Must be called before the first listen_on: a device's first connection
    // reports to the server from inside listen_on.
    void setServer(TCPServer* s);
    // Creates and starts the device for ifName; the result of its first
    // connection attempt, true if the name is already managed, false for a
    // name that does not fit an interface name (no device is made then).
    bool listen_on(const std::string& ifName);
    // Manages a device for ifName on an already open datagram socket instead
    // of a CAN interface (the device takes the descriptor; no connect event):
    // lets tests and the fuzz target drive the transmit path without
    // SocketCAN. False, with the descriptor closed, for a name already managed
    // or too long.
    bool adopt(const std::string& ifName, int fd);
    // Managed interface names in ascending byte-wise order, connected or not.
    std::vector<std::string> getIfList() const;
    // Device events go to the server (result true); a transmit request goes to
    // its device's sendFrame (true) or is refused for an unknown name (false).
    bool handleCanEvent(CanEvent& ce);

  private:
    TCPServer* server = nullptr;
    std::map<std::string, std::unique_ptr<CanDevice>> canDevices;
    boost::asio::io_context& io_ctx;
};
