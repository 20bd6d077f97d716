#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

// How a session's outgoing messages are encoded. A frame is encoded once per
// form for every receiver that takes that form.
enum class MessageForm {
    // Length prefix and protobuf body: the TCP stream's frames. A binary
    // WebSocket message is the same bytes without the prefix.
    lengthPrefixed,
    // Protobuf's canonical JSON mapping, one WebSocket text message each.
    json,
};

// The connection under a session: turns the client's bytes into messages and
// writes the session's queue of encoded frames. The session keeps the bound
// of that queue and everything else; a transport knows nothing of requests.
class SessionTransport {
  public:
    // What the transport tells the session above it.
    class Owner {
      public:
        // One message from the client, decoded.
        virtual void handleInbound(VelkorMessage& message) = 0;
        // The connection failed or the client broke the protocol: the session
        // ends (and closes the transport).
        virtual void transportFailed() = 0;

      protected:
        ~Owner() = default;
    };

    virtual ~SessionTransport() = default;

    // Starts reading. Every pending completion holds owner, as the session's
    // own completions do, so the session outlives them.
    virtual void start(std::shared_ptr<Owner> owner) = 0;
    virtual MessageForm form() const = 0;
    // The executor of the connection's completions.
    virtual boost::asio::any_io_executor executor() = 0;
    // Appends frame (in form()) to the unsent ones; nothing is written yet.
    virtual void queue(const velkor::SharedFrame& frame) = 0;
    // Starts writing what is queued, unless a write is in progress.
    virtual void flush() = 0;
    // Frames queued whose write has not completed.
    virtual std::size_t unsent() const = 0;
    // Frames dropped for a full queue are logged once a second with their
    // number rather than one record each: a browser's viewer that falls
    // behind a busy bus would otherwise cost more in records than in frames.
    virtual bool summarisesDrops() const { return false; }
    // From now on the client may send messages as long as the length field
    // allows (an ISO-TP message to send); until then the first release's limit.
    virtual void allowLongRequests() = 0;
    // Closes the connection; completions still pending do nothing more.
    virtual void close() = 0;
};
