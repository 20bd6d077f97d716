#include "RtnetlinkLinks.hpp"

#include <linux/can/netlink.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/link/can.h>
#include <netlink/socket.h>

#include <cstring>

#include "VelkorLog.hpp"

namespace {

nl_sock* openRouteSocket() {
    nl_sock* socket = nl_socket_alloc();
    if (socket == nullptr) return nullptr;
    if (nl_connect(socket, NETLINK_ROUTE) < 0 || nl_socket_set_nonblocking(socket) < 0) {
        nl_socket_free(socket);
        return nullptr;
    }
    return socket;
}

// A figure that libnl has for the link, or nothing.
std::optional<uint32_t> figureOf(rtnl_link* link, int (*get)(rtnl_link*, uint32_t*)) {
    uint32_t value = 0;
    if (get(link, &value) != 0) return std::nullopt;
    return value;
}

void readCanFigures(rtnl_link* link, BusHealthFigures& figures) {
    if (!rtnl_link_is_can(link)) return;
    figures.state = figureOf(link, rtnl_link_can_state);
    can_berr_counter counters{};
    if (rtnl_link_can_berr(link, &counters) == 0) {
        figures.txErrors = counters.txerr;
        figures.rxErrors = counters.rxerr;
    }
    can_bittiming timing{};
    if (rtnl_link_can_get_bittiming(link, &timing) == 0 && timing.bitrate != 0) {
        figures.bitrate = timing.bitrate;
        // A driver that takes the bit rate alone (slcan) has no sample point.
        if (timing.sample_point != 0) figures.samplePoint = timing.sample_point;
    }
    can_bittiming dataTiming{};
    if (rtnl_link_can_get_data_bittiming(link, &dataTiming) == 0 && dataTiming.bitrate != 0) {
        figures.dataBitrate = dataTiming.bitrate;
        if (dataTiming.sample_point != 0) figures.dataSamplePoint = dataTiming.sample_point;
    }
    figures.ctrlMode = figureOf(link, rtnl_link_can_get_ctrlmode);
    figures.restartMs = figureOf(link, rtnl_link_can_get_restart_ms);
}

void readLinkStats(rtnl_link* link, BusHealthFigures& figures) {
    figures.linkStats = BusHealthFigures::LinkStats{};
    BusHealthFigures::LinkStats& s = *figures.linkStats;
    s.rxPackets = rtnl_link_get_stat(link, RTNL_LINK_RX_PACKETS);
    s.rxBytes = rtnl_link_get_stat(link, RTNL_LINK_RX_BYTES);
    s.rxErrors = rtnl_link_get_stat(link, RTNL_LINK_RX_ERRORS);
    s.rxDropped = rtnl_link_get_stat(link, RTNL_LINK_RX_DROPPED);
    s.rxOverErrors = rtnl_link_get_stat(link, RTNL_LINK_RX_OVER_ERR);
    s.rxMissedErrors = rtnl_link_get_stat(link, RTNL_LINK_RX_MISSED_ERR);
    s.txPackets = rtnl_link_get_stat(link, RTNL_LINK_TX_PACKETS);
    s.txBytes = rtnl_link_get_stat(link, RTNL_LINK_TX_BYTES);
    s.txErrors = rtnl_link_get_stat(link, RTNL_LINK_TX_ERRORS);
    s.txDropped = rtnl_link_get_stat(link, RTNL_LINK_TX_DROPPED);
    s.txFifoErrors = rtnl_link_get_stat(link, RTNL_LINK_TX_FIFO_ERR);
    s.txCarrierErrors = rtnl_link_get_stat(link, RTNL_LINK_TX_CARRIER_ERR);
}

// The CAN device statistics travel as the link's extended statistics, which
// libnl's CAN module does not keep: taken from the message with libnl's
// attribute parser.
void readDeviceStats(nl_msg* msg, BusHealthFigures& figures) {
    nlattr* info = nlmsg_find_attr(nlmsg_hdr(msg), sizeof(ifinfomsg), IFLA_LINKINFO);
    if (info == nullptr) return;
    nlattr* parts[IFLA_INFO_MAX + 1];
    if (nla_parse_nested(parts, IFLA_INFO_MAX, info, nullptr) < 0) return;
    nlattr* xstats = parts[IFLA_INFO_XSTATS];
    if (xstats == nullptr || nla_len(xstats) < static_cast<int>(sizeof(can_device_stats))) return;
    can_device_stats stats{};
    std::memcpy(&stats, nla_data(xstats), sizeof stats);
    figures.deviceStats =
        BusHealthFigures::DeviceStats{stats.bus_error, stats.error_warning,    stats.error_passive,
                                      stats.bus_off,   stats.arbitration_lost, stats.restarts};
}

}  // namespace

RtnetlinkLinks::~RtnetlinkLinks() {
    if (notificationStream) notificationStream->release();
    if (notifications) nl_socket_free(notifications);
    if (requests) nl_socket_free(requests);
}

int RtnetlinkLinks::onReply(nl_msg* msg, void* self) {
    auto& links = *static_cast<RtnetlinkLinks*>(self);
    nl_msg_parse(
        msg,
        [](nl_object* object, void* arg) {
            auto& reader = *static_cast<RtnetlinkLinks*>(arg);
            auto* link = reinterpret_cast<rtnl_link*>(object);
            const char* name = rtnl_link_get_name(link);
            if (name == nullptr || reader.asked == nullptr || *reader.asked != name) return;
            BusHealthFigures& figures = reader.answer.emplace();
            const unsigned flags = rtnl_link_get_flags(link);
            figures.isUp = (flags & IFF_UP) != 0;
            figures.hasCarrier = (flags & IFF_LOWER_UP) != 0;
            readCanFigures(link, figures);
            readLinkStats(link, figures);
        },
        self);
    if (links.answer && !links.answer->deviceStats) readDeviceStats(msg, *links.answer);
    return NL_OK;
}

std::optional<BusHealthFigures> RtnetlinkLinks::read(const std::string& ifName) {
    if (requests == nullptr) {
        requests = openRouteSocket();
        if (requests == nullptr) {
            VELKOR_LOG(error) << "Cannot open a route netlink socket";
            return std::nullopt;
        }
        nl_socket_disable_auto_ack(requests);
        nl_socket_modify_cb(requests, NL_CB_VALID, NL_CB_CUSTOM, &RtnetlinkLinks::onReply, this);
    }
    nl_msg* request = nullptr;
    if (rtnl_link_build_get_request(0, ifName.c_str(), &request) < 0) return std::nullopt;
    const int sent = nl_send_auto(requests, request);
    nlmsg_free(request);
    if (sent < 0) return std::nullopt;
    asked = &ifName;
    answer.reset();
    // The reply (or the kernel's error) is queued before the send returns;
    // a socket left with nothing to read answers at once.
    const int received = nl_recvmsgs_default(requests);
    asked = nullptr;
    if (received < 0 && received != -NLE_AGAIN) {
        VELKOR_LOG(debug) << "Link request for " << ifName << ": " << nl_geterror(received);
        // Whatever is left of a failed exchange must not answer the next one.
        while (nl_recvmsgs_default(requests) >= 0) {
        }
    }
    return std::move(answer);
}

int RtnetlinkLinks::onNotification(nl_msg* msg, void* self) {
    auto& links = *static_cast<RtnetlinkLinks*>(self);
    nlmsghdr* header = nlmsg_hdr(msg);
    nlattr* name = nlmsg_find_attr(header, sizeof(ifinfomsg), IFLA_IFNAME);
    if (name == nullptr || !links.changed) return NL_OK;
    const auto* link = static_cast<const ifinfomsg*>(nlmsg_data(header));
    // As the message tells it: by the time it is read the interface may have
    // gone down and up again.
    const bool up = header->nlmsg_type == RTM_NEWLINK && (link->ifi_flags & IFF_UP) != 0;
    links.changed(nla_get_string(name), up);
    return NL_OK;
}

void RtnetlinkLinks::watch(std::function<void(const std::string&, bool)> onChange) {
    changed = std::move(onChange);
    if (notifications) return;
    notifications = openRouteSocket();
    if (notifications == nullptr) {
        VELKOR_LOG(error) << "Cannot watch the interfaces' link messages";
        return;
    }
    nl_socket_disable_seq_check(notifications);
    nl_socket_modify_cb(notifications, NL_CB_VALID, NL_CB_CUSTOM, &RtnetlinkLinks::onNotification,
                        this);
    nl_socket_add_membership(notifications, RTNLGRP_LINK);
    notificationStream = std::make_unique<boost::asio::posix::stream_descriptor>(
        context, nl_socket_get_fd(notifications));
    awaitNotifications();
}

void RtnetlinkLinks::awaitNotifications() {
    notificationStream->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                   [this](const boost::system::error_code& ec) {
                                       if (ec) return;
                                       const int result = nl_recvmsgs_default(notifications);
                                       // Messages lost (the socket overran): any may have changed.
                                       if (result < 0 && result != -NLE_AGAIN && changed)
                                           changed("", true);
                                       awaitNotifications();
                                   });
}
