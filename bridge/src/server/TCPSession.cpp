#include "TCPSession.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <utility>

#include "VelkorLog.hpp"

namespace {

// Every byte of a frame in lower-case hex without leading zeros, each
// followed by a blank: how outgoing frames appear in the debug log.
std::string renderFrame(const velkor::Frame& frame) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(frame.size() * 3);
    for (uint8_t byte : frame) {
        if (byte >= 0x10) text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
        text += ' ';
    }
    return text;
}

}  // namespace

TCPSession::TCPSession(uint32_t _sid, boost::asio::ip::tcp::socket _socket,
                       SessionRegistry& _registry, CanInterfaces& _can)
    : sid(_sid), socket(std::move(_socket)), registry(_registry), can(_can) {}

TCPSession::~TCPSession() {
    boost::system::error_code ignored;
    socket.close(ignored);
}

void TCPSession::start() {
    VELKOR_LOG(trace) << "start on session: " << sid;
    boost::asio::async_read(socket, boost::asio::buffer(lengthData),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->onLength(ec, n); });
}

void TCPSession::onLength(const boost::system::error_code& ec, std::size_t bytesRead) {
    if (closed) return;
    if (ec || bytesRead != lengthData.size()) {
        VELKOR_LOG(error) << "Failed to read length";
        kill();
        return;
    }
    const std::size_t length = velkor::bodyLength(lengthData.data());
    VELKOR_LOG(debug) << "Receiving message length: " << length;
    // An over-long body is still read up to the buffer's size before the
    // session gives up, so the client sees the close only after sending it.
    const std::size_t toRead = std::min(length, data.size());
    boost::asio::async_read(
        socket, boost::asio::buffer(data.data(), toRead),
        [self = shared_from_this(), length](const boost::system::error_code& readEc,
                                            std::size_t n) { self->onBody(readEc, n, length); });
}

void TCPSession::onBody(const boost::system::error_code& ec, std::size_t bytesRead,
                        std::size_t length) {
    if (closed) return;
    if (ec) {
        VELKOR_LOG(error) << "Error reading body: " << ec.message();
        kill();
        return;
    }
    if (bytesRead != length) {
        VELKOR_LOG(error) << "failed to read correct length: " << bytesRead
                          << " instead of: " << length;
        kill();
        return;
    }
    if (!velkor::decodeBody(data.data(), length, inbound)) {
        VELKOR_LOG(error) << "Failed to deserialize Protobuf stream";
        kill();
        return;
    }
    handlePBMessage(inbound);
    if (!closed) start();
}

TCPSession::SharedFrame TCPSession::encode(const VelkorMessage& message) {
    auto frame = velkor::encodeFrame(message);
    if (!frame) {
        VELKOR_LOG(error) << "Message of " << message.ByteSizeLong()
                          << " bytes does not fit a frame (at most " << velkor::kMaxOutboundBody
                          << "), dropped";
        return nullptr;
    }
    return std::make_shared<const velkor::Frame>(std::move(*frame));
}

void TCPSession::writeVKM(const VelkorMessage& message) {
    if (auto frame = encode(message)) writeFrame(frame);
}

void TCPSession::writeFrame(const SharedFrame& frame) {
    VELKOR_LOG(debug) << "Serialized vkm is " << frame->size() - velkor::kLengthPrefixSize
                      << " bytes long";
    if (closed) return;
    if (nUnsentVKM >= maxUnsent) {
        VELKOR_LOG(error) << "Could not send, too many are unsent: " << nUnsentVKM;
        return;
    }
    ++nUnsentVKM;
    VELKOR_LOG(debug) << "SENDING: " << renderFrame(*frame);
    outQueue.push_back(frame);
    // The write starts once the current handler is done, so that everything
    // it queues (a device delivers its frames in batches) goes out together.
    if (inFlight == 0 && !writeScheduled) {
        writeScheduled = true;
        boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
            self->writeScheduled = false;
            if (!self->closed && self->inFlight == 0 && !self->outQueue.empty()) self->startWrite();
        });
    }
}

// Writes every queued frame (up to maxGather) with one gathered write; the
// frames go out whole and in the order they were queued.
void TCPSession::startWrite() {
    inFlight = std::min(outQueue.size(), maxGather);
    writeBuffers.clear();
    for (std::size_t i = 0; i < inFlight; ++i)
        writeBuffers.push_back(boost::asio::buffer(*outQueue[i]));
    boost::asio::async_write(socket, std::span<const boost::asio::const_buffer>(writeBuffers),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         std::size_t) { self->onWrite(ec); });
}

void TCPSession::onWrite(const boost::system::error_code& ec) {
    if (closed) return;
    nUnsentVKM -= static_cast<int>(inFlight);
    if (ec) {
        VELKOR_LOG(error) << "Failed to write message to client, terminating session. error: "
                          << ec.message();
        inFlight = 0;
        outQueue.clear();
        kill();
        return;
    }
    for (; inFlight > 0; --inFlight) {
        // Wording kept: log readers match this text.
        VELKOR_LOG(debug) << "Successfully send message (" << outQueue.front()->size()
                          << " bytes) to client.";
        outQueue.pop_front();
    }
    if (!outQueue.empty()) startWrite();
}

void TCPSession::kill() {
    VELKOR_LOG(debug) << "Requesting destruction of session";
    close();
    // Frames a vanished client left running would go on driving the bench.
    can.stopPeriodicTasksOf(sid);
    for (const auto& [ifName, options] : subscriptionOptions)
        can.removeReceptionNeeds(ifName, options.needs());
    subscriptionOptions.clear();
    registry.deleteSession(static_cast<int>(sid));
}

void TCPSession::close() {
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
}
