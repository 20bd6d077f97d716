#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BusHealth.hpp"

struct nl_sock;
struct nl_msg;

// The board's interfaces as rtnetlink reports them, through libnl-route:
// one request for the figures of an interface, and the kernel's link
// messages as they come. Both sockets are non-blocking and opened at first
// use; the kernel answers a link request while it takes it, so a read costs
// one round trip and never waits on the bus.
class RtnetlinkLinks {
  public:
    explicit RtnetlinkLinks(boost::asio::io_context& io) : context(io) {}
    RtnetlinkLinks(const RtnetlinkLinks&) = delete;
    RtnetlinkLinks& operator=(const RtnetlinkLinks&) = delete;
    ~RtnetlinkLinks();

    // What the kernel reports of ifName now (bridgeDrops and load left
    // empty); nothing when there is no such interface or the read failed.
    std::optional<BusHealthFigures> read(const std::string& ifName);

    // From now on calls onChange with the name of each interface the kernel
    // sends a link message about and whether the message says it is up (an
    // empty name: messages were lost, any interface may have changed).
    void watch(std::function<void(const std::string&, bool up)> onChange);

  private:
    static int onReply(nl_msg* msg, void* self);
    static int onNotification(nl_msg* msg, void* self);
    void awaitNotifications();

    boost::asio::io_context& context;
    nl_sock* requests = nullptr;
    nl_sock* notifications = nullptr;
    std::unique_ptr<boost::asio::posix::stream_descriptor> notificationStream;
    std::function<void(const std::string&, bool)> changed;
    // The reply being read: the name asked for and what it said.
    const std::string* asked = nullptr;
    std::optional<BusHealthFigures> answer;
};
