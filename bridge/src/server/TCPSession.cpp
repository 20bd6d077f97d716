#include "TCPSession.hpp"

#include <google/protobuf/util/json_util.h>

#include <boost/asio/post.hpp>
#include <utility>

#include "StreamTransport.hpp"
#include "VelkorLog.hpp"

namespace {

// Every byte of a frame in lower-case hex without leading zeros, each
// followed by a blank: how outgoing frames appear in the debug log.
std::string renderFrame(const velkor::SharedFrame& frame) {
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
    : TCPSession(_sid, std::make_unique<StreamTransport>(std::move(_socket)), _registry, _can) {}

TCPSession::TCPSession(uint32_t _sid, std::unique_ptr<SessionTransport> _transport,
                       SessionRegistry& _registry, CanInterfaces& _can)
    : sid(_sid), transport(std::move(_transport)), registry(_registry), can(_can) {
    held.periodicTasks = can.holdPeriodicTasks(sid);
}

TCPSession::~TCPSession() {
    transport->close();
}

void TCPSession::start() {
    VELKOR_LOG(trace) << "start on session: " << sid;
    transport->start(shared_from_this());
}

TCPSession::SharedFrame TCPSession::encode(const VelkorMessage& message) {
    auto frame = velkor::encodeSharedFrame(message);
    if (!frame) {
        VELKOR_LOG(error) << "Message of " << message.ByteSizeLong()
                          << " bytes does not fit a frame (at most " << velkor::kMaxOutboundBody
                          << "), dropped";
    }
    return frame;
}

TCPSession::SharedFrame TCPSession::encode(const VelkorMessage& message, MessageForm form) {
    if (form == MessageForm::lengthPrefixed) return encode(message);
    std::string text;
    const auto status = google::protobuf::util::MessageToJsonString(message, &text);
    if (!status.ok()) {
        VELKOR_LOG(error) << "Message not encoded as JSON, dropped: " << status.ToString();
        return {};
    }
    SharedFrame frame(text.size());
    std::copy(text.begin(), text.end(), frame.data());
    return frame;
}

void TCPSession::writeVKM(const VelkorMessage& message) {
    if (auto frame = encode(message, form())) writeFrame(frame);
}

// Adds frame to the queue of unsent ones; false when the session is closed
// or the queue full (the frame is dropped).
bool TCPSession::enqueue(const SharedFrame& frame) {
    VELKOR_LOG(debug) << "Serialized vkm is "
                      << frame.size() -
                             (form() == MessageForm::lengthPrefixed ? velkor::kLengthPrefixSize : 0)
                      << " bytes long";
    if (closed) return false;
    if (nUnsentVKM() >= pacing::maxUnsentPerSession) {
        VELKOR_LOG(error) << "Could not send, too many are unsent: " << nUnsentVKM();
        return false;
    }
    VELKOR_LOG(debug) << "SENDING: " << renderFrame(frame);
    transport->queue(frame);
    return true;
}

bool TCPSession::refusesFrame() {
    if (closed || nUnsentVKM() < pacing::maxUnsentPerSession) return false;
    if (!transport->summarisesDrops()) {
        VELKOR_LOG(error) << "Could not send, too many are unsent: " << nUnsentVKM();
        return true;
    }
    ++unloggedDrops;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDropRecord >= std::chrono::seconds(1)) {
        VELKOR_LOG(error) << "Could not send, too many are unsent: " << nUnsentVKM() << " ("
                          << unloggedDrops << " frames dropped for session " << sid
                          << " since the last record)";
        unloggedDrops = 0;
        lastDropRecord = now;
    }
    return true;
}

void TCPSession::writeFrame(const SharedFrame& frame) {
    if (!enqueue(frame)) return;
    // The write starts once the current handler is done, so that everything
    // it queues (a device delivers its frames in batches) goes out together.
    if (!writeScheduled) {
        writeScheduled = true;
        boost::asio::post(transport->executor(), [self = shared_from_this()] {
            self->writeScheduled = false;
            self->writeQueued();
        });
    }
}

void TCPSession::kill() {
    VELKOR_LOG(debug) << "Requesting destruction of session";
    close();
    registry.deleteSession(static_cast<int>(sid));
}

void TCPSession::close() {
    closed = true;
    transport->close();
    // At once, not when the last pending completion lets the object go:
    // frames a vanished client left running would go on driving the bench.
    held = {};
}
