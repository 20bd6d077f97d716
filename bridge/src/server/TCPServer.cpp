#include "TCPServer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "StreamTransport.hpp"
#include "VelkorLog.hpp"

using boost::asio::ip::tcp;

namespace {

void fillFrame(VelkorMessage_CanFrame& wire, const CanFrame& frame) {
    wire.set_canid(frame.canID);
    wire.set_iscanfd(frame.isCanFd);
    wire.set_iseffframe(frame.isEFFFrame);
    wire.set_isrtrframe(frame.isRTRFrame);
    wire.set_iserrframe(frame.isERRFrame);
    wire.set_iscanfdesi(frame.isCanFdESI);
    wire.set_iscanfdbrs(frame.isCanFdBRS);
    if (frame.length > 0) {
        wire.set_data(frame.payload().data(), frame.payload().size());
    } else {
        wire.clear_data();
    }
}

// The receive time a message about event carries for the sessions that
// asked for receive times.
uint64_t receiveTimeOf(const CanEvent& event) {
    if (const auto* rx = std::get_if<FrameReceived>(&event.what)) return rx->rxTimestampNs;
    if (const auto* tx = std::get_if<TransmitConfirmed>(&event.what)) return tx->rxTimestampNs;
    return 0;
}

}  // namespace

TCPServer::TCPServer(std::string _host, int32_t port, boost::asio::io_context& ioContext,
                     CanInterfaces& _can)
    : can(_can),
      host(std::move(_host)),
      portNumber(port),
      acceptor(ioContext),
      acceptRetry(ioContext) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(host, ec);
    if (ec) throw boost::system::system_error(ec, "host is not a numeric IPv4 address");
    // A port above 65535 binds its low 16 bits.
    const tcp::endpoint endpoint(address, static_cast<uint16_t>(portNumber & 0xFFFF));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(tcp::socket::max_listen_connections);
}

void TCPServer::listen() {
    VELKOR_LOG(info) << "Starting to listen on " << host << ":" << portNumber;
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void TCPServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        VELKOR_LOG(error) << "Error in listen(): " << ec.message();
        listenAfterPause();
        return;
    }
    acceptPause = {};
    // Each message goes out at once: with Nagle's algorithm a small message
    // waits while an earlier one is unacknowledged, which a peer that delays
    // its acknowledgements stretches to tens of milliseconds.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    serve(std::move(socket));
    listen();
}

void TCPServer::serve(tcp::socket socket) {
    adopt(std::make_unique<StreamTransport>(std::move(socket)));
}

void TCPServer::adopt(std::unique_ptr<SessionTransport> transport) {
    if (const auto sid = findFreeSid(sessions, nextSid)) {
        auto session = std::make_shared<TCPSession>(*sid, std::move(transport), *this, can);
        sessions.emplace(*sid, session);
        session->start();
        nextSid = *sid == kMaxSid ? 1 : *sid + 1;
    } else {
        VELKOR_LOG(error) << "No free session id (" << sessions.size()
                          << " sessions), closing the new connection";
        transport->close();
    }
}

void TCPServer::listenAfterPause() {
    acceptPause =
        acceptPause.count() == 0 ? firstAcceptPause : std::min(acceptPause * 2, longestAcceptPause);
    acceptRetry.expires_after(acceptPause);
    acceptRetry.async_wait([this](const boost::system::error_code&) { listen(); });
}

void TCPServer::deleteSession(int sid) {
    const auto it = sessions.find(static_cast<uint32_t>(sid));
    if (it == sessions.end()) {
        VELKOR_LOG(debug) << "Session with sid " << sid << " does not exist. known sessions ("
                          << sessions.size() << ") :";
        for (const auto& entry : sessions) VELKOR_LOG(debug) << "- " << entry.first;
        return;
    }
    // The session has closed its connection; completions still pending keep
    // the object alive until they have found that out.
    sessions.erase(it);
    VELKOR_LOG(debug) << "Deleted session with sid: " << sid;
}

bool TCPServer::sendPBMessage(VelkorMessage& vkm) {
    deliver(vkm, nullptr);
    return true;
}

void TCPServer::deliver(VelkorMessage& vkm, const CanEvent* event) {
    VELKOR_LOG(debug) << "sending PBMessage in TCPServer: " << vkm.DebugString();
    const std::string& ifName = vkm.response().ifname();
    // Each form is encoded once, on its first receiver; every queue shares it.
    struct Encoded {
        TCPSession::SharedFrame frame;
        bool done = false;
    };
    // [length-prefixed, JSON][plain, with the receive time]
    std::array<std::array<Encoded, 2>, 2> forms;
    auto encoded = [&](MessageForm messageForm, bool timed) -> const TCPSession::SharedFrame& {
        Encoded& form = forms[messageForm == MessageForm::json ? 1 : 0][timed ? 1 : 0];
        if (!form.done) {
            VelkorMessage_Response* response = vkm.mutable_response();
            if (timed) response->set_rxtimestampns(receiveTimeOf(*event));
            form.frame = TCPSession::encode(vkm, messageForm);
            response->clear_rxtimestampns();
            form.done = true;
        }
        return form.frame;
    };
    for (const auto& [sid, session] : sessions) {
        const auto delivery = session->ifNotify().deliveryOf(ifName, event);
        if (delivery == Subscriptions::Delivery::none) continue;
        // A viewer that has fallen behind costs no JSON encoding of frames
        // it would drop: the CPU stays with the clients that keep up.
        if (session->refusesFrame()) continue;
        const bool timed = delivery == Subscriptions::Delivery::withReceiveTime;
        const TCPSession::SharedFrame& frame = encoded(session->form(), timed);
        if (!frame) continue;
        VELKOR_LOG(trace) << "Sent message to session: " << sid;
        if (openBatches > 0) {
            session->queueFrame(frame);
        } else {
            session->writeFrame(frame);
        }
        VELKOR_LOG(debug) << "POST writeVKM for session";
    }
}

VelkorMessage& TCPServer::buildEventMessage(const CanEvent& ce,
                                            VelkorMessage_Response_ResponseType type,
                                            const CanFrame* frame) {
    VelkorMessage& message = eventMessage.fresh();
    message.set_isresponse(true);
    VelkorMessage_Response* response = message.mutable_response();
    response->set_responsetype(type);
    response->set_ifname(ce.ifName);
    if (frame != nullptr) fillFrame(*response->mutable_canframe(), *frame);
    return message;
}

void TCPServer::onBatchStart() {
    ++openBatches;
}

void TCPServer::onBatchEnd() {
    if (--openBatches > 0) return;
    // Held here: a failed write ends its session, which leaves `sessions`.
    for (const auto& entry : sessions)
        if (entry.second->hasQueued()) flushing.push_back(entry.second);
    for (const auto& session : flushing) session->writeQueued();
    flushing.clear();
}

void TCPServer::onCanEvent(const CanEvent& ce) {
    std::visit([&](const auto& happening) { notify(ce, happening); }, ce.what);
}

void TCPServer::notify(const CanEvent& ce, const TransmitConfirmed& tx) {
    VELKOR_LOG(trace) << "TCPSERVER: handling CanEvent: " << ce.toString();
    VelkorMessage& vkm = buildEventMessage(
        ce, tx.err != 0 ? VelkorMessage_Response::CAN_TX_ERR : VelkorMessage_Response::CAN_TX,
        &tx.frame);
    VelkorMessage_Response* response = vkm.mutable_response();
    response->set_responseid(static_cast<uint32_t>(tx.id));
    if (tx.err != 0) response->set_description(std::to_string(tx.err));
    VELKOR_LOG(trace) << "Wrote response for FRAME_TX";
    // Confirmed by its echo: the sessions that ask for receive times learn
    // when the frame was on the bus.
    if (tx.rxTimestampNs != 0) {
        deliver(vkm, &ce);
    } else {
        sendPBMessage(vkm);
    }
    VELKOR_LOG(debug) << "POST sendPBMessage";
}

void TCPServer::notify(const CanEvent& ce, const FrameReceived& rx) {
    VelkorMessage& vkm = buildEventMessage(ce, VelkorMessage_Response::CAN_RX, &rx.frame);
    VELKOR_LOG(debug) << "Message created for CAN_RX: " << vkm.DebugString();
    deliver(vkm, &ce);
}

void TCPServer::notify(const CanEvent& ce, const InterfaceConnected&) {
    VelkorMessage& vkm = buildEventMessage(ce, VelkorMessage_Response::CAN_IF_CONNECTED);
    VELKOR_LOG(debug) << "Message created for IF_CONNECTED: " << vkm.DebugString();
    sendPBMessage(vkm);
}

void TCPServer::notify(const CanEvent& ce, const InterfaceDisconnected&) {
    VelkorMessage& vkm = buildEventMessage(ce, VelkorMessage_Response::CAN_IF_DISCONNECTED);
    VELKOR_LOG(debug) << "Message created for IF_DISCONNECTED: " << vkm.DebugString();
    sendPBMessage(vkm);
}
