#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CanClaim.hpp"
#include "CanInterfaces.hpp"
#include "IsoTpChannels.hpp"
#include "Pacing.hpp"
#include "ReusedMessage.hpp"
#include "SessionRegistry.hpp"
#include "SessionTransport.hpp"
#include "Subscriptions.hpp"
#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

// One client connection: hands each message its transport reads (a TCP
// stream or a WebSocket) to handlePBMessage in order, and writes answers and
// notifications from a queue of at most pacing::maxUnsentPerSession frames.
// Transmit requests go straight to the CAN side.
// Ends itself on the first failure (kill): it closes its connection and has
// the registry drop it; completions still pending then hold a reference to
// the session and find it closed.
class TCPSession final : public std::enable_shared_from_this<TCPSession>,
                         public SessionTransport::Owner {
  public:
    using SharedFrame = velkor::SharedFrame;

    // Interfaces this client subscribed to; consulted by the server's fan-out.
    const Subscriptions& ifNotify() const { return held.ifNotify; }

    TCPSession(uint32_t sid, boost::asio::ip::tcp::socket socket, SessionRegistry& registry,
               CanInterfaces& can);
    TCPSession(uint32_t sid, std::unique_ptr<SessionTransport> transport, SessionRegistry& registry,
               CanInterfaces& can);
    TCPSession(const TCPSession&) = delete;
    TCPSession& operator=(const TCPSession&) = delete;
    ~TCPSession();

    // Starts reading the client's messages.
    void start();
    // Answers one decoded message (see TCPSessionRequests.cpp).
    bool handlePBMessage(VelkorMessage& message);
    // Encodes message at once and queues it; the caller keeps the message.
    void writeVKM(const VelkorMessage& message);
    // Queues an already encoded frame, which may be shared with other
    // sessions; its write starts once the current handler is done.
    void writeFrame(const SharedFrame& frame);
    // Queues frame for a write that the caller starts with writeQueued()
    // before its handler returns.
    void queueFrame(const SharedFrame& frame) { enqueue(frame); }
    // True (with the record of a dropped frame) when the queue has no room:
    // the fan-out then spares the frame's encoding for this session.
    bool refusesFrame();
    bool hasQueued() const { return transport->unsent() > 0; }
    // Messages accepted for sending whose write has not completed yet.
    std::size_t nUnsentVKM() const { return transport->unsent(); }
    // Starts writing what is queued, unless a write is in progress.
    void writeQueued() {
        if (!closed) transport->flush();
    }
    // The form the session's frames are encoded in.
    MessageForm form() const { return transport->form(); }
    // Ends the session: closes its connection and has the registry drop it.
    void kill();

    uint32_t getSid() const { return sid; }

    // The frame for message, or null (with an error record) when its encoding
    // does not fit the two-byte length field.
    static SharedFrame encode(const VelkorMessage& message);
    // The frame for message in form; null (with an error record) when it
    // cannot be encoded so.
    static SharedFrame encode(const VelkorMessage& message, MessageForm form);

  private:
    void handleInbound(VelkorMessage& message) override { handlePBMessage(message); }
    void transportFailed() override { kill(); }
    bool enqueue(const SharedFrame& frame);
    void answer(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                const char* description = nullptr);
    bool handleCanTx(const VelkorMessage_Request& request);
    void handlePeriodic(const VelkorMessage_Request& request);
    bool refusedInterface(uint32_t requestId, const std::string& ifName);
    // ISO-TP channels (see IsoTpRequests.cpp).
    void handleIsoTp(const VelkorMessage_Request& request);
    void openIsoTp(const VelkorMessage_Request& request);
    void sendIsoTp(const VelkorMessage_Request& request);
    void answerKernelError(uint32_t requestId, const std::string& what, int error);
    // From now on the client may send requests as long as the length field
    // allows (an ISO-TP message to send); until then the first release's limit.
    void allowLongRequests() { transport->allowLongRequests(); }
    // Bus health requests (TCPSessionHealth.cpp).
    void handleHealth(const VelkorMessage_Request& request);
    void sendHealth(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                    const std::string& ifName, const BusHealthFigures& figures);
    // Closes the connection and gives back what the session holds on the CAN
    // side; every completion still pending does nothing more.
    void close();

    // Periodic tasks: a session's own at most, and the shortest period.
    static constexpr std::size_t maxPeriodicTasks = 16;
    static constexpr std::chrono::microseconds minPeriod{1000};

    uint32_t sid;
    // The connection; frames accepted by writeFrame wait in its queue, at
    // most pacing::maxUnsentPerSession of them.
    std::unique_ptr<SessionTransport> transport;
    SessionRegistry& registry;
    CanInterfaces& can;
    // A write start is posted and has not run yet.
    bool writeScheduled = false;
    // Drops not logged yet, and when the last record was (summarisesDrops).
    std::size_t unloggedDrops = 0;
    std::chrono::steady_clock::time_point lastDropRecord{};
    // The answer being encoded.
    ReusedMessage<VelkorMessage> answerMessage;
    // Everything the session holds on the CAN side, each through a handle
    // that gives it back when it goes: all of it ends with the session
    // (close), whatever kinds are added here.
    struct Holdings {
        CanClaim periodicTasks;
        Subscriptions ifNotify;
        IsoTpChannels isoTp;
        // Watches of interfaces' health, by interface name.
        std::map<std::string, CanClaim, std::less<>> healthWatches;
    };
    Holdings held;
    bool closed = false;
};
