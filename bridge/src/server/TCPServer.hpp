#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CanEvent.hpp"
#include "CanEventObserver.hpp"
#include "CanInterfaces.hpp"
#include "ReusedMessage.hpp"
#include "SessionRegistry.hpp"
#include "TCPSession.hpp"
#include "VelkorMessage.pb.h"
#include "WebSocketListener.hpp"

// Session ids run from 1 to 65535: a client's request ids carry its session id
// in their upper 16 bits, so a larger id could never make a valid request.
inline constexpr uint32_t kMaxSid = 0xFFFF;

// The next free session id at or after `from` (1..kMaxSid), wrapping from
// kMaxSid back to 1; empty when every id is taken.
template <class SessionMap>
std::optional<uint32_t> findFreeSid(const SessionMap& sessions, uint32_t from) {
    if (sessions.size() >= kMaxSid) return std::nullopt;
    uint32_t candidate = (from >= 1 && from <= kMaxSid) ? from : 1;
    for (uint32_t tried = 0; tried < kMaxSid; ++tried) {
        if (!sessions.contains(candidate)) return candidate;
        candidate = candidate == kMaxSid ? 1 : candidate + 1;
    }
    return std::nullopt;
}

// The bridge's network endpoint: accepts clients, keeps the live sessions by
// id, and turns CAN events into messages for the sessions subscribed to their
// interface. Sessions reach the CAN side through `can` themselves.
class TCPServer final : public CanEventObserver, public SessionRegistry, public SessionAdopter {
  public:
    // Binds and listens at once; throws boost::system::system_error when the
    // host is not a numeric IPv4 address or the socket cannot be set up.
    TCPServer(std::string host, int32_t port, boost::asio::io_context& ioContext,
              CanInterfaces& can);
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Arms the next accept.
    void listen();
    // The port the acceptor is bound to (the one the system chose for port 0).
    uint16_t localPort() const { return acceptor.local_endpoint().port(); }
    // Takes a connected socket as a new session, as every accepted connection
    // is taken; without a free session id the socket is closed.
    void serve(boost::asio::ip::tcp::socket socket);
    // Takes a connected transport (a WebSocket's) as a new session, as serve does.
    void adopt(std::unique_ptr<SessionTransport> transport) override;
    // Delivers vkm to every session subscribed to its response's interface
    // (every session when that name is empty), in ascending id order. The
    // message is encoded once and the frame shared by all receivers. Always
    // true: what a receiver does with the message (a full queue, a failed
    // write) is that session's own affair and ends at most that session;
    // the result is kept for the callers that have always tested it.
    bool sendPBMessage(VelkorMessage& vkm);
    // Drops an ended session (which has closed its connection) from the registry.
    void deleteSession(int sid) override;
    // Turns a device event into one message for the subscribers of its interface.
    void onCanEvent(const CanEvent& ce) override;
    // The messages of a device's batch are queued and written when it ends:
    // one write per client, before the program waits again.
    void onBatchStart() override;
    void onBatchEnd() override;

  private:
    void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    // Arms the next accept after a pause that doubles with every failure in a row.
    void listenAfterPause();
    // Delivers vkm to the sessions subscribed to its response's interface
    // (every session when that name is empty). A received frame (`received`)
    // goes only to the subscriptions that want it, with its receive time to
    // those that asked for times.
    // event: the frame event the message was built from, for the receivers'
    // options (filters and receive times); null for any other message.
    void deliver(VelkorMessage& vkm, const CanEvent* event);
    // The message of each kind of device event, for the subscribers of its
    // interface.
    void notify(const CanEvent& ce, const TransmitConfirmed& tx);
    void notify(const CanEvent& ce, const FrameReceived& rx);
    void notify(const CanEvent& ce, const InterfaceConnected&);
    void notify(const CanEvent& ce, const InterfaceDisconnected&);
    // A fresh eventMessage with the response for a device event, with frame
    // when the event carries one.
    VelkorMessage& buildEventMessage(const CanEvent& ce, VelkorMessage_Response_ResponseType type,
                                     const CanFrame* frame = nullptr);

    CanInterfaces& can;
    uint32_t nextSid = 1;
    std::map<uint32_t, std::shared_ptr<TCPSession>> sessions;
    // The address the acceptor is bound to, as given.
    std::string host;
    int32_t portNumber;
    boost::asio::ip::tcp::acceptor acceptor;
    // After a failed accept (out of descriptors, say) the next one would fail
    // at once too: it waits, from 5 ms doubling up to 1 s, as standard servers
    // do, so a persisting failure neither spins nor floods the log.
    static constexpr std::chrono::milliseconds firstAcceptPause{5};
    static constexpr std::chrono::milliseconds longestAcceptPause{1000};
    std::chrono::milliseconds acceptPause{0};
    boost::asio::steady_timer acceptRetry;
    // The message of the device event at hand, rebuilt for each without
    // allocating: the per-frame path.
    ReusedMessage<VelkorMessage> eventMessage;
    // Device batches open (see onBatchStart), and the sessions whose writes
    // start when the last one ends.
    int openBatches = 0;
    std::vector<std::shared_ptr<TCPSession>> flushing;
};
