#include "WebSocketTransport.hpp"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <string_view>
#include <utility>

#include "VelkorLog.hpp"

namespace websocket = boost::beast::websocket;

WebSocketTransport::WebSocketTransport(Stream stream) : ws(std::move(stream)) {
    // The stream's own time-outs from here on: the closing handshake is
    // bounded, an idle client is not (as on TCP, a client may stay quiet).
    boost::beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(maxJsonMessage);
    // One frame per message, uncompressed: the per-frame cost stays that of
    // a copy into the socket.
    ws.auto_fragment(false);
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                           ignored);
}

void WebSocketTransport::start(std::shared_ptr<Owner> _owner) {
    owner = _owner;
    readNext();
}

void WebSocketTransport::allowLongRequests() {
    maxBinaryBody = velkor::kMaxOutboundBody;
    // A message's bytes take four characters for every three in JSON (base64).
    ws.read_message_max(
        std::max(ws.read_message_max(), maxJsonMessage + 4 * ((maxBinaryBody + 2) / 3)));
}

void WebSocketTransport::close() {
    if (closed) return;
    closed = true;
    // A write in flight still reads the first frame: it stays until then.
    outQueue.erase(outQueue.begin() + (writing && !outQueue.empty() ? 1 : 0), outQueue.end());
    if (closeCode) {
        // The client learns why; the closing handshake holds the session's
        // memory (not its CAN side, given back already) until it ends.
        ws.async_close(*closeCode, [session = owner.lock()](const boost::system::error_code&) {});
        return;
    }
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).socket().close(ignored);
}

void WebSocketTransport::fail(std::optional<websocket::close_code> code) {
    closeCode = code;
    if (auto session = owner.lock()) session->transportFailed();
    close();
}

void WebSocketTransport::readNext() {
    ws.async_read(readBuffer, [this, session = owner.lock()](const boost::system::error_code& ec,
                                                             std::size_t) { onRead(ec); });
}

void WebSocketTransport::onRead(const boost::system::error_code& ec) {
    if (closed) return;
    if (ec) {
        // On a protocol violation (a message too long, invalid UTF-8 in a
        // text message, a bad frame) the stream has sent its close already.
        if (ec == websocket::error::closed) {
            VELKOR_LOG(debug) << "WebSocket client closed the session";
        } else {
            VELKOR_LOG(error) << "WebSocket read failed, terminating session: " << ec.message();
        }
        fail();
        return;
    }
    VelkorMessage* message = decode();
    readBuffer.consume(readBuffer.size());
    if (message == nullptr) {
        fail(closeCode);
        return;
    }
    const auto session = owner.lock();
    if (!session) return;
    session->handleInbound(*message);
    if (!closed) readNext();
}

VelkorMessage* WebSocketTransport::decode() {
    const MessageForm received = ws.got_text() ? MessageForm::json : MessageForm::lengthPrefixed;
    if (!messageForm) {
        messageForm = received;
        ws.text(received == MessageForm::json);
        VELKOR_LOG(debug) << "WebSocket session in "
                          << (received == MessageForm::json ? "JSON" : "binary") << " form";
    } else if (*messageForm != received) {
        VELKOR_LOG(error) << "WebSocket message of the other type than the session's first";
        closeCode = websocket::close_code::unknown_data;
        return nullptr;
    }
    const auto bytes = readBuffer.cdata();
    VelkorMessage& message = inbound.fresh();
    if (received == MessageForm::lengthPrefixed) {
        if (bytes.size() > maxBinaryBody) {
            VELKOR_LOG(error) << "WebSocket message of " << bytes.size() << " bytes, longer than "
                              << maxBinaryBody;
            closeCode = websocket::close_code::too_big;
            return nullptr;
        }
        if (!velkor::decodeBody(static_cast<const uint8_t*>(bytes.data()), bytes.size(), message)) {
            VELKOR_LOG(error) << "Failed to deserialize Protobuf message";
            closeCode = websocket::close_code::bad_payload;
            return nullptr;
        }
        return &message;
    }
    // Strict: a field the schema does not have is an error, not ignored.
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
    const auto status = google::protobuf::util::JsonStringToMessage(text, &message, options);
    if (!status.ok()) {
        VELKOR_LOG(error) << "Failed to parse JSON message: " << status.ToString();
        closeCode = websocket::close_code::bad_payload;
        return nullptr;
    }
    return &message;
}

// One message per frame queued, in order; a binary one is the length-prefixed
// frame without its prefix, so it shares the TCP clients' bytes.
void WebSocketTransport::writeFront() {
    writing = true;
    const velkor::SharedFrame& frame = outQueue.front();
    const std::size_t skip = form() == MessageForm::lengthPrefixed ? velkor::kLengthPrefixSize : 0;
    ws.async_write(boost::asio::buffer(frame.data() + skip, frame.size() - skip),
                   [this, session = owner.lock()](const boost::system::error_code& ec,
                                                  std::size_t) { onWrite(ec); });
}

void WebSocketTransport::onWrite(const boost::system::error_code& ec) {
    writing = false;
    if (closed) return;
    if (ec) {
        VELKOR_LOG(error) << "Failed to write message to WebSocket client, terminating session. "
                             "error: "
                          << ec.message();
        fail();
        return;
    }
    outQueue.pop_front();
    flush();
}
