// The bus health requests of a session: the figures once, or watched every
// interval with each state change at once, for an interface the session
// subscribed to.

#include <algorithm>
#include <chrono>
#include <string>

#include "TCPSession.hpp"

namespace {

using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;
using Health = VelkorMessage_BusHealth;

// The shortest interval between two reports, and the longest.
constexpr uint32_t kMinHealthIntervalMs = 100;
constexpr uint32_t kMaxHealthIntervalMs = 3'600'000;

void fill(Health& wire, const BusHealthFigures& figures) {
    if (figures.state) wire.set_state(static_cast<Health::CanState>(*figures.state));
    if (figures.txErrors) wire.set_txerrorcounter(*figures.txErrors);
    if (figures.rxErrors) wire.set_rxerrorcounter(*figures.rxErrors);
    wire.set_countersfromerrorframe(figures.countersFromErrorFrame);
    if (figures.bitrate) wire.set_bitrate(*figures.bitrate);
    if (figures.samplePoint) wire.set_samplepoint(*figures.samplePoint);
    if (figures.dataBitrate) wire.set_databitrate(*figures.dataBitrate);
    if (figures.dataSamplePoint) wire.set_datasamplepoint(*figures.dataSamplePoint);
    if (figures.ctrlMode) wire.set_ctrlmode(*figures.ctrlMode);
    if (figures.restartMs) wire.set_restartms(*figures.restartMs);
    if (const auto& d = figures.deviceStats) {
        auto* stats = wire.mutable_devicestats();
        stats->set_buserror(d->busError);
        stats->set_errorwarning(d->errorWarning);
        stats->set_errorpassive(d->errorPassive);
        stats->set_busoff(d->busOff);
        stats->set_arbitrationlost(d->arbitrationLost);
        stats->set_restarts(d->restarts);
    }
    if (const auto& l = figures.linkStats) {
        auto* stats = wire.mutable_linkstats();
        stats->set_rxpackets(l->rxPackets);
        stats->set_rxbytes(l->rxBytes);
        stats->set_rxerrors(l->rxErrors);
        stats->set_rxdropped(l->rxDropped);
        stats->set_rxovererrors(l->rxOverErrors);
        stats->set_rxmissederrors(l->rxMissedErrors);
        stats->set_txpackets(l->txPackets);
        stats->set_txbytes(l->txBytes);
        stats->set_txerrors(l->txErrors);
        stats->set_txdropped(l->txDropped);
        stats->set_txfifoerrors(l->txFifoErrors);
        stats->set_txcarriererrors(l->txCarrierErrors);
    }
    wire.set_bridgedrops(figures.bridgeDrops);
    if (figures.load) {
        wire.set_busloadppm(figures.load->ppm);
        wire.set_busbits(figures.load->bits);
        wire.set_loadintervalus(figures.load->intervalUs);
    }
    wire.set_isup(figures.isUp);
    wire.set_hascarrier(figures.hasCarrier);
}

}  // namespace

void TCPSession::sendHealth(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                            const std::string& ifName, const BusHealthFigures& figures) {
    VelkorMessage& message = answerMessage.fresh();
    message.set_isresponse(true);
    Response* response = message.mutable_response();
    response->set_responsetype(type);
    response->set_responseid(responseId);
    response->set_ifname(ifName);
    fill(*response->mutable_bushealth(), figures);
    writeVKM(message);
}

void TCPSession::handleHealth(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    const std::string& ifName = request.ifname();
    if (request.requesttype() == Request::HEALTH_END) {
        const bool watched = held.healthWatches.erase(ifName) > 0;
        answer(Response::SUCCESS, requestId, watched ? nullptr : "Was not watching.");
        return;
    }
    if (refusedInterface(requestId, ifName)) return;
    if (!held.ifNotify.contains(ifName)) {
        answer(Response::ERR, requestId, "Not subscribed to this interface (NOTIFY_START first)");
        return;
    }
    if (request.requesttype() == Request::HEALTH_GET) {
        const auto figures = can.readHealth(ifName);
        if (!figures) {
            answer(Response::ERR, requestId, "Cannot read the interface's figures");
            return;
        }
        sendHealth(Response::HEALTH, requestId, ifName, *figures);
        return;
    }
    const uint32_t interval = request.healthintervalms();
    if (interval != 0 && interval < kMinHealthIntervalMs) {
        answer(Response::ERR, requestId, "Interval below 100 ms");
        return;
    }
    if (interval > kMaxHealthIntervalMs) {
        answer(Response::ERR, requestId, "Interval above 3600000 ms");
        return;
    }
    auto& watch = held.healthWatches[ifName];
    const bool already = static_cast<bool>(watch);
    // The old watch goes before the new one starts: one report stream at a time.
    watch.reset();
    watch = can.watchHealth(
        ifName, std::chrono::milliseconds(interval),
        [this, requestId, ifName](const BusHealthFigures& figures, bool stateChange) {
            sendHealth(stateChange ? Response::CAN_STATE : Response::HEALTH, requestId, ifName,
                       figures);
        });
    answer(Response::SUCCESS, requestId, already ? "Was already watching." : nullptr);
}
