// ISO-TP channels of a session: opening, closing and sending on them, and
// what the channels report, as the client sees it.

#include <linux/can.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "IsoTpChannels.hpp"
#include "TCPSession.hpp"
#include "VelkorLog.hpp"

namespace {

using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

// A gap between consecutive frames of at most a second: the kernel's own
// time-outs are a second.
constexpr uint32_t maxTxGapUs = 1'000'000;

bool isStMin(uint32_t value) {
    return value <= 0x7F || (value >= 0xF1 && value <= 0xF9);
}

std::optional<uint8_t> byteOf(bool present, uint32_t value) {
    if (!present) return std::nullopt;
    return static_cast<uint8_t>(value);
}

// The settings a request asks for, or (in refusal) why they cannot be.
IsoTpSettings settingsOf(const VelkorMessage_IsoTpChannel& wire, const char*& refusal) {
    IsoTpSettings settings;
    const uint32_t idLimit = wire.extendedids() ? CAN_EFF_MASK : CAN_SFF_MASK;
    if (wire.txid() > idLimit || wire.rxid() > idLimit) {
        refusal = wire.extendedids() ? "ISO-TP identifier out of range (at most 0x1FFFFFFF)"
                                     : "ISO-TP identifier out of range (at most 0x7FF, or "
                                       "0x1FFFFFFF with extendedIds)";
        return settings;
    }
    const std::array<uint32_t, 5> bytes = {wire.txextaddress(), wire.rxextaddress(),
                                           wire.txpadding(), wire.rxpadding(), wire.blocksize()};
    for (uint32_t value : bytes) {
        if (value > 0xFF) {
            refusal = "Addresses, padding bytes and blockSize are bytes (0-255)";
            return settings;
        }
    }
    if (!isStMin(wire.stmin())) {
        refusal = "stMin must be 0-0x7F (ms) or 0xF1-0xF9 (100-900 us)";
        return settings;
    }
    if (wire.txgapus() > maxTxGapUs) {
        refusal = "txGapUs out of range (at most 1000000)";
        return settings;
    }
    if (wire.fdframelength() > CANFD_MAX_DLEN) {
        refusal = "fdFrameLength out of range (8 to 64, or 0 for classic CAN)";
        return settings;
    }
    if (wire.bitrateswitch() && wire.fdframelength() == 0) {
        refusal = "bitRateSwitch needs a CAN FD link layer (fdFrameLength)";
        return settings;
    }
    if (wire.has_rxextaddress() && !wire.has_txextaddress()) {
        refusal = "rxExtAddress needs txExtAddress";
        return settings;
    }
    settings.txId = wire.txid();
    settings.rxId = wire.rxid();
    settings.extendedIds = wire.extendedids();
    settings.txExtAddress = byteOf(wire.has_txextaddress(), wire.txextaddress());
    settings.rxExtAddress = byteOf(wire.has_rxextaddress(), wire.rxextaddress());
    settings.txPadding = byteOf(wire.has_txpadding(), wire.txpadding());
    settings.rxPadLength = wire.rxpadlength();
    settings.rxPadding = byteOf(wire.has_rxpadding(), wire.rxpadding());
    settings.blockSize = static_cast<uint8_t>(wire.blocksize());
    settings.stMin = static_cast<uint8_t>(wire.stmin());
    settings.txGapUs = wire.txgapus();
    settings.fdFrameLength = static_cast<uint8_t>(wire.fdframelength());
    settings.bitRateSwitch = wire.bitrateswitch();
    settings.listenOnly = wire.listenonly();
    settings.receiveTimes = wire.receivetimes();
    return settings;
}

}  // namespace

void TCPSession::answerKernelError(uint32_t requestId, const std::string& what, int error) {
    VelkorMessage& message = answerMessage.fresh();
    message.set_isresponse(true);
    Response* response = message.mutable_response();
    response->set_responsetype(Response::ERR);
    response->set_responseid(requestId);
    response->set_description(what + ": " + std::strerror(error));
    response->set_errornumber(static_cast<uint32_t>(error));
    writeVKM(message);
}

void TCPSession::handleIsoTp(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    const uint32_t channelId = request.channelid();
    if (channelId == 0) {
        answer(Response::ERR, requestId, "No channelID specified.");
        return;
    }
    switch (request.requesttype()) {
        case Request::ISOTP_OPEN:
            openIsoTp(request);
            return;
        case Request::ISOTP_CLOSE:
            if (held.isoTp.close(channelId)) {
                VELKOR_LOG(debug) << "ISO-TP channel " << channelId << " closed";
                answer(Response::SUCCESS, requestId);
            } else {
                answer(Response::ERR, requestId, "No such ISO-TP channel");
            }
            return;
        default:
            sendIsoTp(request);
            return;
    }
}

void TCPSession::openIsoTp(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    const uint32_t channelId = request.channelid();
    const std::string& ifName = request.ifname();
    if (refusedInterface(requestId, ifName)) return;
    if (!request.has_isotp()) {
        answer(Response::ERR, requestId, "No isotp settings given");
        return;
    }
    if (held.isoTp.contains(channelId)) {
        answer(Response::ERR, requestId, "This ISO-TP channel is open already");
        return;
    }
    if (held.isoTp.size() >= IsoTpChannels::maxPerSession) {
        answer(Response::ERR, requestId, "Too many ISO-TP channels: at most 8 per session");
        return;
    }
    const char* refusal = nullptr;
    const IsoTpSettings settings = settingsOf(request.isotp(), refusal);
    if (refusal) {
        answer(Response::ERR, requestId, refusal);
        return;
    }
    if (held.isoTp.size() == 0) {
        // The writer reaches this session for as long as the holding lives,
        // which is never longer than the session.
        held.isoTp.setWriter([this](const VelkorMessage& message) {
            if (!closed) writeVKM(message);
        });
    }
    IsoTpOpened opened = can.openIsoTp(ifName, settings, channelId, held.isoTp);
    if (!opened.channel) {
        answerKernelError(requestId,
                          std::string("Cannot open the ISO-TP channel (") + opened.step + ")",
                          opened.error);
        return;
    }
    held.isoTp.add(channelId, {ifName, std::move(opened.channel)});
    allowLongRequests();
    VELKOR_LOG(debug) << "ISO-TP channel " << channelId << " open on " << ifName;
    answer(Response::SUCCESS, requestId);
}

void TCPSession::sendIsoTp(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    IsoTpChannels::Channel* channel = held.isoTp.find(request.channelid());
    if (!channel) {
        answer(Response::ERR, requestId, "No such ISO-TP channel");
        return;
    }
    const std::string& payload = request.payload();
    if (payload.empty()) {
        answer(Response::ERR, requestId, "No payload to send");
        return;
    }
    const int error = channel->socket->send(
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, requestId);
    if (error == 0) {
        answer(Response::ACK, requestId);
    } else if (error == EBUSY) {
        answer(Response::ERR, requestId, "The channel is still sending its previous message");
    } else if (error == EMSGSIZE) {
        const std::string text = "Message too long for the kernel's ISO-TP (at most " +
                                 std::to_string(channel->socket->maxMessage()) + " bytes)";
        answer(Response::ERR, requestId, text.c_str());
    } else {
        answerKernelError(requestId, "Cannot send on the ISO-TP channel", error);
    }
}

IsoTpChannels& IsoTpChannels::operator=(IsoTpChannels&&) noexcept {
    channels.clear();
    write = nullptr;
    return *this;
}

IsoTpChannels::Channel* IsoTpChannels::find(uint32_t id) {
    const auto found = channels.find(id);
    return found == channels.end() ? nullptr : &found->second;
}

VelkorMessage& IsoTpChannels::report(VelkorMessage_Response_ResponseType type, uint32_t channelId) {
    message.Clear();
    message.set_isresponse(true);
    Response* response = message.mutable_response();
    response->set_responsetype(type);
    response->set_channelid(channelId);
    if (const Channel* channel = find(channelId)) response->set_ifname(channel->ifName);
    return message;
}

void IsoTpChannels::failure(VelkorMessage_Response* response, int error) {
    response->set_errornumber(static_cast<uint32_t>(error));
    response->set_description(std::strerror(error));
}

void IsoTpChannels::isoTpSent(uint32_t channelId, uint32_t sendId, int error) {
    VelkorMessage& sent = report(error ? Response::ISOTP_TX_ERR : Response::ISOTP_TX, channelId);
    sent.mutable_response()->set_responseid(sendId);
    if (error) failure(sent.mutable_response(), error);
    if (write) write(sent);
}

void IsoTpChannels::isoTpReceived(uint32_t channelId, std::span<const uint8_t> payload,
                                  uint64_t rxTimeNs) {
    VelkorMessage& received = report(Response::ISOTP_RX, channelId);
    received.mutable_response()->set_payload(payload.data(), payload.size());
    if (rxTimeNs) received.mutable_response()->set_rxtimestampns(rxTimeNs);
    if (write) write(received);
}

void IsoTpChannels::isoTpReceiveFailed(uint32_t channelId, int error) {
    VelkorMessage& failed = report(Response::ISOTP_RX_ERR, channelId);
    failure(failed.mutable_response(), error);
    if (write) write(failed);
}
