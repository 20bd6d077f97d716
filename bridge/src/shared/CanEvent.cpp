#include "CanEvent.hpp"

#include <type_traits>

namespace {

// The pieces of the text form that every kind shares. No blank between the
// error number and "sent:": tests and log readers match these texts as they
// have always been written.
std::string textOf(CanEventType type, const std::string& ifName, const CanFrame* frame, int32_t id,
                   bool sent, int32_t err) {
    std::string text = "[ {ID: " + std::to_string(id) + " ERR: " + std::to_string(err) +
                       "sent: " + (sent ? "1" : "0") + " } ";
    switch (type) {
        case IF_CONNECTED:
            return text + "IF_CONNECTED @ " + ifName + " ]: ";
        case IF_DISCONNECTED:
            return text + "IF_DISCONNECTED @ " + ifName + " ]: ";
        case FRAME_TX:
            return text + "FRAME_TX @ " + ifName + " ]: " + frame->toString();
        case FRAME_RX:
            return text + "FRAME_RX @ " + ifName + " ]: " + frame->toString();
    }
    return text;
}

}  // namespace

CanEventType CanEvent::eventType() const {
    static_assert(std::variant_size_v<Happening> == 4, "one type per kind");
    return std::visit(
        [](const auto& happening) {
            using Kind = std::decay_t<decltype(happening)>;
            if constexpr (std::is_same_v<Kind, InterfaceConnected>) return IF_CONNECTED;
            if constexpr (std::is_same_v<Kind, InterfaceDisconnected>) return IF_DISCONNECTED;
            if constexpr (std::is_same_v<Kind, TransmitConfirmed>) return FRAME_TX;
            if constexpr (std::is_same_v<Kind, FrameReceived>) return FRAME_RX;
        },
        what);
}

std::string CanEvent::toString() const {
    if (const auto* tx = std::get_if<TransmitConfirmed>(&what))
        return textOf(FRAME_TX, ifName, &tx->frame, tx->id, true, tx->err);
    if (const auto* rx = std::get_if<FrameReceived>(&what))
        return textOf(FRAME_RX, ifName, &rx->frame, 0, false, 0);
    return textOf(eventType(), ifName, nullptr, 0, false, 0);
}

std::string transmitRequestText(const std::string& ifName, const CanFrame& frame,
                                int32_t requestId) {
    return textOf(FRAME_TX, ifName, &frame, requestId, false, 0);
}
