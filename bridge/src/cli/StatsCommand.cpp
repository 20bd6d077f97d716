#include "StatsCommand.hpp"

#include <linux/can/netlink.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "BridgeConnection.hpp"

namespace velkor {
namespace {

using Health = VelkorMessage_BusHealth;
using Response = VelkorMessage_Response;
using cli::kExitConnection;
using cli::kExitOk;
using cli::kExitRefused;

// ip's names of the states.
const char* stateName(Health::CanState state) {
    switch (state) {
        case Health::ERROR_ACTIVE:
            return "ERROR-ACTIVE";
        case Health::ERROR_WARNING:
            return "ERROR-WARNING";
        case Health::ERROR_PASSIVE:
            return "ERROR-PASSIVE";
        case Health::BUS_OFF:
            return "BUS-OFF";
        case Health::STOPPED:
            return "STOPPED";
        case Health::SLEEPING:
            return "SLEEPING";
        default:
            return "UNKNOWN";
    }
}

// ip's names of the controller modes, in its order.
std::string ctrlModeText(uint32_t mode) {
    static const struct {
        uint32_t flag;
        const char* name;
    } names[] = {{CAN_CTRLMODE_LOOPBACK, "LOOPBACK"},
                 {CAN_CTRLMODE_LISTENONLY, "LISTEN-ONLY"},
                 {CAN_CTRLMODE_3_SAMPLES, "TRIPLE-SAMPLING"},
                 {CAN_CTRLMODE_ONE_SHOT, "ONE-SHOT"},
                 {CAN_CTRLMODE_BERR_REPORTING, "BERR-REPORTING"},
                 {CAN_CTRLMODE_FD, "FD"},
                 {CAN_CTRLMODE_PRESUME_ACK, "PRESUME-ACK"},
                 {CAN_CTRLMODE_FD_NON_ISO, "FD-NON-ISO"},
                 {CAN_CTRLMODE_CC_LEN8_DLC, "CC-LEN8-DLC"}};
    std::string text;
    for (const auto& n : names)
        if (mode & n.flag) text += (text.empty() ? "" : ",") + std::string(n.name);
    return "<" + text + ">";
}

std::string counters(const Health& h) {
    if (!h.has_txerrorcounter()) return "";
    std::string text = " (berr-counter tx " + std::to_string(h.txerrorcounter()) + " rx " +
                       std::to_string(h.rxerrorcounter()) + ")";
    if (h.countersfromerrorframe()) text += " (from the latest error frame)";
    return text;
}

std::string samplePoint(uint32_t tenths) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%03u", tenths / 1000, tenths % 1000);
    return text;
}

// A table of ip's statistics: names over values, each column as wide as
// its widest entry.
void table(std::ostream& out, const std::vector<std::pair<std::string, uint64_t>>& columns) {
    std::string names = "    ", values = "    ";
    for (const auto& [name, value] : columns) {
        const std::string number = std::to_string(value);
        const std::size_t width = std::max(name.size(), number.size()) + 1;
        names += name + std::string(width - name.size(), ' ');
        values += number + std::string(width - number.size(), ' ');
    }
    out << names << "\n" << values << "\n";
}

}  // namespace

std::string formatHealth(const std::string& ifName, const Health& h) {
    std::ostringstream out;
    out << ifName << ": " << (h.isup() ? "UP" : "DOWN") << (h.hascarrier() ? "" : " NO-CARRIER")
        << "\n";
    out << "    ";
    if (h.has_state() || h.has_bitrate()) out << "can ";
    if (h.has_ctrlmode() && h.ctrlmode() != 0) out << ctrlModeText(h.ctrlmode()) << " ";
    out << "state " << (h.has_state() ? stateName(h.state()) : "none") << counters(h);
    if (h.has_restartms()) out << " restart-ms " << h.restartms();
    out << "\n";
    if (h.has_bitrate()) {
        out << "    bitrate " << h.bitrate();
        if (h.has_samplepoint()) out << " sample-point " << samplePoint(h.samplepoint());
        out << "\n";
    } else {
        out << "    no bit rate\n";
    }
    if (h.has_databitrate()) {
        out << "    dbitrate " << h.databitrate();
        if (h.has_datasamplepoint()) out << " dsample-point " << samplePoint(h.datasamplepoint());
        out << "\n";
    }
    if (h.has_devicestats()) {
        const auto& d = h.devicestats();
        table(out, {{"re-started", d.restarts()},
                    {"bus-errors", d.buserror()},
                    {"arbit-lost", d.arbitrationlost()},
                    {"error-warn", d.errorwarning()},
                    {"error-pass", d.errorpassive()},
                    {"bus-off", d.busoff()}});
    }
    if (h.has_linkstats()) {
        const auto& l = h.linkstats();
        table(out, {{"RX:  bytes", l.rxbytes()},
                    {"packets", l.rxpackets()},
                    {"errors", l.rxerrors()},
                    {"dropped", l.rxdropped()},
                    {"missed", l.rxmissederrors()},
                    {"overrun", l.rxovererrors()}});
        table(out, {{"TX:  bytes", l.txbytes()},
                    {"packets", l.txpackets()},
                    {"errors", l.txerrors()},
                    {"dropped", l.txdropped()},
                    {"carrier", l.txcarriererrors()},
                    {"fifo", l.txfifoerrors()}});
    }
    out << "    bridge drops " << h.bridgedrops() << "\n";
    if (h.has_busloadppm()) {
        char text[96];
        std::snprintf(text, sizeof text, "    bus load %u.%02u %% (%llu bits in %u.%03u s)\n",
                      h.busloadppm() / 10000, h.busloadppm() / 100 % 100,
                      static_cast<unsigned long long>(h.busbits()), h.loadintervalus() / 1000000,
                      h.loadintervalus() / 1000 % 1000);
        out << text;
    } else if (!h.has_bitrate()) {
        out << "    bus load: none (no bit rate)\n";
    }
    return out.str();
}

std::string formatStateChange(const std::string& ifName, const Health& h) {
    return ifName + "  state " + (h.has_state() ? stateName(h.state()) : "none") + counters(h);
}

namespace {

std::optional<VelkorMessage> awaitAnswer(StatsConnection& connection, uint32_t id) {
    while (auto m = connection.receive(true))
        if (m->response().responseid() == id && m->response().responsetype() != Response::CAN_STATE)
            return m;
    return std::nullopt;
}

bool refused(const std::optional<VelkorMessage>& answer, const std::string& ifName,
             Response::ResponseType wanted) {
    if (answer && answer->response().responsetype() == wanted) return false;
    std::cerr << "velkor-cli: " << ifName << ": "
              << (answer ? answer->response().description() : std::string("no answer")) << "\n";
    return true;
}

VelkorMessage healthRequest(VelkorMessage_Request_RequestType type, uint32_t id,
                            const std::string& ifName) {
    VelkorMessage message;
    auto* r = message.mutable_request();
    r->set_requesttype(type);
    r->set_requestid(id);
    r->set_ifname(ifName);
    return message;
}

}  // namespace

int runStats(StatsConnection connection, const std::vector<std::string>& interfaces,
             std::optional<uint32_t> intervalMs) {
    for (const auto& ifName : interfaces) {
        const uint32_t id = connection.nextRequestId();
        connection.send(healthRequest(VelkorMessage_Request_RequestType_NOTIFY_START, id, ifName));
        if (refused(awaitAnswer(connection, id), ifName, Response::SUCCESS)) return kExitRefused;
    }
    for (const auto& ifName : interfaces) {
        const uint32_t id = connection.nextRequestId();
        auto ask = healthRequest(intervalMs ? VelkorMessage_Request_RequestType_HEALTH_START
                                            : VelkorMessage_Request_RequestType_HEALTH_GET,
                                 id, ifName);
        if (intervalMs) ask.mutable_request()->set_healthintervalms(*intervalMs);
        connection.send(ask);
        const auto answer = awaitAnswer(connection, id);
        if (refused(answer, ifName, intervalMs ? Response::SUCCESS : Response::HEALTH))
            return kExitRefused;
        if (!intervalMs)
            std::cout << formatHealth(ifName, answer->response().bushealth()) << std::flush;
    }
    if (!intervalMs) return kExitOk;
    while (auto m = connection.receive(false)) {
        const auto& r = m->response();
        if (r.responsetype() == Response::HEALTH)
            std::cout << formatHealth(r.ifname(), r.bushealth()) << std::flush;
        else if (r.responsetype() == Response::CAN_STATE)
            std::cout << formatStateChange(r.ifname(), r.bushealth()) << std::endl;
    }
    std::cerr << "velkor-cli: connection closed\n";
    return kExitConnection;
}

}  // namespace velkor
